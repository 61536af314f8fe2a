// HLXPipeSystemSession: the session with id 1 that every conduit makes when
// it is initialised; a plain session whose partner id is its own id.
#pragma once

#include <cstdint>

#include "hlxpipe/session/HLXPipeSession.h"

class HLXPIPE_API HLXPipeSystemSession : public HLXPipeSession {
 public:
  // HLXPipeSession(conduit, id, id, Unspecified).
  HLXPipeSystemSession(HLXPipeConduit* conduit, int32_t id);
  ~HLXPipeSystemSession() override;
};
