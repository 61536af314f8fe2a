// HLXPipeSession: handling an incoming packet, sending, and the wait for a
// synchronous reply.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "packet/guarded_call.h"
#include "packet/refusal_log.h"
#include "packet/spare_packet.h"
#include "platform/platform.h"
#include "session/facility_registry.h"
#include "session/session_internal.h"

using hlxpipe::detail::Held;
using hlxpipe::detail::ObjectLockGuard;

namespace {
// The session whose wait, on this thread, looks at its reply right after the
// poll now running: a reply stored for it needs no alert (which would only
// cut this thread's next sleep short).
thread_local const HLXPipeSession* tLooksAfterPoll = nullptr;

// The facility of the packet's name, else the system facility, held for the
// caller.
Held<HLXPipeFacility> facilityFor(const HLXPipePacket& packet) {
  auto facility = hlxpipe::detail::retainFacility(packet.facility());
  if (!facility) facility = hlxpipe::detail::retainFacility("system");
  if (!facility) facility = hlxpipe::detail::retainFacility("systemInternal");
  return facility;
}
// The most waits a session keeps. Each thread that waits holds one; the
// others are replies that a caller asked for and has not collected (a
// synchronous send without a reply packet). Past the bound the oldest wait
// that no thread is in goes.
constexpr size_t kMaxWaits = 1024;

bool isWaitingRequest(const HLXPipePacket& packet) {
  const HLXPipe::Synchronicity mode = packet.synchronicity();
  return mode != HLXPipe::Unspecified && mode != HLXPipe::Asynchronous;
}

// The wait that packet is the reply of, or null. A packet that carries a
// sequence number goes to the wait stamped with it; one of the partner's
// own requests is never a reply, whatever its number. Otherwise the oldest
// wait for whatever comes takes it, and, while the partner's answers have
// never carried a number, an answer without one goes to the oldest wait.
HLXPipeSessionWait* replySlot(std::vector<HLXPipeSessionWait>& waits, const HLXPipePacket& packet,
                              bool sequencedAnswers) {
  const int32_t sequence = packet.sequence();
  if (sequence != 0 && !isWaitingRequest(packet)) {
    for (HLXPipeSessionWait& wait : waits) {
      if (wait.armed && wait.sequence == sequence) return &wait;
    }
  }
  const bool unnumberedAnswer = sequence == 0 && !sequencedAnswers && packet.code() == "RESP";
  for (HLXPipeSessionWait& wait : waits) {
    if (wait.armed && (wait.sequence == 0 || unnumberedAnswer)) return &wait;
  }
  return nullptr;
}

// Removes the wait at it, with the reply it holds.
void dropWait(std::vector<HLXPipeSessionWait>& waits,
              std::vector<HLXPipeSessionWait>::iterator it) {
  waits.erase(it);
}

template <class Match>
std::vector<HLXPipeSessionWait>::iterator findWait(std::vector<HLXPipeSessionWait>& waits,
                                                   Match match) {
  for (auto it = waits.begin(); it != waits.end(); ++it) {
    if (match(*it)) return it;
  }
  return waits.end();
}

// The wait of ticket, or end.
std::vector<HLXPipeSessionWait>::iterator findTicket(std::vector<HLXPipeSessionWait>& waits,
                                                     uint64_t ticket) {
  return findWait(waits, [ticket](const HLXPipeSessionWait& wait) { return wait.ticket == ticket; });
}

// The calling thread's newest wait that matches, or end.
template <class Match>
std::vector<HLXPipeSessionWait>::iterator newestOfThisThread(
    std::vector<HLXPipeSessionWait>& waits, Match match) {
  const std::thread::id self = std::this_thread::get_id();
  for (auto it = waits.end(); it != waits.begin();) {
    --it;
    if (it->owner == self && match(*it)) return it;
  }
  return waits.end();
}

// Wakes the thread that waits for a reply just stored: only that thread,
// and not at all when it is the one whose poll stored it.
void wakeReplyWaiter(const HLXPipeSession* session, uint64_t waiter) {
  if (waiter == 0) {
    hlxpipe::platform::alertProcess();
  } else if (tLooksAfterPoll != session || waiter != hlxpipe::platform::currentThreadAlertId()) {
    hlxpipe::platform::alertThread(waiter);
  }
}

}  // namespace

