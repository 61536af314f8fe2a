// The packet queue: order, the reference it holds per packet, copying, and
// several threads pushing while one pops.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "hlxpipe/packet/HLXPipePacketQueue.h"

namespace {

HLXPipePacket* makePacket(int32_t sequence, const char* facility = "q") {
  auto* packet = new HLXPipePacket(TStr(facility), TStr("item"));
  packet->setSequence(sequence);
  return packet;
}

// Counts its own destruction, to see when the last reference went.
struct CountedPacket : HLXPipePacket {
  explicit CountedPacket(int32_t& destroyed) : destroyed_(destroyed) {}
  ~CountedPacket() override { ++destroyed_; }
  int32_t& destroyed_;
};

TEST(PacketQueue, EmptyPopReturnsNull) {
  HLXPipePacketQueue queue;
  EXPECT_EQ(queue.pop(), nullptr);
  EXPECT_EQ(queue.pop(), nullptr);
}

TEST(PacketQueue, FirstInFirstOutWithOneReferencePerQueuedPacket) {
  HLXPipePacketQueue queue;
  HLXPipePacket* packets[] = {makePacket(1), makePacket(2), makePacket(3)};
  for (HLXPipePacket* p : packets) {
    queue.push(p);
    EXPECT_EQ(p->refCount(), 2);
  }
  for (HLXPipePacket* expected : packets) {
    HLXPipePacket* popped = queue.pop();
    EXPECT_EQ(popped, expected);
    EXPECT_EQ(popped->refCount(), 1);  // back to what it was before the push
  }
  EXPECT_EQ(queue.pop(), nullptr);
  for (HLXPipePacket* p : packets) p->release();
}

TEST(PacketQueue, DestroyedQueueGivesUpItsReferences) {
  HLXPipePacket* a = makePacket(1);
  HLXPipePacket* b = makePacket(2);
  {
    HLXPipePacketQueue queue;
    queue.push(a);
    queue.push(b);
    queue.push(a);  // a packet may be queued twice; each entry holds a reference
    EXPECT_EQ(a->refCount(), 3);
  }
  EXPECT_EQ(a->refCount(), 1);
  EXPECT_EQ(b->refCount(), 1);
  a->release();
  b->release();
}

TEST(PacketQueue, CopyAndAssignmentListTheSamePackets) {
  HLXPipePacket* a = makePacket(1);
  HLXPipePacket* b = makePacket(2);
  HLXPipePacket* c = makePacket(3);
  {
    HLXPipePacketQueue queue;
    queue.push(a);
    queue.push(b);
    HLXPipePacketQueue copy(queue);
    EXPECT_EQ(a->refCount(), 3);

    HLXPipePacketQueue other;
    other.push(c);
    other = queue;  // gives up c, lists a and b
    EXPECT_EQ(c->refCount(), 1);
    EXPECT_EQ(b->refCount(), 4);

    // Self-assignment must not end a packet that stays listed: with only
    // the queue's reference left, giving it up first would free it.
    int32_t destroyed = 0;
    {
      HLXPipePacketQueue alone;
      auto* held = new CountedPacket(destroyed);
      alone.push(held);
      held->release();
      HLXPipePacketQueue& alias = alone;
      alone = alias;
      EXPECT_EQ(destroyed, 0);
      EXPECT_EQ(held->refCount(), 1);
    }
    EXPECT_EQ(destroyed, 1);

    EXPECT_EQ(copy.pop(), a);
    EXPECT_EQ(copy.pop(), b);
    EXPECT_EQ(copy.pop(), nullptr);
    EXPECT_EQ(queue.pop(), a);  // the source keeps its own list
  }
  EXPECT_EQ(a->refCount(), 1);
  EXPECT_EQ(b->refCount(), 1);
  for (HLXPipePacket* p : {a, b, c}) p->release();
}

// Two threads push, each with its own sequence numbers, while a third pops.
// The pushers hand their reference over (as the in-process conduit does):
// they never release after push, the popper releases when done.
TEST(PacketQueue, TwoPushersOnePopperKeepEachPushersOrder) {
  constexpr int32_t kPerThread = 20000;
  HLXPipePacketQueue queue;
  auto pusher = [&queue](const char* facility) {
    for (int32_t i = 0; i < kPerThread; ++i) queue.push(makePacket(i, facility));
  };

  std::vector<int32_t> nextOf(2, 0);
  int32_t popped = 0;
  bool inOrder = true;
  std::thread popper([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (popped < 2 * kPerThread && std::chrono::steady_clock::now() < deadline) {
      HLXPipePacket* packet = queue.pop();
      if (packet == nullptr) {
        std::this_thread::yield();
        continue;
      }
      const std::size_t who = packet->facility() == TStr("a") ? 0 : 1;
      if (packet->sequence() != nextOf[who]) inOrder = false;
      nextOf[who] = packet->sequence() + 1;
      ++popped;
      packet->release();
    }
  });
  std::thread first(pusher, "a");
  std::thread second(pusher, "b");
  first.join();
  second.join();
  popper.join();

  EXPECT_EQ(popped, 2 * kPerThread);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(nextOf[0], kPerThread);
  EXPECT_EQ(nextOf[1], kPerThread);
  EXPECT_EQ(queue.pop(), nullptr);
}

}  // namespace
