// HLXPipePacketQueue: a first-in, first-out queue of packets that several
// threads may push to and pop from at once.
#pragma once

#include "hlxpipe/foundation/HLXBase.h"
#include "hlxpipe/packet/HLXPipePacket.h"

// The queue holds one reference to each queued packet: push() takes one (the
// caller keeps its own), pop() gives the queue's up before returning. So a
// packet travels with the pusher's reference, and the popping side releases
// it when done. push, pop and the destructor take the queue's lock(0) and no
// other lock; copying takes none (a queue is not copied while in use).
class HLXPIPE_API HLXPipePacketQueue : public HLXBase {
 public:
  HLXPipePacketQueue();
  HLXPipePacketQueue(const HLXPipePacketQueue& other);
  HLXPipePacketQueue& operator=(const HLXPipePacketQueue& other);
  ~HLXPipePacketQueue() override;

  // Appends the packet at the tail and takes a reference to it. The packet
  // must not be null.
  void push(HLXPipePacket* packet);
  // Removes the packet at the head and returns it, the queue's reference
  // given up; null when the queue is empty.
  [[nodiscard]] HLXPipePacket* pop();

 private:
  struct Private;
  Private* d_;
};
