// An alertable sleep and the data of a library reader thread; alerts aimed
// at one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "support/blocking_thread.h"
#include "platform/platform_testing.h"

namespace platform = hlxpipe::platform;

namespace {

// A library thread that reads once from a pipe and then, as told, alerts
// the process (as a device's reader thread does) or just ends.
struct ReadOnce {
  platform::Handle pipe;
  bool alert;
};

uint32_t readOnce(void* argument) {
  auto* job = static_cast<ReadOnce*>(argument);
  char buffer[16];
  uint32_t got = 0;
  const bool ok = platform::readFile(job->pipe, buffer, sizeof buffer, &got);
  if (job->alert) platform::alertProcess();
  return ok ? got : 0;
}

void writeByte(platform::Handle pipe) {
  uint32_t written = 0;
  ASSERT_TRUE(platform::writeFile(pipe, "x", 1, &written));
}

}  // namespace

// The sleep may wake when the reader's data arrives, but it ends for good
// only with the alert that follows; a reader that never alerts, with bytes
// left unread in its pipe, neither ends the sleep early nor makes it spin.
TEST(Alert, ReaderDataEndsTheSleepOnlyThroughTheAlert) {
  for (const bool alert : {true, false}) {
    SCOPED_TRACE(alert ? "reader alerts" : "reader stays silent");
    platform::Handle readEnd = nullptr;
    platform::Handle writeEnd = nullptr;
    ASSERT_TRUE(platform::createPipe(&readEnd, &writeEnd));
    ReadOnce job{readEnd, alert};
    platform::Handle reader = platform::createThread(&readOnce, &job, nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(hlxtest::waitUntilOtherThreadsSleep());  // the reader waits for its data
    platform::sleepEx(0, true);
    std::thread writer([&] {
      platform::sleepEx(30, false);
      writeByte(writeEnd);
      platform::sleepEx(30, false);
      writeByte(writeEnd);  // left unread: the pipe stays readable
    });
    const uint64_t cpuStart = platform::testing::processCpuMicros();
    const uint64_t start = platform::monotonicMs();
    platform::sleepEx(alert ? 5000 : 300, true);
    const uint64_t took = platform::monotonicMs() - start;
    const uint64_t cpuMs = (platform::testing::processCpuMicros() - cpuStart) / 1000u;
    writer.join();
    if (alert) {
      EXPECT_LT(took, 2000u);
    } else {
      EXPECT_GE(took, 290u);
      EXPECT_LT(cpuMs, 150u);  // slept, not spun
    }
    EXPECT_EQ(platform::waitForThread(reader, 5000), platform::kErrorSuccess);
    (void)platform::closeHandle(reader);
    (void)platform::closeHandle(readEnd);
    (void)platform::closeHandle(writeEnd);
  }
}

// An alert aimed at one thread ends that thread's sleep (or, given while it
// is busy, its next one) and no other: a second sleeper sleeps its time. An
// id whose thread has ended is ignored.
TEST(Alert, TargetedAlertWakesOnlyItsThread) {
  for (const bool beforeSleep : {false, true}) {
    SCOPED_TRACE(beforeSleep ? "alert before the sleep" : "alert during the sleep");
    std::atomic<uint64_t> targetId{0};
    std::atomic<bool> targetMaySleep{false};
    uint64_t targetTook = 0;
    uint64_t bystanderTook = 0;
    std::thread target([&] {
      platform::sleepEx(0, true);
      targetId = platform::currentThreadAlertId();
      while (!targetMaySleep) std::this_thread::yield();
      const uint64_t start = platform::monotonicMs();
      platform::sleepEx(10000, true);
      targetTook = platform::monotonicMs() - start;
    });
    std::thread bystander([&] {
      platform::sleepEx(0, true);
      const uint64_t start = platform::monotonicMs();
      platform::sleepEx(400, true);
      bystanderTook = platform::monotonicMs() - start;
    });
    while (targetId == 0) std::this_thread::yield();
    EXPECT_NE(targetId.load(), platform::currentThreadAlertId());
    if (beforeSleep) platform::alertThread(targetId);
    targetMaySleep = true;
    if (!beforeSleep) {
      platform::sleepEx(50, false);  // the target sleeps by now, most likely
      platform::alertThread(targetId);
    }
    target.join();
    bystander.join();
    EXPECT_LT(targetTook, 5000u);
    EXPECT_GE(bystanderTook, 390u);
    platform::alertThread(targetId);  // its thread has gone: nothing happens
  }
  // A thread may alert itself: its next sleep returns at once.
  platform::alertThread(platform::currentThreadAlertId());
  const uint64_t start = platform::monotonicMs();
  platform::sleepEx(5000, true);
  EXPECT_LT(platform::monotonicMs() - start, 2000u);
}
