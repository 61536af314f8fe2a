// Contract tests for child processes: redirection, arguments without a
// shell, reaping, inheritance, sessions, termination, and TProcess.
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "hlxpipe/foundation/TProcess.h"
#include "platform/platform.h"
#include "platform_child.h"

namespace platform = hlxpipe::platform;

namespace {

using platform_test::Child;
using platform_test::readAll;
const std::string& kChild = platform_test::kChildProgram;

std::string scratch(const std::string& tag) {
  return (std::filesystem::temp_directory_path() /
          ("hlx_process_" + tag + "_" + std::to_string(platform::currentProcessId())))
      .string();
}

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
// The state letter of a process, 0 when it is gone. A process that vanishes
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

TEST(Spawn, RedirectedChildEchoes) {
  Child c;
  ASSERT_TRUE(c.start("echo"));
  EXPECT_NE(c.pid, 0u);
  const std::string text = "hello\nworld\n";
  uint32_t n = 0;
  ASSERT_TRUE(platform::writeFile(c.in, text.data(), static_cast<uint32_t>(text.size()), &n));
  c.closeInput();
  EXPECT_EQ(readAll(c.out), text);
  EXPECT_EQ(platform::lastError(), platform::kErrorBrokenPipe);
  EXPECT_EQ(c.exitCode(), 0);
}

TEST(Spawn, ArgumentArrivesAsOneUnchangedArgument) {
  const std::string marker = scratch("shell_ran");
  std::filesystem::remove(marker);
  const std::string cases[] = {
      "two  spaces and\ttab",
      "\"double\" 'single' \\back\\slash",
      "$(touch " + marker + ") `touch " + marker + "`; touch " + marker + " | cat > " + marker,
      "* ? [a] ~ && || > < #",
      "",
  };
  for (const std::string& payload : cases) {
    Child c;
    const std::string argument = "args " + payload;
    ASSERT_TRUE(c.start(argument.c_str()));
    c.closeInput();
    EXPECT_EQ(readAll(c.out), "1\n" + payload + "\n") << payload;
    EXPECT_EQ(c.exitCode(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a shell ran the argument";

  Child none;  // a null argument gives no argument at all
  ASSERT_TRUE(none.start(nullptr));
  EXPECT_EQ(none.exitCode(), 64);
}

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

TEST(Spawn, FailuresAreReported) {
  const std::string plain = scratch("not_executable");
  std::ofstream(plain) << "not a program\n";
  struct Case {
    std::string program;
    uint32_t error;
  } cases[] = {
      {scratch("missing") + "/nothing", platform::kErrorFileNotFound},
      {plain, platform::kErrorAccessDenied},
      {"", platform::kErrorFileNotFound},
  };
  for (const Case& c : cases) {
    platform::Handle in = nullptr;
    platform::Handle out = nullptr;
    uint32_t pid = 0;
    EXPECT_FALSE(platform::spawnProcess(c.program.c_str(), "x", true, &in, &out, &pid)) << c.program;
    EXPECT_EQ(platform::lastError(), c.error) << c.program;
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(pid, 0u);
  }
  std::filesystem::remove(plain);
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
  platform::closeHandle(r);
  platform::closeHandle(w);
  platform::closeHandle(f);
  std::filesystem::remove(path);
}

TEST(Spawn, DetachedChildLeadsItsOwnSession) {
  const std::string path = scratch("session");
  std::filesystem::remove(path);
  const std::string argument = "session " + path;
  uint32_t pid = 0;
  ASSERT_TRUE(platform::spawnProcess(kChild.c_str(), argument.c_str(), false, nullptr, nullptr, &pid));
  int32_t code = -1;
  ASSERT_EQ(platform::waitForProcess(pid, 10000, &code), platform::kErrorSuccess);
  EXPECT_EQ(code, 0);
  std::ifstream in(path);
  std::string childPid, session;
  in >> childPid >> session;
  EXPECT_EQ(childPid, std::to_string(pid));
  EXPECT_EQ(session, childPid);
  std::filesystem::remove(path);
}

TEST(Spawn, TerminateEndsChildOnce) {
  Child c;
  ASSERT_TRUE(c.start("echo"));  // waits for input that never comes
  EXPECT_EQ(platform::waitForProcess(c.pid, 50, nullptr), platform::kWaitTimeout);
  ASSERT_TRUE(platform::terminateProcess(c.pid));
  EXPECT_EQ(c.exitCode(), 128 + 9);
  EXPECT_FALSE(platform::terminateProcess(c.pid));  // its pid is not ours any more
  EXPECT_EQ(platform::lastError(), platform::kErrorInvalidHandle);
  EXPECT_FALSE(platform::terminateProcess(0));
}

TEST(TProcessTest, ExecuteRedirectedAndCopy) {
  TProcess p(TStr(kChild.c_str()), TStr("echo"));
  EXPECT_EQ(p.fromDescriptor("stdin"), nullptr);
  ASSERT_EQ(p.execute(true, true), -1);
  void* in = p.fromDescriptor("stdin");
  void* out = p.fromDescriptor("stdout");
  ASSERT_TRUE(platform::isUsable(in));
  ASSERT_TRUE(platform::isUsable(out));
  EXPECT_EQ(p.fromDescriptor("stderr"), nullptr);
  TProcess copy(p);
  EXPECT_EQ(copy.fromDescriptor("stdin"), in);
  EXPECT_EQ(copy.pid(), p.pid());
  EXPECT_EQ(copy.argument(), p.argument());
  uint32_t n = 0;
  ASSERT_TRUE(platform::writeFile(in, "ping\n", 5, &n));
  platform::closeHandle(in);
  EXPECT_EQ(readAll(out), "ping\n");
  platform::closeHandle(out);
  EXPECT_EQ(platform::waitForProcess(static_cast<uint32_t>(p.pid()), 10000, nullptr),
            platform::kErrorSuccess);
}

TEST(TProcessTest, FailureIsNotMinusOne) {
  TProcess missing(TStr("/nonexistent/program"));
  EXPECT_EQ(missing.execute(false, false), static_cast<int32_t>(platform::kErrorFileNotFound));
  EXPECT_EQ(missing.pid(), 0);
  TProcess assigned;
  assigned = missing;
  EXPECT_EQ(assigned.program(), missing.program());
  EXPECT_TRUE(assigned.argument().isNull());
}
