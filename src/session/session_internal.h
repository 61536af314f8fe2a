// Internal state of HLXPipeSession shared by its source files.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/base/object_lock.h"
#include "hlxpipe/session/HLXPipeSession.h"

struct HLXPipeSession::Private {
  explicit Private(HLXBase& owner) : lock(owner, hlxpipe::detail::LockRank::Session) {}

  hlxpipe::detail::ObjectLock lock;                        // the session's lock(0)
  HLXPipeConduit* conduit HLX_GUARDED_BY(lock) = nullptr;  // a reference is held while set
  std::atomic<int32_t> id{0};
  std::atomic<int32_t> partnerId{0};
  std::atomic<int32_t> partnerPID{0};
  HLXPipe::Synchronicity synchronicity = HLXPipe::Unspecified;
  bool waiting HLX_GUARDED_BY(lock) = false;
  int32_t awaitedSequence HLX_GUARDED_BY(lock) = 0;  // 0: whatever comes
  uint64_t waiter HLX_GUARDED_BY(lock) = 0;  // the alert id of the thread in waitForPacket
  std::atomic<uint32_t> requestCount{0};     // requests stamped with a sequence so far
  std::atomic<int32_t> originPID{0};
  HLXPipePacket* receivedPacket HLX_GUARDED_BY(lock) = nullptr;  // owned
  int32_t state HLX_GUARDED_BY(lock) = HLXPipe::Initialized;
  std::atomic<int32_t> writerIndex{0};
  std::atomic<HLXPipeSessionCallback> callback{nullptr};
  std::atomic<HLXPipeFacilityInvocationContext*> context{nullptr};
  // Set by the destructor: the close it runs must not take and give back
  // references on an object whose count has reached zero.
  bool destroying = false;
};
