// Contract tests for the named mutex: ownership, a second handle, and the
// release when the holding process dies, and a probe that never takes it.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform_child.h"

namespace platform = hlxpipe::platform;
using platform_test::Child;

namespace {

std::string mutexName(const std::string& tag) {
  return "Global\\Corvadel_VORK_ptest" + std::to_string(platform::currentProcessId()) + "_" + tag;
}

// The outcome of taking the mutex: 0 owned, 183 held elsewhere.
uint32_t take(const std::string& name, platform::Handle* h) {
  *h = platform::createMutex(name.c_str(), true);
  EXPECT_NE(*h, nullptr);
  return platform::lastError();
}

}  // namespace

TEST(NamedMutex, OwnedOnceUntilClosed) {
  const std::string name = mutexName("own");
  platform::Handle first = nullptr;
  platform::Handle second = nullptr;
  ASSERT_EQ(take(name, &first), platform::kErrorSuccess);
  EXPECT_EQ(take(name, &second), platform::kErrorAlreadyExists);  // another handle
  EXPECT_NE(first, second);
  EXPECT_TRUE(platform::closeHandle(second));  // a non-owner releases nothing
  platform::Handle third = nullptr;
  EXPECT_EQ(take(name, &third), platform::kErrorAlreadyExists);
  (void)platform::closeHandle(third);
  EXPECT_TRUE(platform::closeHandle(first));
  EXPECT_EQ(take(name, &first), platform::kErrorSuccess);
  (void)platform::closeHandle(first);

  // Without initialOwner nothing is taken, and a holder is seen.
  platform::Handle holder = nullptr;
  ASSERT_EQ(take(name, &holder), platform::kErrorSuccess);
  platform::Handle seen = platform::createMutex(name.c_str(), false);
  EXPECT_EQ(platform::lastError(), platform::kErrorAlreadyExists);
  (void)platform::closeHandle(seen);
  (void)platform::closeHandle(holder);
  platform::Handle probe = platform::createMutex(name.c_str(), false);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(platform::lastError(), platform::kErrorSuccess);
  EXPECT_EQ(take(name, &first), platform::kErrorSuccess);
  (void)platform::closeHandle(first);
  (void)platform::closeHandle(probe);

  // A prefix with "/" is a further level.
  EXPECT_EQ(take(name + "/sub", &first), platform::kErrorSuccess);
  (void)platform::closeHandle(first);
}

TEST(NamedMutex, ReleasedWhenHolderIsKilled) {
  const std::string name = mutexName("child");
  Child holder;
  ASSERT_TRUE(holder.start("hold-mutex " + name));
  ASSERT_EQ(holder.readLine(), "held 0");
  platform::Handle h = nullptr;
  EXPECT_EQ(take(name, &h), platform::kErrorAlreadyExists);
  (void)platform::closeHandle(h);
  holder.kill();
  EXPECT_EQ(take(name, &h), platform::kErrorSuccess);
  (void)platform::closeHandle(h);

  // A holder that ends normally releases it too.
  Child polite;
  ASSERT_TRUE(polite.start("hold-mutex " + name));
  ASSERT_EQ(polite.readLine(), "held 0");
  polite.closeInput();
  EXPECT_EQ(polite.exitCode(), 0);
  EXPECT_EQ(take(name, &h), platform::kErrorSuccess);
  (void)platform::closeHandle(h);
}

// Asking whether somebody holds the mutex never takes it: a process that
// takes it over and over while another probes it all the time finds it free
// every time.
TEST(NamedMutex, ProbingNeverTakes) {
  const std::string name = mutexName("probe");
  Child taker;
  ASSERT_TRUE(taker.start("take-repeatedly " + name + " 3000"));
  ASSERT_EQ(taker.readLine(), "started");
  int32_t seenHeld = 0;
  std::string result;
  std::thread reader([&] { result = taker.readLine(); });
  // The child ends by itself; the bound only keeps a stuck one from holding the loop.
  const uint64_t deadline = platform::monotonicMs() + 20000;
  while (platform::waitForProcess(taker.pid, 0, nullptr) == platform::kWaitTimeout &&
         platform::monotonicMs() < deadline) {
    platform::Handle probe = platform::createMutex(name.c_str(), false);
    ASSERT_NE(probe, nullptr);
    seenHeld += platform::lastError() == platform::kErrorAlreadyExists;
    (void)platform::closeHandle(probe);
  }
  reader.join();
  EXPECT_EQ(result, "held 0");
  EXPECT_GT(seenHeld, 0);  // the probes did run while it was held
}
