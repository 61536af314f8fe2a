// Internal state of HLXPipeSession shared by its source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "foundation/base/held.h"
#include "foundation/base/object_lock.h"
#include "hlxpipe/session/HLXPipeSession.h"

// One request whose reply the session expects. Any thread may call on a
// session, so each waiting request has its own entry: the reply goes to the
// entry whose sequence it carries, and wakes only the thread of that entry.
struct HLXPipeSessionWait {
  uint64_t ticket = 0;    // unique within the session, growing in the order of arming
  int32_t sequence = 0;   // 0: whatever comes next (prepareToWaitForPacket)
  std::thread::id owner;  // the thread that armed it
  uint64_t alert = 0;     // alert id of the thread to wake: the owner, then whoever waits
  bool armed = true;      // still open for a reply (not given one, not cancelled)
  bool waitedOn = false;  // a thread is in the wait for it
  hlxpipe::detail::Held<HLXPipePacket> received;  // the reply; empty while none
};

struct HLXPipeSession::Private {
  explicit Private(HLXBase& owner) : lock(owner, hlxpipe::detail::LockRank::Session) {}

  hlxpipe::detail::ObjectLock lock;                        // the session's lock(0)
  hlxpipe::detail::Held<HLXPipeConduit> conduit HLX_GUARDED_BY(lock);  // empty once closed
  std::atomic<int32_t> id{0};
  std::atomic<int32_t> partnerId{0};
  std::atomic<int32_t> partnerPID{0};
  HLXPipe::Synchronicity synchronicity = HLXPipe::Unspecified;
  // The requests waiting for their replies (or holding a reply not yet
  // collected), oldest first. Bounded: see kMaxWaits in the wait code.
  std::vector<HLXPipeSessionWait> waits HLX_GUARDED_BY(lock);
  uint64_t lastTicket HLX_GUARDED_BY(lock) = 0;
  // A reply carrying its request's sequence number has reached this
  // session: its partner copies numbers, so an answer without one is
  // nobody's reply from now on.
  bool sequencedAnswers HLX_GUARDED_BY(lock) = false;
  std::atomic<uint32_t> requestCount{0};  // requests stamped with a sequence so far
  std::atomic<int32_t> originPID{0};
  int32_t state HLX_GUARDED_BY(lock) = HLXPipe::Initialized;
  std::atomic<int32_t> writerIndex{0};
  std::atomic<HLXPipeSessionCallback> callback{nullptr};
  std::atomic<HLXPipeFacilityInvocationContext*> context{nullptr};
  // Set by the destructor: the close it runs must not take and give back
  // references on an object whose count has reached zero.
  bool destroying = false;

  // The writer key that reaches the partner: the bound writer, else the
  // writer of the session's origin process, else 0 (every writer) for a
  // session that belongs to no process; -1 when its process has none.
  int32_t partnerWriterKey(HLXPipeConduit* through);
  // Opens (or, for a session of a known process, checks) the writer of
  // index for connectClient; false when it belongs to another process.
  bool bindWriter(HLXPipeSession& self, HLXPipeConduit* through, int32_t index);
  // A reference on the session for the length of a call (none while the
  // destructor runs).
  void hold(HLXPipeSession& self);
  void unhold(HLXPipeSession& self);
  // Adds the calling thread's wait for the reply of sequence (0: whatever
  // comes); returns sequence.
  int32_t armWait(HLXPipeSession& self, int32_t sequence);
  // The wait of waitForPacket and waitForReply, for the wait of ticket (0:
  // none was found).
  int32_t waitForTicket(HLXPipeSession& self, uint64_t ticket, HLXPipePacket* packet,
                        int32_t interval);

  // The steps of process: stores packet in the reply slot that waits for
  // it (true, with the alert id of the thread to wake), or hands it to the
  // session's callback and facility.
  bool storeIfReply(HLXPipeSession& self, HLXPipePacket* packet, uint64_t* waiter);
  int32_t dispatch(HLXPipeSession& self, HLXPipePacket* packet);

  // The steps of a wait for a reply (waitForTicket). startPass, under the
  // session lock: the reply taken (kReplied), the wait forgotten, the
  // session closed, or still waiting (the conduit held for the pass).
  enum class PassStart : uint8_t { kReplied, kForgotten, kClosed, kWaiting };
  PassStart startPass(uint64_t ticket, uint64_t self, hlxpipe::detail::Held<HLXPipePacket>* stored,
                      hlxpipe::detail::Held<HLXPipeConduit>* held);
  bool stillWaiting(uint64_t ticket);
  // Ends the wait unless a reply was stored meanwhile (false then).
  bool giveUp(uint64_t ticket);

  // The conduit, held for the caller (empty once closed).
  hlxpipe::detail::Held<HLXPipeConduit> holdConduit() {
    hlxpipe::detail::ObjectLockGuard hold(lock);
    return hlxpipe::detail::Held<HLXPipeConduit>::retain(conduit.get());
  }
};
