// HLXPipeInternalConduit: the in-process conduit, a locked queue of packets
// between the sessions of one process, and the process's one instance.
#include "hlxpipe/conduit/HLXPipeInternalConduit.h"

#include <atomic>
#include <mutex>

#include "foundation/base/held.h"
#include "foundation/base/object_lock.h"
#include "hlxpipe/packet/HLXPipePacketQueue.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "platform/platform.h"

using hlxpipe::detail::Held;

struct HLXPipeInternalConduit::Private {
  explicit Private(HLXBase& owner) : lock(owner, hlxpipe::detail::LockRank::Conduit) {}

  hlxpipe::detail::ObjectLock lock;  // the conduit lock, lock(0) of this conduit
  int32_t pendingWaits HLX_GUARDED_BY(lock) = 0;
  HLXPipe::Synchronicity synchronicity = HLXPipe::Asynchronous;
  HLXPipePacketQueue queue;  // locks itself
  // Packets pushed and not yet popped, so that a poll can tell whether it
  // leaves work behind (the queue offers no size).
  std::atomic<int32_t> queued{0};
};

HLXPipeInternalConduit* HLXPipeInternalConduit::gConduit = nullptr;

namespace {

// Guards gConduit: the making, the handing out and the retiring of the
// process's instance. Made on first use and never destroyed, so it is ready
// for callers from other static initialisers and destructors (not every
// thread library can constant-initialise a std::mutex).
std::mutex& instanceMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

}  // namespace

HLXPipeInternalConduit::HLXPipeInternalConduit(HLXPipe::Synchronicity synchronicity)
    : HLXPipeConduit(false, synchronicity, true), d_(new Private(*this)) {
  d_->synchronicity = synchronicity;
  setShouldCloseSessionInitiateOnClose(false);
}

HLXPipeInternalConduit::HLXPipeInternalConduit(const HLXPipeInternalConduit& other)
    : HLXPipeConduit(other), d_(new Private(*this)) {
  d_->synchronicity = other.synchronicity();
}

HLXPipeInternalConduit& HLXPipeInternalConduit::operator=(const HLXPipeInternalConduit& other) {
  d_->synchronicity = other.synchronicity();
  return *this;
}

HLXPipeInternalConduit::~HLXPipeInternalConduit() {
  {
    // Only reached for the process's instance when it was never closed and
    // its references were given up all the same; never hand it out again.
    std::lock_guard<std::mutex> hold(instanceMutex());
    if (gConduit == this) gConduit = nullptr;
  }
  // A queued packet holds two references: the queue's, and the one it
  // travels with, which the poll that takes it would have given up. The
  // queue gives up only its own; the other goes here.
  while (const auto packet = Held<HLXPipePacket>::adopt(d_->queue.pop())) {
  }
  delete d_;
}

// ---------------------------------------------------------------- the process's instance

HLXPipeInternalConduit* HLXPipeInternalConduit::processInstanceLocked(
    HLXPipe::Synchronicity synchronicity) {
  // The instance keeps its construction reference (the process's) until it
  // is retired under the mutex, so its count is above zero here.
  if (gConduit == nullptr) gConduit = new HLXPipeInternalConduit(synchronicity);
  return gConduit;
}

HLXPipeInternalConduit* HLXPipeInternalConduit::server(HLXPipe::Synchronicity synchronicity) {
  std::lock_guard<std::mutex> hold(instanceMutex());
  HLXPipeInternalConduit* conduit = processInstanceLocked(synchronicity);
  conduit->retain();
  return conduit;
}

HLXPipeSession* HLXPipeInternalConduit::connect() {
  // The session is made under the mutex: a close on another thread retires
  // the instance first, so it either finds this session in the table or
  // the session goes to a new instance.
  std::lock_guard<std::mutex> hold(instanceMutex());
  return processInstanceLocked(HLXPipe::Asynchronous)->newSession();
}

// ---------------------------------------------------------------- virtual operations

HLXPipe::Synchronicity HLXPipeInternalConduit::synchronicity() const { return d_->synchronicity; }