bool HLXPipeSession::Private::storeIfReply(HLXPipeSession& self, HLXPipePacket* packet,
                                           uint64_t* waiter) {
  bool isReply = false;
  Held<HLXPipeConduit> held;
  {
    // One hold of the session lock per packet: the conduit is taken along
    // with the look at the waits.
    ObjectLockGuard hold(lock);
    held = Held<HLXPipeConduit>::retain(conduit.get());
    HLXPipeSessionWait* wait = waits.empty() ? nullptr : replySlot(waits, *packet, sequencedAnswers);
    if (wait != nullptr) {
      // A packet the poll holds is kept by reference, others copied.
      wait->received = hlxpipe::detail::KeepablePacket::mayKeep(packet)
                           ? Held<HLXPipePacket>::retain(packet)
                           : Held<HLXPipePacket>::adopt(new HLXPipePacket(*packet));
      wait->armed = false;
      *waiter = wait->alert;
      isReply = true;
      // The partner copies numbers: from now on an answer without one is
      // nobody's reply.
      if (packet->sequence() != 0 && wait->sequence == packet->sequence()) sequencedAnswers = true;
    }
  }
  // Outside the session lock: the conduit takes its own.
  if (held) held->setLastActiveSession(&self);
  return isReply;
}

int32_t HLXPipeSession::Private::dispatch(HLXPipeSession& self, HLXPipePacket* packet) {
  if (HLXPipeSessionCallback hook = callback; hook != nullptr) {
    int32_t result = 1;
    TStr thrown;  // what the callback threw stops here; the packet goes no further
    if (!hlxpipe::detail::callGuarded([&] { result = hook(&self, packet); }, &thrown)) {
      hlxpipe::detail::logThrown(TStr("The session callback"), thrown);
      HLXPipeFacility::answerFailure(&self, packet, HLXPipe::kFailed, thrown);
    }
    if (result != HLXPipe::kContinue) return result;
  }
  const auto facility = facilityFor(*packet);
  if (!facility) {
    // Without any system facility the process cannot serve the protocol at
    // all; it ends, and says so by a failure status.
    logError(HLXErrorCode::NoSystemFacility, TStr("Can't find system facility!!!! Panic Now!"));
    std::_Exit(EXIT_FAILURE);
  }
  // A subclass's own dispatch may throw: the reference still goes back.
  TStr thrown;
  if (!hlxpipe::detail::callGuarded([&] { facility->dispatch(&self, packet); }, &thrown)) {
    hlxpipe::detail::logThrown(packet->facilityAndCode(), thrown);
    HLXPipeFacility::answerFailure(&self, packet, HLXPipe::kFailed, thrown);
  }
  return 0;
}

int32_t HLXPipeSession::process(HLXPipePacket* packet) {
  if (packet == nullptr) return 0;
  uint64_t waiter = 0;
  if (d_->storeIfReply(*this, packet, &waiter)) {
    // The waiting thread may sleep; let it take the reply at once.
    wakeReplyWaiter(this, waiter);
    return 0;
  }
  return d_->dispatch(*this, packet);
}

int32_t HLXPipeSession::send(HLXPipePacket* packet) {
  HLXPipePacket reply(HLXPipe::Unspecified);
  return send(packet, &reply);
}

int32_t HLXPipeSession::send(HLXPipePacket* packet, HLXPipePacket* reply) {
  if (packet == nullptr) return 1;
  const auto conduit = d_->holdConduit();
  if (!conduit) return 1;
  const int32_t key = d_->partnerWriterKey(conduit.get());
  if (key < 0) {
    // Never to every writer: that would hand this partner's answer to all.
    hlxpipe::detail::logRefusal(TStr("Not sent %1: no connection back to process %2 of session %3")
                                    .arg(packet->facilityAndCode())
                                    .arg(originPID())
                                    .arg(id()));
    return 1;
  }
  packet->setSessionId(id());
  packet->setPartnerSessionId(partnerId());
  return conduit->send(packet, reply, key);
}

