// HLXPipePacketQueue: a locked first-in, first-out list of packets, one
// reference held per queued packet.
#include "hlxpipe/packet/HLXPipePacketQueue.h"

struct HLXPipePacketQueue::Private {
  TList<HLXPipePacket*> list;  // oldest at the head; guarded by lock(0)
};

namespace {

void retainAll(const TList<HLXPipePacket*>& list) {
  for (HLXPipePacket* packet : list) packet->retain();
}

void releaseAll(const TList<HLXPipePacket*>& list) {
  for (HLXPipePacket* packet : list) packet->release();
}

}  // namespace

HLXPipePacketQueue::HLXPipePacketQueue() : d_(new Private) {}

HLXPipePacketQueue::HLXPipePacketQueue(const HLXPipePacketQueue& other)
    : HLXBase(other), d_(new Private(*other.d_)) {
  retainAll(d_->list);
}

HLXPipePacketQueue& HLXPipePacketQueue::operator=(const HLXPipePacketQueue& other) {
  HLXBase::operator=(other);
  // References to the new list are taken before the old ones are given up:
  // assigning a queue to itself, or to one that lists the same packets, must
  // not end a packet that stays listed.
  TList<HLXPipePacket*> previous = d_->list;
  d_->list = other.d_->list;
  retainAll(d_->list);
  releaseAll(previous);
  return *this;
}

HLXPipePacketQueue::~HLXPipePacketQueue() {
  lock(0);
  releaseAll(d_->list);
  d_->list.clear();
  unlock();
  delete d_;
}

void HLXPipePacketQueue::push(HLXPipePacket* packet) {
  lock(0);
  packet->retain();
  d_->list.append(packet);
  unlock();
}

HLXPipePacket* HLXPipePacketQueue::pop() {
  HLXPipePacket* packet = nullptr;
  lock(0);
  if (!d_->list.isEmpty()) packet = d_->list.takeFirst();
  unlock();
  // Given up outside the lock. The pusher's own reference keeps the packet
  // alive for the popping side.
  if (packet != nullptr) packet->release();
  return packet;
}
