// Sleep watches: data on a handle that a thread watches ends that thread's
// alertable sleep, once per arrival, and no other thread's.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/test_pipe.h"
#include "platform/platform_testing.h"
#include "platform_child.h"

namespace platform = hlxpipe::platform;

namespace {

using hlxtest::Pipe;

void watcherGone(void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }

}  // namespace

// The watching thread wakes at the arrival and reads it itself; a byte it
// leaves unread ends one sleep, not every later one (no spin); a thread that
// watches nothing sleeps on through the same arrival.
TEST(SleepWatch, AnArrivalWakesOnlyTheThreadThatWatches) {
  Pipe pipe;
  std::atomic<int> ended{0};
  platform::SleepWatch watch = platform::watchInSleeps(pipe.read, &watcherGone, &ended);
  ASSERT_NE(watch, nullptr);
  std::atomic<uint64_t> bystanderSlept{0};
  std::thread bystander([&] {
    const uint64_t start = platform::monotonicMs();
    platform::sleepEx(400, true);
    bystanderSlept = platform::monotonicMs() - start;
  });
  std::thread writer([&] {
    platform::sleepEx(50, false);
    pipe.put("a");
  });
  uint64_t start = platform::monotonicMs();
  platform::sleepEx(5000, true);
  EXPECT_LT(platform::monotonicMs() - start, 2000u);
  EXPECT_TRUE(platform::takeWatchFired(watch));
  EXPECT_FALSE(platform::takeWatchFired(watch));
  char byte = 0;
  uint32_t got = 0;
  EXPECT_TRUE(platform::readFileNow(pipe.read, &byte, 1, &got));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(byte, 'a');
  EXPECT_FALSE(platform::readFileNow(pipe.read, &byte, 1, &got));
  EXPECT_EQ(platform::lastError(), platform::kWaitTimeout);
  writer.join();
  bystander.join();
  EXPECT_GE(bystanderSlept.load(), 390u);

  pipe.put("b");  // left unread: ends one sleep only
  platform::sleepEx(2000, true);
  const uint64_t cpuStart = platform::testing::processCpuMicros();
  start = platform::monotonicMs();
  platform::sleepEx(200, true);
  EXPECT_GE(platform::monotonicMs() - start, 190u);
  EXPECT_LT((platform::testing::processCpuMicros() - cpuStart) / 1000u, 100u);
  platform::endSleepWatch(watch);
  EXPECT_EQ(ended.load(), 0);
}

// A watch whose thread ends tells its owner, and can still be ended after.
TEST(SleepWatch, TheEndOfTheWatchingThreadIsReported) {
  Pipe pipe;
  std::atomic<int> ended{0};
  platform::SleepWatch watch = nullptr;
  std::thread watcher([&] { watch = platform::watchInSleeps(pipe.read, &watcherGone, &ended); });
  watcher.join();
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(ended.load(), 1);
  platform::endSleepWatch(watch);
  // A handle that is not open cannot be watched.
  EXPECT_EQ(platform::watchInSleeps(nullptr, &watcherGone, &ended), nullptr);
}

// The thread's alerts and its watches share one wait: an alert still ends
// the sleep of a thread that watches, and a watch that another thread ends
// while the owner sleeps no longer wakes it (nor is touched after it went).
TEST(SleepWatch, AlertsStillWakeAWatcherAndAnEndedWatchWakesNobody) {
  Pipe pipe;
  std::atomic<platform::SleepWatch> watch{nullptr};
  std::atomic<int> stage{0};
  std::atomic<uint64_t> alertedAfter{0};
  std::atomic<uint64_t> quietFor{0};
  std::thread owner([&] {
    watch = platform::watchInSleeps(pipe.read, nullptr, nullptr);
    stage = 1;
    uint64_t start = platform::monotonicMs();
    platform::sleepEx(5000, true);  // ended by the alert below
    alertedAfter = platform::monotonicMs() - start;
    stage = 2;
    start = platform::monotonicMs();
    platform::sleepEx(400, true);  // the watch ends and data comes meanwhile
    quietFor = platform::monotonicMs() - start;
  });
  while (stage.load() < 1) std::this_thread::yield();
  ASSERT_NE(watch.load(), nullptr);
  platform::alertProcess();
  while (stage.load() < 2) std::this_thread::yield();
  platform::sleepEx(50, false);
  platform::endSleepWatch(watch.load());
  pipe.put("x");
  owner.join();
  EXPECT_LT(alertedAfter.load(), 2000u);
  EXPECT_GE(quietFor.load(), 390u);
}

// A standard input is a blocking pipe that other processes may share, so it
// is never switched to non-blocking; it is still watched and read without
// waiting. A read that waited would hold the child before "ready", and the
// watchdog below ends such a child instead of letting the test hang.
TEST(SleepWatch, ABlockingStandardInputIsReadWithoutWaiting) {
  platform_test::Child child;
  ASSERT_TRUE(child.start("watch-input"));
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(mutex);
    if (!finished.wait_for(hold, std::chrono::seconds(10), [&] { return done; })) {
      (void)platform::terminateProcess(child.pid);
    }
  });
  const auto send = [&](const char* text) {
    uint32_t written = 0;
    EXPECT_TRUE(platform::writeFile(child.in, text, static_cast<uint32_t>(std::strlen(text)), &written));
  };
  EXPECT_EQ(child.readLine(), "ready");
  send("first\n");
  EXPECT_EQ(child.readLine(), "got:first");
  send("second\n");
  EXPECT_EQ(child.readLine(), "got:second");
  child.closeInput();
  EXPECT_EQ(child.readLine(), "end");
  EXPECT_EQ(child.exitCode(), 0);
  {
    std::lock_guard<std::mutex> hold(mutex);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
}
