// Contract tests for the standard streams: giving them up as a daemon does.
// What the descriptor numbers show (closed handles keep 0 and 1, the
// library's objects in a process without them) is in posix_stdio_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "platform_child.h"

namespace platform = hlxpipe::platform;
using platform_test::Child;

// A starter reading the child's output sees it end as soon as the child
// gives its streams up, while the child still runs.
TEST(StandardStreams, DetachingLetsTheStarterGo) {
  Child child;
  ASSERT_TRUE(child.start("detach-linger"));
  EXPECT_EQ(child.readLine(), "before");
  const uint64_t start = platform::monotonicMs();
  EXPECT_EQ(child.readLine(), "");  // the end, not "after"
  EXPECT_LT(platform::monotonicMs() - start, 1000u);
  EXPECT_EQ(platform::waitForProcess(child.pid, 0, nullptr), platform::kWaitTimeout);
  EXPECT_EQ(child.exitCode(), 0);
}
