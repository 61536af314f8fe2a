// Contract tests for threads, the alertable sleep and the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"

namespace platform = hlxpipe::platform;

namespace {

std::atomic<int> gRuns{0};

uint32_t countRun(void* argument) {
  ++gRuns;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
}

std::atomic<bool> gRelease{false};
std::atomic<bool> gReleased{false};

uint32_t sleepUntilReleased(void*) {
  while (!gRelease.load()) platform::sleepEx(5, false);
  gReleased = true;
  return 0;
}

}  // namespace

TEST(Thread, StartWaitAndIds) {
  uint32_t id1 = 0;
  uint32_t id2 = 0;
  platform::Handle t1 = platform::createThread(&countRun, reinterpret_cast<void*>(7), &id1);
  platform::Handle t2 = platform::createThread(&countRun, nullptr, &id2);
  ASSERT_NE(t1, nullptr);
  ASSERT_NE(t2, nullptr);
  EXPECT_NE(id1, 0u);
  EXPECT_NE(id1, id2);
  EXPECT_EQ(platform::waitForThread(t1, 5000), platform::kErrorSuccess);
  EXPECT_EQ(platform::waitForThread(t2, 5000), platform::kErrorSuccess);
  EXPECT_EQ(platform::waitForThread(t1, 0), platform::kErrorSuccess);  // stays ended
  EXPECT_GE(gRuns.load(), 2);
  EXPECT_TRUE(platform::closeHandle(t1));
  EXPECT_TRUE(platform::closeHandle(t2));
  EXPECT_EQ(platform::waitForThread(t1, 0), platform::kErrorInvalidHandle);
}

TEST(Thread, TimeoutThenDetachWhileRunning) {
  // A new hold for each run: the thread of an earlier run was let go.
  gRelease = false;
  gReleased = false;
  platform::Handle t = platform::createThread(&sleepUntilReleased, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(platform::waitForThread(t, 30), platform::kWaitTimeout);
  EXPECT_TRUE(platform::closeHandle(t));  // the thread goes on, detached
  gRelease = true;
  for (int i = 0; i < 500 && !gReleased.load(); ++i) platform::sleepEx(10, false);
  EXPECT_TRUE(gReleased.load());
  // A thread handle is not a byte handle.
  platform::Handle t2 = platform::createThread(&countRun, nullptr, nullptr);
  char c;
  uint32_t got = 0;
  EXPECT_FALSE(platform::readFile(t2, &c, 1, &got));
  EXPECT_EQ(platform::waitForThread(t2, 5000), platform::kErrorSuccess);
  (void)platform::closeHandle(t2);
}

TEST(Alert, AlertBeforeSleepIsNotLost) {
  platform::sleepEx(0, true);  // take in every earlier alert
  platform::alertProcess();
  const uint64_t start = platform::monotonicMs();
  platform::sleepEx(5000, true);  // returns at once: the alert came before
  EXPECT_LT(platform::monotonicMs() - start, 1000u);
}

TEST(Alert, AlertEndsSleepEarlyAndPlainSleepSleeps) {
  platform::sleepEx(0, true);
  std::atomic<bool> woke{false};
  uint64_t took = 0;
  std::thread sleeper([&] {
    platform::sleepEx(0, true);
    const uint64_t start = platform::monotonicMs();
    platform::sleepEx(10000, true);
    took = platform::monotonicMs() - start;
    woke = true;
  });
  // Keep alerting until the sleeper has woken (it may not sleep yet at the first).
  for (int i = 0; i < 500 && !woke.load(); ++i) {
    platform::alertProcess();
    platform::sleepEx(10, false);
  }
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_LT(took, 5000u);

  const uint64_t start = platform::monotonicMs();
  platform::sleepEx(30, false);
  EXPECT_GE(platform::monotonicMs() - start, 29u);
  // Without an alert, an alertable sleep lasts its time too.
  platform::sleepEx(0, true);
  const uint64_t start2 = platform::monotonicMs();
  platform::sleepEx(30, true);
  // Nothing alerts meanwhile, so it does not return at once either.
  EXPECT_GE(platform::monotonicMs() - start2, 25u);
}

TEST(Alert, EveryThreadSeesAnAlertOnce) {
  platform::sleepEx(0, true);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> quick{0};
  std::thread threads[4];
  for (auto& t : threads) {
    t = std::thread([&] {
      platform::sleepEx(0, true);  // seen up to now
      ++ready;
      while (!go.load()) platform::sleepEx(1, false);
      const uint64_t start = platform::monotonicMs();
      platform::sleepEx(5000, true);  // the alert came while busy: at once
      if (platform::monotonicMs() - start < 1000u) ++quick;
    });
  }
  while (ready.load() < 4) platform::sleepEx(1, false);
  platform::alertProcess();
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(quick.load(), 4);
}

TEST(Clock, MonotonicAndPid) {
  const uint64_t a = platform::monotonicMs();
  platform::sleepEx(20, false);
  EXPECT_GE(platform::monotonicMs(), a + 19);
  EXPECT_NE(platform::currentProcessId(), 0u);
  EXPECT_EQ(platform::currentProcessId(), platform::currentProcessId());
}
