// Contract tests for child processes that only Windows can show: a child
// that redirects nothing is started detached, with none of the parent's
// standard handles (POSIX keeps them; see posix_process_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "platform_child.h"

namespace platform = hlxpipe::platform;

TEST(Spawn, DetachedChildHasNoStandardHandles) {
  const std::string path =
      (std::filesystem::temp_directory_path() /
       ("hlx_process_std_" + std::to_string(platform::currentProcessId())))
          .string();
  EXPECT_EQ(platform_test::detachedChildReport("std-handles", path), "in 0 out 0");
}