int32_t HLXPipeInternalConduit::send(HLXPipePacket* packet, HLXPipePacket* reply,
                                     int32_t /*writerKey*/) {
  // A packet without facility and code (a refused address) names nothing.
  if (packet == nullptr || (packet->isNull() && packet->facility().isEmpty())) return 1;
  // A packet that lost an attribute to a refusal is sent by no conduit
  // (the refusal was logged when it happened).
  if (packet->hasRefusedAttribute()) return 1;
  // The copy travels; it is taken before anything below changes the
  // caller's packet, and its one reference goes with it to the poll.
  auto* copy = new HLXPipePacket(*packet);
  // The sending session, held for the length of the call: another thread
  // may close it while this one waits.
  const auto session = Held<HLXPipeSession>::adopt(retainSendingSession(copy));
  const bool synchronous = session && !isAsynchronous(packet, session.get(), true);
  int32_t sequence = 0;
  if (synchronous) {
    // Armed before the copy is queued, so that a fast reply is not missed;
    // the answer carries the request's fresh sequence number back.
    sequence = session->prepareToWaitForReply();
    packet->setSequence(sequence);
    copy->setSequence(sequence);
    if (copy->synchronicity() == HLXPipe::Unspecified) copy->setSynchronicity(HLXPipe::Synchronous);
    hlxpipe::detail::ObjectLockGuard hold(d_->lock);
    ++d_->pendingWaits;
  }
  packet->setAttribute(TStr("CPID"), static_cast<int32_t>(hlxpipe::platform::currentProcessId()));
  // On arrival the copy names the sender's partner as its own session, as
  // the two ids of a packet line do.
  copy->setSessionId(packet->partnerSessionId());
  copy->setPartnerSessionId(packet->sessionId());
  HLX_LOG_DEBUG(TStr("sending internal packet: %1").arg(packet->marshal(true)));
  enqueue(copy);
  int32_t result = 0;
  if (synchronous) {
    if (reply != nullptr) result = session->waitForReply(sequence, reply, kReplyPassMs);
    hlxpipe::detail::ObjectLockGuard hold(d_->lock);
    --d_->pendingWaits;
  }
  return result;
}

void HLXPipeInternalConduit::enqueue(HLXPipePacket* packet) {
  d_->queued.fetch_add(1, std::memory_order_relaxed);
  d_->queue.push(packet);
  // Whoever polls (a serving thread, or a sender waiting on this conduit)
  // may be asleep: wake it for the new packet.
  hlxpipe::platform::alertProcess();
}

int32_t HLXPipeInternalConduit::poll() {
  // The reference the packet travelled with.
  const auto packet = Held<HLXPipePacket>::adopt(d_->queue.pop());
  if (!packet) return 0;
  d_->queued.fetch_sub(1, std::memory_order_relaxed);
  HLX_LOG_DEBUG(packet->marshal(true));
  const int32_t addressed = packet->sessionId();
  processPacket(packet.get());
  // processPacket renames the packet after the session it made for it.
  if (packet->sessionId() != addressed) endSessionMadeWhileClosed(packet->sessionId());
  // More is queued: let the other pollers (and a sender that waits on its
  // answer) come for it now rather than after their next sleep.
  if (d_->queued.load(std::memory_order_relaxed) > 0) hlxpipe::platform::alertProcess();
  return 1;
}

void HLXPipeInternalConduit::endSessionMadeWhileClosed(int32_t id) {
  // A closed conduit still delivers what is queued. A session made to take
  // such a packet has served it once processPacket returns; left open, it
  // would hold the closed conduit (and the conduit it) for ever.
  if (status() < HLXPipe::Terminating) return;
  if (const auto session = Held<HLXPipeSession>::adopt(retainSession(id, false))) {
    session->close(false);
  }
}

int32_t HLXPipeInternalConduit::close(bool /*initiate*/, bool /*readers*/, bool /*writers*/) {
  // Giving up the process's reference below may leave the caller's as the
  // last one, or none: keep the object alive until this call has finished.
  const auto self = Held<HLXPipeInternalConduit>::retain(this);
  // Retired first, so that server() and connect() never hand out an
  // instance that is closing; the process's reference goes at the end.
  Held<HLXPipeInternalConduit> process;
  {
    std::lock_guard<std::mutex> hold(instanceMutex());
    if (gConduit == this) {
      gConduit = nullptr;
      process = Held<HLXPipeInternalConduit>::adopt(this);
    }
  }
  HLXPipeConduit::close(false, false, false);
  endWaitsOfClosingSessions();
  return 0;
}

void HLXPipeInternalConduit::endWaitsOfClosingSessions() {
  // The base close ends every open session without notice and leaves those
  // that were closing already. Such a session may wait for the answer to
  // its "system.ssnTerm" from a partner of this same conduit that has just
  // been ended, and that answer will never come: stop the wait, so that
  // its close goes on.
  for (const auto& session : hlxpipe::detail::adoptAll<HLXPipeSession>(retainAllSessions())) {
    session->cancelAllWaits();
  }
}

int32_t HLXPipeInternalConduit::activeConnections() {
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  return d_->pendingWaits;
}

void HLXPipeInternalConduit::removeReader(int32_t /*key*/) {}

void HLXPipeInternalConduit::removeWriter(int32_t /*key*/) {}
