// HLXPipeSession: handling an incoming packet, sending, and the wait for a
// synchronous reply.
#include <algorithm>
#include <cstdlib>

#include "conduit/facility_registry.h"
#include "conduit/guarded_call.h"
#include "conduit/refusal_log.h"
#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "platform/platform.h"
#include "session/session_internal.h"

using hlxpipe::detail::ObjectLockGuard;

namespace {
// The session whose wait, on this thread, looks at its reply right after the
// poll now running: a reply stored for it needs no alert (which would only
// cut this thread's next sleep short).
thread_local const HLXPipeSession* tLooksAfterPoll = nullptr;

// The facility of the packet's name, else the system facility, with a
// reference for the caller.
HLXPipeFacility* facilityFor(const HLXPipePacket& packet) {
  HLXPipeFacility* facility = hlxpipe::detail::retainFacility(packet.facility());
  if (facility == nullptr) facility = hlxpipe::detail::retainFacility("system");
  if (facility == nullptr) facility = hlxpipe::detail::retainFacility("systemInternal");
  return facility;
}
// Whether packet ends a wait for the answer of sequence (0: for whatever
// comes next). A peer that does not copy sequence numbers answers with 0.
bool isAwaitedReply(const HLXPipePacket& packet, int32_t sequence) {
  if (sequence == 0 || packet.sequence() == sequence) return true;
  return packet.sequence() == 0 && packet.code() == "RESP";
}
}  // namespace

int32_t HLXPipeSession::process(HLXPipePacket* packet) {
  if (packet == nullptr) return 0;
  uint64_t waiter = 0;
  bool isReply = false;
  HLXPipeConduit* conduit = nullptr;
  {
    // One hold of the session lock per packet: the conduit is taken along
    // with the look at the wait.
    ObjectLockGuard hold(d_->lock);
    conduit = d_->conduit;
    if (conduit != nullptr) conduit->retain();
    if (d_->waiting && isAwaitedReply(*packet, d_->awaitedSequence)) {
      if (d_->receivedPacket != nullptr) d_->receivedPacket->release();
      d_->receivedPacket = new HLXPipePacket(*packet);
      d_->waiting = false;
      waiter = d_->waiter;
      isReply = true;
    }
  }
  // Outside the session lock: the conduit takes its own.
  if (conduit != nullptr) {
    conduit->setLastActiveSession(this);
    conduit->release();
  }
  if (isReply) {
    // The waiting thread may sleep; let it take the reply at once, and wake
    // no other sleeper of the process for it.
    if (waiter != 0) {
      if (tLooksAfterPoll != this || waiter != hlxpipe::platform::currentThreadAlertId()) {
        hlxpipe::platform::alertThread(waiter);
      }
    } else {
      hlxpipe::platform::alertProcess();
    }
    return 0;
  }
  HLXPipeSessionCallback hook = d_->callback;
  if (hook != nullptr) {
    int32_t result = 1;
    TStr thrown;  // what the callback threw stops here; the packet goes no further
    if (!hlxpipe::detail::callGuarded([&] { result = hook(this, packet); }, &thrown)) {
      hlxpipe::detail::logThrown(TStr("The session callback"), thrown);
      HLXPipeFacility::answerFailure(this, packet, 1, thrown);
    }
    if (result != 3) return result;
  }
  HLXPipeFacility* facility = facilityFor(*packet);
  if (facility == nullptr) {
    // Without any system facility the process cannot serve the protocol at
    // all; it ends, and says so by a failure status.
    logError(static_cast<int32_t>(0xF0000006u), TStr("Can't find system facility!!!! Panic Now!"));
    std::_Exit(EXIT_FAILURE);
  }
  // A subclass's own dispatch may throw: the reference still goes back.
  TStr thrown;
  if (!hlxpipe::detail::callGuarded([&] { facility->dispatch(this, packet); }, &thrown)) {
    hlxpipe::detail::logThrown(packet->facilityAndCode(), thrown);
    HLXPipeFacility::answerFailure(this, packet, 1, thrown);
  }
  facility->release();
  return 0;
}

int32_t HLXPipeSession::send(HLXPipePacket* packet) {
  HLXPipePacket reply(HLXPipe::Unspecified);
  return send(packet, &reply);
}

int32_t HLXPipeSession::send(HLXPipePacket* packet, HLXPipePacket* reply) {
  if (packet == nullptr) return 1;
  HLXPipeConduit* conduit = retainConduit();
  if (conduit == nullptr) return 1;
  const int32_t key = partnerWriterKey(conduit);
  if (key < 0) {
    // Never to every writer: that would hand this partner's answer to all.
    hlxpipe::detail::logRefusal(TStr("Not sent %1: no connection back to process %2 of session %3")
                                    .arg(packet->facilityAndCode())
                                    .arg(originPID())
                                    .arg(id()));
    conduit->release();
    return 1;
  }
  packet->setSessionId(id());
  packet->setPartnerSessionId(partnerId());
  const int32_t result = conduit->send(packet, reply, key);
  conduit->release();
  return result;
}