int32_t HLXPipeSession::Private::armWait(HLXPipeSession& self, int32_t sequence) {
  const std::thread::id thisThread = std::this_thread::get_id();
  const uint64_t alert = hlxpipe::platform::currentThreadAlertId();
  ObjectLockGuard hold(lock);
    if (sequence != 0) {
    // A caller that armed a wait for whatever comes and then sends its
    // request through the conduit waits for that request's reply: one wait.
    auto open = newestOfThisThread(waits, [](const HLXPipeSessionWait& wait) {
      return wait.armed && !wait.waitedOn;
    });
    if (open != waits.end() && open->sequence == 0) {
      open->sequence = sequence;
      return sequence;
    }
  }
  if (waits.size() >= kMaxWaits) {
    auto idle = findWait(waits, [](const HLXPipeSessionWait& wait) { return !wait.waitedOn; });
    if (idle != waits.end()) {
      HLX_LOG_DEBUG(TStr("session %1 forgets the reply awaited for sequence %2: too many waits")
                        .arg(self.id())
                        .arg(idle->sequence));
      dropWait(waits, idle);
    }
  }
  HLXPipeSessionWait wait;
  wait.ticket = ++lastTicket;
  wait.sequence = sequence;
  wait.owner = thisThread;
  wait.alert = alert;
  waits.push_back(std::move(wait));
  return sequence;
}

int32_t HLXPipeSession::prepareToWaitForPacket() {
  d_->armWait(*this, 0);
  return 0;
}

int32_t HLXPipeSession::prepareToWaitForReply() {
  // 1, 2, ... up to the largest 32-bit number, then 1 again; 0 means none.
  constexpr auto kLargest = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  const uint32_t count = d_->requestCount.fetch_add(1, std::memory_order_relaxed);
  return d_->armWait(*this, static_cast<int32_t>(count % kLargest) + 1);
}

void HLXPipeSession::cancelWaitForPacket() {
  ObjectLockGuard hold(d_->lock);
  auto it = newestOfThisThread(d_->waits, [](const HLXPipeSessionWait& wait) { return wait.armed; });
  if (it == d_->waits.end()) return;
  if (it->waitedOn) {
    it->armed = false;  // the thread in the wait sees it at its next look
  } else {
    dropWait(d_->waits, it);
  }
}

void HLXPipeSession::cancelWaitForReply(int32_t sequence) {
  ObjectLockGuard hold(d_->lock);
  auto it = findWait(d_->waits, [sequence](const HLXPipeSessionWait& wait) {
    return wait.sequence == sequence && sequence != 0;
  });
  if (it == d_->waits.end()) return;
  if (it->waitedOn) {
    it->armed = false;
  } else {
    dropWait(d_->waits, it);
  }
}

void HLXPipeSession::cancelAllWaits() {
  {
    ObjectLockGuard hold(d_->lock);
    std::vector<HLXPipeSessionWait>& waits = d_->waits;
    for (auto it = waits.begin(); it != waits.end();) {
      if (!it->armed) {
        ++it;
      } else if (it->waitedOn) {
        it->armed = false;
        ++it;
      } else {
        it = waits.erase(it);  // armed: holds no reply
      }
    }
  }
  hlxpipe::platform::alertProcess();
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
  uint64_t ticket = 0;
  {
    ObjectLockGuard hold(d_->lock);
    const auto idle = [](const HLXPipeSessionWait& wait) { return !wait.waitedOn; };
    auto it = newestOfThisThread(d_->waits, idle);
    if (it == d_->waits.end()) it = findWait(d_->waits, idle);
    if (it != d_->waits.end()) {
      it->waitedOn = true;
      ticket = it->ticket;
    }
  }
  return d_->waitForTicket(*this, ticket, packet, interval);
}

int32_t HLXPipeSession::waitForReply(int32_t sequence, HLXPipePacket* packet, int32_t interval) {
  uint64_t ticket = 0;
  {
    ObjectLockGuard hold(d_->lock);
    auto it = findWait(d_->waits, [sequence](const HLXPipeSessionWait& wait) {
      return sequence != 0 && wait.sequence == sequence && !wait.waitedOn;
    });
    if (it != d_->waits.end()) {
      it->waitedOn = true;
      ticket = it->ticket;
    }
  }
  return d_->waitForTicket(*this, ticket, packet, interval);
}

