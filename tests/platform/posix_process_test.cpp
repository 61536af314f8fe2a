// Contract tests for child processes that only POSIX can show: a child
// that ends is reaped without being waited for (no zombie in /proc), it
// inherits no descriptor but its standard streams, and a detached child
// leads a session of its own and keeps the standard streams.
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "platform_child.h"

namespace platform = hlxpipe::platform;

namespace {

using platform_test::Child;
using platform_test::readAll;

std::string scratch(const std::string& tag) {
  return (std::filesystem::temp_directory_path() /
          ("hlx_process_" + tag + "_" + std::to_string(platform::currentProcessId())))
      .string();
}

// The state letter of a process in /proc, 0 when it is gone. A process that vanishes
// while its stat file is read makes the read fail (the stream throws).
char procState(uint32_t pid) {
  std::string all;
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return 0;
  }
  const size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? 0 : all[close + 2];
}

}  // namespace

TEST(Spawn, ChildIsReapedWithoutWaiting) {
  Child c;
  ASSERT_TRUE(c.start("exit 3"));
  const uint32_t pid = c.pid;
  char state = 'R';
  for (int i = 0; i < 500 && (state = procState(pid)) != 0; ++i) platform::sleepEx(10, false);
  EXPECT_EQ(state, 0) << "child " << pid << " left in state " << state;
  EXPECT_EQ(c.exitCode(), 3);
  EXPECT_EQ(platform::waitForProcess(123456789, 0, nullptr), platform::kErrorInvalidHandle);
}

TEST(Spawn, ChildInheritsOnlyItsStandardStreams) {
  platform::Handle r = nullptr;
  platform::Handle w = nullptr;
  ASSERT_TRUE(platform::createPipe(&r, &w));
  const std::string path = scratch("open_file");
  platform::Handle f = platform::openFile(path.c_str(), true, true, false);
  Child c;
  ASSERT_TRUE(c.start("fds"));
  c.closeInput();
  const std::string list = readAll(c.out);
  // 0, 1, 2 and the one the child's directory listing itself opens.
  for (size_t at = 0; at < list.size();) {
    const size_t space = list.find(' ', at);
    if (space == std::string::npos) break;
    const int fd = std::stoi(list.substr(at, space - at));
    EXPECT_LE(fd, 3) << "inherited descriptors: " << list;
    at = space + 1;
  }
  (void)platform::closeHandle(r);
  (void)platform::closeHandle(w);
  (void)platform::closeHandle(f);
  std::filesystem::remove(path);
}

// Detached on POSIX: a session of its own, and the parent's standard
// streams (or the null device where the parent has none).
TEST(Spawn, DetachedChildLeadsItsOwnSessionWithStandardStreams) {
  const std::string line = platform_test::detachedChildReport("session", scratch("session"));
  const size_t space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << line;
  EXPECT_EQ(line.substr(space + 1), line.substr(0, space)) << "pid and session differ";
  EXPECT_EQ(platform_test::detachedChildReport("std-handles", scratch("std")), "in 1 out 1");
}
