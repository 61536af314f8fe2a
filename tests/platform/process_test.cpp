// Contract tests for child processes: redirection, arguments without a
// shell, exit codes, failures, termination, and TProcess. Reaping, the
// inherited descriptors and the session of a detached child, as POSIX shows
// them, are in posix_process_test.cpp.
#include <gtest/gtest.h>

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

// The tag separates files within one run, and the process id separates test processes that run at
// the same time.
std::string scratch(const std::string& tag) {
  return (std::filesystem::temp_directory_path() /
          ("hlx_process_" + tag + "_" + std::to_string(platform::currentProcessId())))
      .string();
}

}  // namespace

TEST(Spawn, RedirectedChildEchoes) {
  Child c;
  ASSERT_TRUE(c.start("echo"));
  EXPECT_NE(c.pid, 0u);
  const std::string text = "hello\nworld\n";
  uint32_t n = 0;
  ASSERT_TRUE(platform::writeFile(c.in, text.data(), static_cast<uint32_t>(text.size()), &n));
  // The child echoes until its input ends, and readAll returns only when the output ends. Without
  // this close both sides would keep waiting.
  c.closeInput();
  EXPECT_EQ(readAll(c.out), text);
  // This is the error left by the last read inside readAll, so no other platform call may come
  // between: the end of the child's output is reported as a broken pipe.
  EXPECT_EQ(platform::lastError(), platform::kErrorBrokenPipe);
  EXPECT_EQ(c.exitCode(), 0);
}

TEST(Spawn, ArgumentArrivesAsOneUnchangedArgument) {
  const std::string marker = scratch("shell_ran");
  std::filesystem::remove(marker);
  const std::string cases[] = {
      "two  spaces and\ttab",
      "\"double\" 'single' \\back\\slash",
      "ends in backslashes\\\\",  // before the closing quote of a Windows command line
      "\\\"quote after a backslash\\\\\"",
      "$(touch " + marker + ") `touch " + marker + "`; touch " + marker + " | cat > " + marker,
      "* ? [a] ~ && || > < #",
      "",
  };
  for (const std::string& payload : cases) {
    Child c;
    // The empty payload makes the argument "args " and must come back as "1\n\n".
    const std::string argument = "args " + payload;
    ASSERT_TRUE(c.start(argument.c_str()));
    c.closeInput();
    EXPECT_EQ(readAll(c.out), "1\n" + payload + "\n") << payload;
    EXPECT_EQ(c.exitCode(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a shell ran the argument";

  Child none;  // a null argument gives no argument at all
  // nullptr selects the const char* overload of start, which hands the null on to spawnProcess; a
  // std::string could not carry it.
  ASSERT_TRUE(none.start(nullptr));
  EXPECT_EQ(none.exitCode(), 64);
}

TEST(Spawn, FailuresAreReported) {
  const std::string plain = scratch("not_executable");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // spawn. The file is created without execute permission, hence the access error below.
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
    // A failed spawn must leave the caller's variables at their initial values.
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(pid, 0u);
  }
  std::filesystem::remove(plain);
}

TEST(Spawn, ExitCodesArriveWhole) {
  // 255 is the largest status a POSIX exit can carry; it must not come back as -1.
  for (const int32_t code : {0, 3, 255}) {
    Child c;
    ASSERT_TRUE(c.start("exit " + std::to_string(code)));
    EXPECT_EQ(c.exitCode(), code);
  }
}

TEST(Spawn, TerminateEndsChildOnce) {
  Child c;
  ASSERT_TRUE(c.start("echo"));  // waits for input that never comes
  EXPECT_EQ(platform::waitForProcess(c.pid, 50, nullptr), platform::kWaitTimeout);
  ASSERT_TRUE(platform::terminateProcess(c.pid));
  // exitCode waits for the end and collects the child, so the second terminateProcess below has no
  // child left to act on.
  EXPECT_EQ(c.exitCode(), platform::kTerminatedExitCode);
  EXPECT_FALSE(platform::terminateProcess(c.pid));  // its pid is not ours any more
  EXPECT_EQ(platform::lastError(), platform::kErrorInvalidHandle);
  EXPECT_FALSE(platform::terminateProcess(0));
}

TEST(TProcessTest, ExecuteRedirectedAndCopy) {
  TProcess p(TStr(kChild.c_str()), TStr("echo"));
  EXPECT_EQ(p.fromDescriptor("stdin"), nullptr);
  // Success is -1 here; a failure returns the platform error code instead.
  ASSERT_EQ(p.execute(true, true), -1);
  void* in = p.fromDescriptor("stdin");
  void* out = p.fromDescriptor("stdout");
  ASSERT_TRUE(platform::isUsable(in));
  ASSERT_TRUE(platform::isUsable(out));
  EXPECT_EQ(p.fromDescriptor("stderr"), nullptr);
  // The copy holds the same handle values, not duplicates, so each handle is closed only once
  // below.
  TProcess copy(p);
  EXPECT_EQ(copy.fromDescriptor("stdin"), in);
  EXPECT_EQ(copy.pid(), p.pid());
  EXPECT_EQ(copy.argument(), p.argument());
  uint32_t n = 0;
  ASSERT_TRUE(platform::writeFile(in, "ping\n", 5, &n));
  (void)platform::closeHandle(in);
  EXPECT_EQ(readAll(out), "ping\n");
  (void)platform::closeHandle(out);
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
  // The one-argument constructor leaves the argument null, and assignment must keep it null.
  EXPECT_TRUE(assigned.argument().isNull());
}