namespace {
// Hands a reply taken from its slot to the caller's packet: once the poll
// that read it has let it go, the reply is this wait's alone and its fields
// move over instead of being copied.
int32_t deliverReply(Held<HLXPipePacket> stored, HLXPipePacket* packet) {
  if (!stored) {
    HLX_LOG_DEBUG(TStr("  Not waiting for a packet and no packet set"));
    return 1;
  }
  HLX_LOG_DEBUG(TStr("  packet received: %1").arg(stored->facilityAndCode()));
  if (packet == nullptr) return 0;
  if (stored->refCount() == 1) {
    packet->swap(*stored);
  } else {
    *packet = *stored;
  }
  return 0;
}
}  // namespace

HLXPipeSession::Private::PassStart HLXPipeSession::Private::startPass(
    uint64_t ticket, uint64_t self, Held<HLXPipePacket>* stored, Held<HLXPipeConduit>* held) {
  ObjectLockGuard hold(lock);
  auto it = findTicket(waits, ticket);
  if (it == waits.end()) return PassStart::kForgotten;
  it->alert = self;
  if (!it->armed) {
    *stored = std::move(it->received);
    waits.erase(it);
    return PassStart::kReplied;
  }
  if (!conduit) {
    waits.erase(it);
    return PassStart::kClosed;
  }
  *held = Held<HLXPipeConduit>::retain(conduit.get());
  return PassStart::kWaiting;
}

bool HLXPipeSession::Private::stillWaiting(uint64_t ticket) {
  ObjectLockGuard hold(lock);
  auto it = findTicket(waits, ticket);
  return it != waits.end() && it->armed;
}

bool HLXPipeSession::Private::giveUp(uint64_t ticket) {
  ObjectLockGuard hold(lock);
  auto it = findTicket(waits, ticket);
  if (it == waits.end() || !it->armed) return false;
  waits.erase(it);
  return true;
}

int32_t HLXPipeSession::Private::waitForTicket(HLXPipeSession& self, uint64_t ticket,
                                               HLXPipePacket* packet, int32_t interval) {
  const uint64_t start = hlxpipe::platform::monotonicMs();
  // Each pass has three steps; only the first and the last take the session
  // lock, and the pass between them (which polls, and so may store the
  // reply on this very session, or another thread's poll may) runs without
  // it.
  const uint64_t alertId = hlxpipe::platform::currentThreadAlertId();
  Held<HLXPipePacket> stored;
  while (ticket != 0) {
    // 1. Still waiting? If not, the reply is taken under the same lock that
    // saw the wait end. If so, the conduit is held for the pass. The waiter
    // is named under the lock that a stored reply takes: a reply stored
    // before has ended the wait already, one stored after wakes this thread.
    Held<HLXPipeConduit> held;
    const PassStart begun = startPass(ticket, alertId, &stored, &held);
    if (begun == PassStart::kClosed) return 1;
    if (begun != PassStart::kWaiting) break;
    // A client lets the partner it waits for take the foreground.
    if (!held->isServer()) hlxpipe::platform::allowAnyForegroundWindow();
    // 2. One pass, and whether the wait should end now. Asked without the
    // session lock: the conduit takes its own. The sleep usually ends
    // because the reply has come, so it is taken before the partner (which
    // costs a system call) is looked at.
    held->yieldToSystem(passLength(held.get(), start, interval));
    bool still = stillWaiting(ticket);
    if (still) {
      const HLXPipeSession* outer = tLooksAfterPoll;
      tLooksAfterPoll = &self;
      held->poll();
      tLooksAfterPoll = outer;
      still = stillWaiting(ticket);
    }
    const char* reason =
        still ? endOfWait(held.get(), partnerWriterKey(held.get()), start) : nullptr;
    // 3. Giving up: a reply stored meanwhile wins over the reason.
    if (reason != nullptr && giveUp(ticket)) {
      logError(TStr("No reply for session %1: %2").arg(self.id()).arg(reason));
      return 1;
    }
  }
  return deliverReply(std::move(stored), packet);
}
