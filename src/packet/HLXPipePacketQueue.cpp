// HLXPipePacketQueue: a locked first-in, first-out list of packets, one
// reference held per queued packet.
#include "hlxpipe/packet/HLXPipePacketQueue.h"

#include "foundation/base/object_lock.h"

using hlxpipe::detail::ObjectLockGuard;

struct HLXPipePacketQueue::Private {
  explicit Private(HLXBase& owner) : lock(owner, hlxpipe::detail::LockRank::Queue) {}

  // The list without the lock, for copies: a queue is not copied while in
  // use (the class says so), and the copy is new to every other thread.
  TList<HLXPipePacket*>& unshared() HLX_NO_THREAD_SAFETY_ANALYSIS { return list; }

  hlxpipe::detail::ObjectLock lock;               // the queue's lock(0)
  TList<HLXPipePacket*> list HLX_GUARDED_BY(lock);  // oldest at the head
};

namespace {

void retainAll(const TList<HLXPipePacket*>& list) {
  for (HLXPipePacket* packet : list) packet->retain();
}

void releaseAll(const TList<HLXPipePacket*>& list) {
  for (HLXPipePacket* packet : list) packet->release();
}

}  // namespace

HLXPipePacketQueue::HLXPipePacketQueue() : d_(new Private(*this)) {}

HLXPipePacketQueue::HLXPipePacketQueue(const HLXPipePacketQueue& other)
    : HLXBase(other), d_(new Private(*this)) {
  d_->unshared() = other.d_->unshared();
  retainAll(d_->unshared());
}

HLXPipePacketQueue& HLXPipePacketQueue::operator=(const HLXPipePacketQueue& other) {
  HLXBase::operator=(other);
  // References to the new list are taken before the old ones are given up:
  // assigning a queue to itself, or to one that lists the same packets, must
  // not end a packet that stays listed.
  TList<HLXPipePacket*> previous = d_->unshared();
  d_->unshared() = other.d_->unshared();
  retainAll(d_->unshared());
  releaseAll(previous);
  return *this;
}

HLXPipePacketQueue::~HLXPipePacketQueue() {
  {
    ObjectLockGuard hold(d_->lock);
    releaseAll(d_->list);
    d_->list.clear();
  }
  delete d_;
}

void HLXPipePacketQueue::push(HLXPipePacket* packet) {
  ObjectLockGuard hold(d_->lock);
  packet->retain();
  d_->list.append(packet);
}

HLXPipePacket* HLXPipePacketQueue::pop() {
  HLXPipePacket* packet = nullptr;
  {
    ObjectLockGuard hold(d_->lock);
    if (!d_->list.isEmpty()) packet = d_->list.takeFirst();
  }
  // Given up outside the lock. The pusher's own reference keeps the packet
  // alive for the popping side.
  if (packet != nullptr) packet->release();
  return packet;
}
