// HLXPipePacketQueue: a locked first-in, first-out list of packets, one
// reference held per queued packet.
#include "hlxpipe/packet/HLXPipePacketQueue.h"

#include <deque>

#include "foundation/base/held.h"
#include "foundation/base/object_lock.h"

using hlxpipe::detail::Held;
using hlxpipe::detail::ObjectLockGuard;

namespace {
using PacketList = std::deque<Held<HLXPipePacket>>;  // one reference per entry

// A list of the same packets, with references of its own.
PacketList copyOf(const PacketList& list) {
  PacketList copy;
  for (const Held<HLXPipePacket>& packet : list) copy.push_back(Held<HLXPipePacket>::retain(packet.get()));
  return copy;
}
}  // namespace

struct HLXPipePacketQueue::Private {
  explicit Private(HLXBase& owner) : lock(owner, hlxpipe::detail::LockRank::Queue) {}

  // The list without the lock, for copies: a queue is not copied while in
  // use (the class says so), and the copy is new to every other thread.
  PacketList& unshared() HLX_NO_THREAD_SAFETY_ANALYSIS { return list; }

  hlxpipe::detail::ObjectLock lock;    // the queue's lock(0)
  PacketList list HLX_GUARDED_BY(lock);  // oldest at the head
};

HLXPipePacketQueue::HLXPipePacketQueue() : d_(new Private(*this)) {}

HLXPipePacketQueue::HLXPipePacketQueue(const HLXPipePacketQueue& other)
    : HLXBase(other), d_(new Private(*this)) {
  d_->unshared() = copyOf(other.d_->unshared());
}

HLXPipePacketQueue& HLXPipePacketQueue::operator=(const HLXPipePacketQueue& other) {
  HLXBase::operator=(other);
  // References to the new list are taken before the old ones are given up
  // (with previous): assigning a queue to itself, or to one that lists the
  // same packets, must not end a packet that stays listed.
  PacketList previous = std::exchange(d_->unshared(), copyOf(other.d_->unshared()));
  return *this;
}

HLXPipePacketQueue::~HLXPipePacketQueue() {
  {
    ObjectLockGuard hold(d_->lock);
    d_->list.clear();
  }
  delete d_;
}

void HLXPipePacketQueue::push(HLXPipePacket* packet) {
  ObjectLockGuard hold(d_->lock);
  d_->list.push_back(Held<HLXPipePacket>::retain(packet));
}

HLXPipePacket* HLXPipePacketQueue::pop() {
  Held<HLXPipePacket> queued;
  {
    ObjectLockGuard hold(d_->lock);
    if (!d_->list.empty()) {
      queued = std::move(d_->list.front());
      d_->list.pop_front();
    }
  }
  // The queue's reference goes outside the lock, when this call returns.
  // The pusher's own reference keeps the packet alive for the popping side.
  return queued.get();
}
