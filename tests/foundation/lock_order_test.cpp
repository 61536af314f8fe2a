// The lock-order record of debug builds: rising ranks and a lock taken again
// pass; a lock below one held stops the program, as does a lock that a
// caller claims to hold and does not.
#include <gtest/gtest.h>

#include "foundation/base/object_lock.h"

using hlxpipe::detail::BaseLockGuard;
using hlxpipe::detail::HeldLocks;
using hlxpipe::detail::LockRank;
using hlxpipe::detail::ObjectLock;
using hlxpipe::detail::ObjectLockGuard;

namespace {
int a, b, c;  // stand-ins for locks: only their addresses count
}  // namespace

TEST(LockOrder, RisingRanksAndALockTakenAgainPass) {
  HeldLocks held;
  held.acquire(&a, LockRank::Gate);
  held.acquire(&b, LockRank::Conduit);
  held.acquire(&c, LockRank::Device);
  held.acquire(&b, LockRank::Conduit);  // recursive: no wait on another thread
  EXPECT_TRUE(held.holds(&a));
  held.release(&b);
  EXPECT_TRUE(held.holds(&b));  // still held once
  held.release(&c);
  held.release(&b);
  EXPECT_FALSE(held.holds(&b));
  EXPECT_TRUE(held.holds(&a));
  held.release(&a);
  EXPECT_FALSE(held.holds(&a));
}

TEST(LockOrder, ALockReleasedOutOfTurnLeavesTheOthersRecorded) {
  HeldLocks held;
  held.acquire(&a, LockRank::Conduit);
  held.acquire(&b, LockRank::Device);
  held.release(&a);
  EXPECT_FALSE(held.holds(&a));
  EXPECT_TRUE(held.holds(&b));
  held.release(&b);
  EXPECT_FALSE(held.holds(&b));
}

TEST(LockOrder, ALockBelowOneHeldStopsDebugBuilds) {
  struct Case {
    LockRank held, taken;
  };
  const Case cases[] = {
      {LockRank::Conduit, LockRank::Gate},    {LockRank::Session, LockRank::Conduit},
      {LockRank::Device, LockRank::Conduit},  {LockRank::Device, LockRank::Session},
      {LockRank::Queue, LockRank::Device},
  };
  for (const Case& step : cases) {
    HeldLocks held;
    held.acquire(&a, step.held);
    EXPECT_DEBUG_DEATH(held.acquire(&b, step.taken), "lock order")
        << static_cast<int>(step.held) << " then " << static_cast<int>(step.taken);
  }
}

// The guards record into this thread's record: a conduit lock taken while a
// device lock is held is caught where it happens.
TEST(LockOrder, GuardsRecordWhatTheyTake) {
  HLXBase device;
  HLXBase conduit;
  {
    BaseLockGuard deviceLock(device, LockRank::Device);
    EXPECT_DEBUG_DEATH({ BaseLockGuard conduitLock(conduit, LockRank::Conduit); }, "lock order");
  }
  // In the right order both are taken, and an ObjectLock of the same object
  // counts as the same lock.
  ObjectLock named(device, LockRank::Device);
  BaseLockGuard conduitLock(conduit, LockRank::Conduit);
  BaseLockGuard deviceLock(device, LockRank::Device);
  named.assertHeld();
}

TEST(LockOrder, AClaimedLockThatIsNotHeldStopsDebugBuilds) {
  HLXBase object;
  ObjectLock lock(object, LockRank::Session);
  EXPECT_DEBUG_DEATH(lock.assertHeld(), "not held");
  ObjectLockGuard hold(lock);
  lock.assertHeld();
}
