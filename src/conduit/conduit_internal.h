// Internal state of HLXPipeConduit shared by its source files, and the
// registry helpers that sessions use to reach facilities safely.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "conduit/conduit_output.h"
#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/foundation/TMap.h"

class HLXPipeFacility;
class HLXPipeSession;
class HLXPipeSystemFacility;

struct HLXPipeConduit::Private {
  Private(bool server, HLXPipe::Synchronicity sync) : synchronicity(sync), isServer(server) {}

  ReaderTable readers{17};  // guarded by lock(0)
  WriterTable writers{17};  // guarded by lock(0)
  // Sessions by id, each holding the reference of its construction.
  TMap<int32_t, HLXPipeSession*> sessions{17};  // guarded by sessionsMutex
  std::mutex sessionsMutex;  // a leaf lock: nothing is called while it is held
  HLXPipeSystemFacility* systemFacility = nullptr;
  HLXPipeSession* defaultSession = nullptr;  // guarded by sessionsMutex
  HLXPipe::Synchronicity synchronicity;
  std::atomic<int32_t> status{HLXPipe::Constructed};
  // The process-events callback and the context it is called with, stored
  // and read as one pair: a pass must never call one setting's callback with
  // another setting's context.
  struct ProcessEvents {
    HLXPipeProcessEventsCallback callback = nullptr;
    void* context = nullptr;
  };
  ProcessEvents processEvents;  // guarded by processEventsMutex
  std::mutex processEventsMutex;  // a leaf lock: nothing is called while it is held
  bool shouldCloseSessionInitiateOnClose = false;
  std::atomic<int32_t> totalConnections{0};
  std::atomic<int32_t> lockCount{0};
  bool isServer;
  HLXPipeSession* lastActiveSession = nullptr;  // guarded by sessionsMutex
  std::atomic<HLXPipeConduit*> parentConduit{nullptr};
  std::atomic<int32_t> replyTimeout{0};
  // The verified process id of each writer's peer, by writer key; writers
  // whose peer the transport cannot tell are not in it.
  TMap<int32_t, int32_t> writerPeers{17};  // guarded by lock(0)
  // Sessions made for packets that named no session and that nothing has
  // bound since, oldest first; past a bound the oldest are ended, so a peer
  // that keeps sending unknown ids cannot fill the table.
  std::deque<int32_t> unboundSessions;  // guarded by sessionsMutex
  std::atomic<bool> receivedInput{false};  // the last poll took bytes from a reader
  // A reader was removed for breaking the framing: with no reader left,
  // nothing more can come (inputHasEnded).
  std::atomic<bool> inputRefused{false};
  // The longest line a reader takes; every reader is set to it when added.
  std::atomic<int32_t> maxLineSize{HLXPipeReadEndpoint::kDefaultMaxLineSize};
  // Each writer's queue of output its peer has not taken yet, with the
  // bounds that drop a writer (HLXPipeConduitOutput.cpp).
  hlxpipe::detail::OutputTable output;  // guarded by lock(0), but for its destructor
};

namespace hlxpipe::detail {

// How many sessions made for unknown ids a conduit keeps while nothing binds
// them. Enough for every conversation that a peer keeps without binding;
// beyond it the oldest ends.
inline constexpr size_t kMaxUnboundSessions = 1024;

// The facility registered under name with one reference for the caller, or
// null. The reference keeps the facility alive through a dispatch even when
// another thread unregisters it meanwhile.
HLXPipeFacility* retainFacility(const TStr& name);

// A conduit's system facility enters the registry under its own name. When
// it goes, its entry is erased only if it still holds this facility, and
// another live system facility of the same name takes the entry over, so a
// process with several conduits keeps a system facility while any of them
// lives.
void registerSystemFacility(HLXPipeFacility* facility);
void unregisterSystemFacility(HLXPipeFacility* facility);

// Logs a refused packet or binding of a peer: the first refusal of each
// second as an error, the others of that second at debug level, and the
// number left out with the next error line, so that a flooding peer cannot
// fill the log.
void logRefusal(const TStr& text);

// The process that sent a reader's bytes, as the system knows it; 0 when
// the transport cannot tell.
int32_t readerPeer(const HLXPipeReadEndpoint& reader);

// Deletes the registry when it is empty (a conduit's destructor).
void dropRegistryIfEmpty();


}  // namespace hlxpipe::detail
