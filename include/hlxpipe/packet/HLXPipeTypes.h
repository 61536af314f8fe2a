// Small types shared by packets, sessions and conduits: how a sender waits
// for a reply, and the lifecycle values of conduits and sessions.
#pragma once

#include "hlxpipe/foundation/HLXLanguage.h"

#include <cstdint>

namespace HLXPipe {

// Whether the sender of a packet waits for a reply. Every value other than
// Unspecified and Asynchronous counts as synchronous.
enum Synchronicity : int32_t {
  Unspecified = 0,   // the packet does not say: session, conduit, then caller decide
  Asynchronous = 1,  // the sender does not wait
  Synchronous = 2,   // the sender waits for the reply
};

// What HLXPipeConduit::state() and HLXPipeSession::state() return. Both give
// StateNone in every lifecycle status.
enum State : int32_t {
  StateNone = 0,
};

// Lifecycle status of conduits and sessions. 2 and 3 are never set.
enum Status : int32_t {
  Constructed = 0,  // conduits only: built, not yet initialised
  Initialized = 1,
  Terminating = 4,
  Terminated = 5,
};

}  // namespace HLXPipe
