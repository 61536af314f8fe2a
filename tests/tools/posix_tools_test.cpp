// The programs users run, driven through what only POSIX offers: signals
// that stop, continue and end a server, the files that its pipes and mutex
// leave in the per-user directory, and the shell's command substitution.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "server/named_fixture.h"
#include "tools/tools_support.h"

namespace {

using tools_test::kServer;
using tools_test::Outcome;
using tools_test::run;
using tools_test::send;
using tools_test::ServerProcess;

// Sends the signal of that name ("STOP", "TERM", ...) to the server.
void sendSignal(const ServerProcess& server, const char* name) {
  const std::string command = "kill -" + std::string(name) + " " + std::to_string(server.pid);
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// The files that serving a prefix makes: its pipe directory and its mutex.
std::filesystem::path pipeDirectory(const std::string& prefix) {
  return std::filesystem::path(hlxpipe::platform::testing::namedObjectDirectory()) / "pipe" /
         "Corvadel" / "vork" / prefix;
}
std::filesystem::path mutexFile(const std::string& prefix) {
  return std::filesystem::path(hlxpipe::platform::testing::namedObjectDirectory()) / "mutex" /
         "Global" / ("Corvadel_VORK_" + prefix + ".lock");
}
int32_t filesIn(const std::filesystem::path& dir) {
  std::error_code error;
  int32_t count = 0;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// --timeout bounds the whole command, handshake and goodbye included, even
// when the server has stopped answering altogether.
TEST(Tools, TimeoutBoundsTheWholeCommandAgainstAStoppedServer) {
  const std::string prefix = hlxtest::uniquePrefix();
  ServerProcess server(prefix);
  ASSERT_TRUE(server.running);
  // What starting and ending the program costs by itself now (much more in
  // a sanitizer build on a busy machine): the time-out bounds the rest.
  uint64_t start = hlxpipe::platform::monotonicMs();
  ASSERT_EQ(run(tools_test::kSend + " --help").status, 0);
  const uint64_t bare = hlxpipe::platform::monotonicMs() - start;
  sendSignal(server, "STOP");
  start = hlxpipe::platform::monotonicMs();
  const Outcome r = run(send(prefix, "--timeout 2000 test.ping"));
  const uint64_t took = hlxpipe::platform::monotonicMs() - start;
  sendSignal(server, "CONT");
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(took, 2200u + bare);
  EXPECT_GE(took, 1900u);
}

// A stop request ends a named server normally: nothing of its pipes, locks
// and mutex stays behind.
TEST(Tools, StoppedServerRemovesItsFiles) {
  for (const char* signalName : {"TERM", "INT"}) {
    SCOPED_TRACE(signalName);
    const std::string prefix = hlxtest::uniquePrefix();
    ServerProcess server(prefix);
    ASSERT_TRUE(server.running);
    ASSERT_EQ(run(send(prefix, "test.ping")).status, 0);
    EXPECT_GT(filesIn(pipeDirectory(prefix)), 0);
    EXPECT_TRUE(std::filesystem::exists(mutexFile(prefix)));
    sendSignal(server, signalName);
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_FALSE(std::filesystem::exists(pipeDirectory(prefix) / "inbound0"));
    EXPECT_EQ(filesIn(pipeDirectory(prefix)), 0);
    EXPECT_FALSE(std::filesystem::exists(mutexFile(prefix)));
  }
}

// What killed processes leave (a server's and a client's socket and lock)
// is removed by the next server of the prefix.
TEST(Tools, NextServerRemovesWhatKilledProcessesLeft) {
  const std::string prefix = hlxtest::uniquePrefix();
  {
    ServerProcess killed(prefix);
    ASSERT_TRUE(killed.running);
    sendSignal(killed, "KILL");
    killed.exitCode();
  }
  // A client killed while its own pipe existed (its pipe is named after its pid).
  {
    const std::string clientPipe = "\\\\.\\pipe\\Corvadel\\vork\\" + prefix + "\\inbound99999";
    uint32_t pid = 0;
    const std::string argument = "serve-pipe " + clientPipe;
    hlxpipe::platform::Handle in = nullptr;
    hlxpipe::platform::Handle out = nullptr;
    const std::string child =
        std::string(HLXPIPE_TEST_BIN_DIR) + "/platform_child" HLXPIPE_EXE_SUFFIX;
    ASSERT_TRUE(
        hlxpipe::platform::spawnProcess(child.c_str(), argument.c_str(), true, &in, &out, &pid));
    char ready[6];
    uint32_t got = 0;
    EXPECT_TRUE(hlxpipe::platform::readFile(out, ready, sizeof ready, &got));
    (void)hlxpipe::platform::terminateProcess(pid);
    (void)hlxpipe::platform::waitForProcess(pid, 10000, nullptr);
    (void)hlxpipe::platform::closeHandle(in);
    (void)hlxpipe::platform::closeHandle(out);
  }
  EXPECT_TRUE(std::filesystem::exists(pipeDirectory(prefix) / "inbound99999"));
  EXPECT_TRUE(std::filesystem::exists(pipeDirectory(prefix) / "inbound99999.lock"));
  EXPECT_TRUE(std::filesystem::exists(mutexFile(prefix)));
  // Left long ago: a lock file just made may belong to a process that has
  // not locked it yet, and is left alone.
  std::filesystem::last_write_time(
      pipeDirectory(prefix) / "inbound99999.lock",
      std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));

  ServerProcess next(prefix);
  ASSERT_TRUE(next.running);
  // The server takes its pipe's name just after its mutex.
  EXPECT_TRUE(hlxtest::waitUntil([&] {
    return !std::filesystem::exists(pipeDirectory(prefix) / "inbound99999") &&
           !std::filesystem::exists(pipeDirectory(prefix) / "inbound99999.lock");
  }));
  ASSERT_EQ(run(send(prefix, "test.ping")).status, 0);
  sendSignal(next, "TERM");
  EXPECT_EQ(next.exitCode(), 0);
  EXPECT_EQ(filesIn(pipeDirectory(prefix)), 0);
  EXPECT_FALSE(std::filesystem::exists(mutexFile(prefix)));
}

// Answers are shown safe for a terminal: control bytes escaped, never raw.
TEST(Tools, ControlBytesOfAnswersAreEscaped) {
  const std::string prefix = hlxtest::uniquePrefix();
  const Outcome r = run(send(prefix, "test.echo \"V=$(printf '\\033[31mred\\007')\""));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nV=\\x1B[31mred\\x07\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
}

}  // namespace
