// Internal state of HLXPipeSession shared by its source files.
#pragma once

#include <atomic>
#include <cstdint>

#include "hlxpipe/session/HLXPipeSession.h"

struct HLXPipeSession::Private {
  HLXPipeConduit* conduit = nullptr;  // guarded by lock(0); a reference is held while set
  std::atomic<int32_t> id{0};
  std::atomic<int32_t> partnerId{0};
  std::atomic<int32_t> partnerPID{0};
  HLXPipe::Synchronicity synchronicity = HLXPipe::Unspecified;
  bool waiting = false;                      // guarded by lock(0)
  int32_t awaitedSequence = 0;               // guarded by lock(0); 0: whatever comes
  uint64_t waiter = 0;  // guarded by lock(0): the alert id of the thread in waitForPacket
  std::atomic<uint32_t> requestCount{0};     // requests stamped with a sequence so far
  std::atomic<int32_t> originPID{0};
  HLXPipePacket* receivedPacket = nullptr;  // guarded by lock(0); owned
  int32_t state = HLXPipe::Initialized;     // guarded by lock(0)
  std::atomic<int32_t> writerIndex{0};
  std::atomic<HLXPipeSessionCallback> callback{nullptr};
  std::atomic<HLXPipeFacilityInvocationContext*> context{nullptr};
  // Set by the destructor: the close it runs must not take and give back
  // references on an object whose count has reached zero.
  bool destroying = false;
};
