// Readiness sets: one set reports which of its members got data or their
// end, each once per arrival, and a thread that watches the set wakes from
// its alertable sleep at an arrival on any member.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/test_pipe.h"

namespace platform = hlxpipe::platform;

namespace {

using hlxtest::Pipe;

std::vector<uint64_t> ready(platform::Handle set) {
  uint64_t tags[8];
  const int32_t n = platform::takeReady(set, tags, 8);
  std::vector<uint64_t> out(tags, tags + std::max(n, 0));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Each arrival is reported once with its member's tag; a member left
// unread is not reported again until more comes; the end is reported too,
// and then read as the end.
TEST(ReadySet, ReportsEachArrivalOnceByTag) {
  platform::Handle set = platform::createReadySet();
  ASSERT_TRUE(platform::isUsable(set));
  Pipe a;
  Pipe b;
  a.put("x", 1);  // before the join: reported all the same
  ASSERT_TRUE(platform::joinReadySet(set, a.read, 7));
  ASSERT_TRUE(platform::joinReadySet(set, b.read, 9));
  EXPECT_EQ(ready(set), std::vector<uint64_t>{7});
  EXPECT_TRUE(ready(set).empty());  // unread, but nothing new
  b.put("yz", 2);
  a.put("w", 1);
  EXPECT_EQ(ready(set), (std::vector<uint64_t>{7, 9}));
  char buffer[16];
  uint32_t got = 0;
  ASSERT_TRUE(platform::readFileNow(b.read, buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 2u);
  EXPECT_FALSE(platform::readFileNow(b.read, buffer, sizeof buffer, &got));
  EXPECT_EQ(platform::lastError(), platform::kWaitTimeout);
  (void)platform::closeHandle(b.write);
  b.write = nullptr;
  EXPECT_EQ(ready(set), std::vector<uint64_t>{9});
  EXPECT_FALSE(platform::readFileNow(b.read, buffer, sizeof buffer, &got));
  EXPECT_EQ(platform::lastError(), platform::kErrorBrokenPipe);
  // A member that has left is not reported any more.
  platform::leaveReadySet(set, a.read);
  a.put("v", 1);
  EXPECT_TRUE(ready(set).empty());
  EXPECT_TRUE(platform::closeHandle(set));
  EXPECT_EQ(platform::takeReady(set, nullptr, 0), 0);
}

// A thread asleep with a watch on the set wakes at once when any member
// gets data, and again when one ends; a set that nothing arrives at lets
// it sleep its time.
TEST(ReadySet, AWatchOnTheSetEndsTheSleepAtAnArrival) {
  platform::Handle set = platform::createReadySet();
  ASSERT_TRUE(platform::isUsable(set));
  std::vector<Pipe> pipes(20);
  for (size_t i = 0; i < pipes.size(); ++i) {
    ASSERT_TRUE(platform::joinReadySet(set, pipes[i].read, i + 1));
  }
  platform::SleepWatch watch = platform::watchInSleeps(set, nullptr, nullptr);
  ASSERT_NE(watch, nullptr);
  uint64_t start = platform::monotonicMs();
  platform::sleepEx(150, true);
  EXPECT_GE(platform::monotonicMs() - start, 100u);  // nothing came
  std::thread writer([&] {
    platform::sleepEx(50, false);
    pipes[13].put("q", 1);
  });
  start = platform::monotonicMs();
  platform::sleepEx(10000, true);
  EXPECT_LT(platform::monotonicMs() - start, 2000u);
  writer.join();
  EXPECT_EQ(ready(set), std::vector<uint64_t>{14});
  std::thread closer([&] {
    platform::sleepEx(50, false);
    (void)platform::closeHandle(pipes[4].write);
    pipes[4].write = nullptr;
  });
  start = platform::monotonicMs();
  platform::sleepEx(10000, true);
  EXPECT_LT(platform::monotonicMs() - start, 2000u);
  closer.join();
  EXPECT_EQ(ready(set), std::vector<uint64_t>{5});
  platform::endSleepWatch(watch);
  EXPECT_TRUE(platform::closeHandle(set));
}