int32_t HLXPipeSession::prepareToWaitForPacket() {
  ObjectLockGuard hold(d_->lock);
  d_->waiting = true;
  d_->awaitedSequence = 0;
  return 0;
}

int32_t HLXPipeSession::prepareToWaitForReply() {
  // 1, 2, ... up to the largest 32-bit number, then 1 again; 0 means none.
  const uint32_t count = d_->requestCount.fetch_add(1, std::memory_order_relaxed);
  const auto sequence = static_cast<int32_t>(count % 0x7FFFFFFFu) + 1;
  ObjectLockGuard hold(d_->lock);
  d_->waiting = true;
  d_->awaitedSequence = sequence;
  return sequence;
}

void HLXPipeSession::cancelWaitForPacket() {
  ObjectLockGuard hold(d_->lock);
  d_->waiting = false;
}

namespace {
// Why a wait that is still on should end now, or null.
const char* endOfWait(HLXPipeConduit* conduit, int32_t writerKey, uint64_t start) {
  if (conduit->inputHasEnded()) return "the input has ended";
  if (writerKey >= 0 && conduit->writerHasEnded(writerKey)) return "the partner has gone";
  const int32_t limit = conduit->replyTimeout();
  if (limit > 0 && hlxpipe::platform::monotonicMs() - start >= static_cast<uint64_t>(limit)) {
    return "the reply time-out ran out";
  }
  return nullptr;
}
// A pass sleeps no longer than the reply time-out has left, so that the wait
// ends when the time-out says, not up to a pass later.
int32_t passLength(HLXPipeConduit* conduit, uint64_t start, int32_t interval) {
  const int32_t limit = conduit->replyTimeout();
  if (limit <= 0) return interval;
  const uint64_t spent = hlxpipe::platform::monotonicMs() - start;
  const auto bound = static_cast<uint64_t>(limit);
  const uint64_t left = spent >= bound ? 0 : bound - spent;
  return static_cast<int32_t>(std::min<uint64_t>(left, static_cast<uint64_t>(interval)));
}
}  // namespace

int32_t HLXPipeSession::waitForPacket(HLXPipePacket* packet, int32_t interval) {
  const uint64_t start = hlxpipe::platform::monotonicMs();
  // Each pass has three steps; only the first and the last take the session
  // lock, and the pass between them (which polls, and so may store the
  // reply on this very session) runs without it.
  const uint64_t self = hlxpipe::platform::currentThreadAlertId();
  HLXPipePacket* stored = nullptr;
  const auto isStillWaiting = [this] {
    ObjectLockGuard hold(d_->lock);
    return d_->waiting;
  };
  for (;;) {
    // 1. Still waiting? If not, the reply is taken under the same lock that
    // saw the wait end. If so, the conduit is held for the pass. The waiter
    // is named under the lock that a stored reply takes: a reply stored
    // before has ended the wait already, one stored after wakes this thread.
    HLXPipeConduit* conduit = nullptr;
    {
      ObjectLockGuard hold(d_->lock);
      d_->waiter = self;
      if (!d_->waiting) {
        stored = d_->receivedPacket;
        d_->receivedPacket = nullptr;
        break;
      }
      conduit = d_->conduit;
      if (conduit == nullptr) {
        d_->waiting = false;
        return 1;
      }
      conduit->retain();
      // A client lets the partner it waits for take the foreground.
      if (!conduit->isServer()) hlxpipe::platform::allowAnyForegroundWindow();
    }
    // 2. One pass, and whether the wait should end now. Asked without the
    // session lock: the conduit takes its own.
    conduit->yieldToSystem(passLength(conduit, start, interval));
    // A reply stored by the pass needs no look at the partner (which costs
    // a system call); otherwise asked without the session lock, as the
    // conduit takes its own. The sleep usually ends because the reply has
    // come, so it is taken before the partner is looked at.
    bool still = isStillWaiting();
    if (still) {
      const HLXPipeSession* outer = tLooksAfterPoll;
      tLooksAfterPoll = this;
      conduit->poll();
      tLooksAfterPoll = outer;
      still = isStillWaiting();
    }
    const char* reason = still ? endOfWait(conduit, partnerWriterKey(conduit), start) : nullptr;
    // 3. Giving up: a reply stored meanwhile wins over the reason.
    if (reason != nullptr) {
      ObjectLockGuard hold(d_->lock);
      if (d_->waiting) {
        d_->waiting = false;
      } else {
        reason = nullptr;
      }
    }
    conduit->release();
    if (reason != nullptr) {
      logError(TStr("No reply for session %1: %2").arg(id()).arg(reason));
      return 1;
    }
  }
  if (stored == nullptr) {
    HLX_LOG_DEBUG(TStr("  Not waiting for a packet and no packet set"));
    return 1;
  }
  HLX_LOG_DEBUG(TStr("  packet received: %1").arg(stored->facilityAndCode()));
  if (packet != nullptr) *packet = *stored;
  stored->release();
  return 0;
}
