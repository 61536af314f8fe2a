// The programs users run, driven as a user drives them: hlxpipe-send
// starts hlxpipe-server, requests are answered and printed, the server ends
// after its idle time; bad usage, an unusable prefix, a second server and a
// request that nobody answers fail with a clear message and status.
#include <gtest/gtest.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "server/named_fixture.h"

namespace {

const std::string kTools = HLXPIPE_TOOLS_DIR;
const std::string kSend = kTools + "/hlxpipe-send";
const std::string kServer = kTools + "/hlxpipe-server";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a command line (the tests build every argument themselves) with its
// output caught in files; the status is the program's exit status.
Outcome run(const std::string& command) {
  static int counter = 0;
  const std::string base = std::string(HLXPIPE_TEST_BIN_DIR) + "/tools_test_" +
                           std::to_string(hlxpipe::platform::currentProcessId()) + "_" +
                           std::to_string(counter++);
  const int raw = std::system((command + " >" + base + ".out 2>" + base + ".err").c_str());
  Outcome result;
  // The shell reports a normal exit as the status times 256.
  result.status = raw % 256 == 0 ? raw / 256 : -1;
  result.out = slurp(base + ".out");
  result.err = slurp(base + ".err");
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  return result;
}

std::string send(const std::string& prefix, const std::string& request) {
  return kSend + " --prefix " + prefix + " --server " + kServer + " " + request;
}

TEST(Tools, HelpAndBadUsage) {
  for (const std::string& program : {kSend, kServer}) {
    const Outcome help = run(program + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: "), std::string::npos);
  }
  const char* bad[] = {" --bogus",
                       " --timeout",
                       " --timeout soon test.ping",
                       " notAnAddress",
                       " test.echo NOEQUALS",
                       " test.echo =x",
                       " --prefix a/../b test.ping",
                       " --prefix -x test.ping",
                       " --prefix --verbose test.ping"};
  for (const char* arguments : bad) {
    SCOPED_TRACE(arguments);
    const Outcome r = run(kSend + arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("hlxpipe-send: "), std::string::npos);
  }
  for (const char* arguments :
       {" --idle-ms -5 p", " --idle-ms", " one two", " --max-connections 0 p", " ..", " -x",
        " -- -x", " -- --verbose", " -- one two"}) {
    SCOPED_TRACE(arguments);
    const Outcome r = run(kServer + arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("hlxpipe-server: "), std::string::npos);
  }
}

// The demo conversation: the client starts the server, "test.ping" and
// "system.listFacilities" are answered, the server ends after its idle time.
TEST(Tools, SendStartsTheServerAndPrintsAnswersThatReadBackAsPackets) {
  const std::string prefix = hlxtest::uniquePrefix();
  // Through a pipe: the pipe ends with the client, not with the server it
  // started, which runs on.
  const Outcome ping = run(send(prefix, "test.ping") + " | cat");
  ASSERT_EQ(ping.status, 0) << ping.err;
  EXPECT_TRUE(hlxtest::serverRunning(prefix));
  EXPECT_EQ(ping.out.rfind("test.RESP\n", 0), 0u);
  EXPECT_NE(ping.out.find("\nREPL=pong\n"), std::string::npos);
  EXPECT_NE(ping.out.find("\nRCOD=ping\n"), std::string::npos);
  HLXPipePacket* read = HLXPipePacket::packetFromString(TStr(ping.out.c_str()));
  EXPECT_EQ(read->facilityAndCode(), "test.RESP");
  EXPECT_EQ(read->attributeAsString("REPL"), "pong");
  read->release();

  const Outcome list = run(send(prefix, "system.listFacilities"));
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("\nFLST=test\n"), std::string::npos);

  const Outcome echo = run(send(prefix, "test.echo NAME=value 'SPACED=a b'"));
  ASSERT_EQ(echo.status, 0) << echo.err;
  EXPECT_NE(echo.out.find("\nNAME=value\n"), std::string::npos);
  EXPECT_NE(echo.out.find("\nSPACED=a b\n"), std::string::npos);

  EXPECT_TRUE(hlxtest::serverRunning(prefix));
  EXPECT_TRUE(hlxtest::waitUntil([&] { return !hlxtest::serverRunning(prefix); }, 20000));
}

TEST(Tools, FailedCallsAndMissingServersFail) {
  const std::string prefix = hlxtest::uniquePrefix();
  // "system.error" cannot be done: the answer says so, and the status too.
  const Outcome r = run(send(prefix, "--timeout 5000 system.error"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("RSCD=1"), std::string::npos);
  EXPECT_NE(r.err.find("hlxpipe-send: system.error failed: "), std::string::npos);
  const Outcome none = run(kSend + " --prefix " + prefix + "x --server /nonexistent test.ping");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("cannot connect"), std::string::npos);
}

TEST(Tools, SecondServerOnAPrefixFailsAndTheFirstGoesOn) {
  const std::string prefix = hlxtest::uniquePrefix();
  ASSERT_EQ(run(kServer + " --idle-ms 3000 " + prefix + " &").status, 0);
  ASSERT_TRUE(hlxtest::waitUntil([&] { return hlxtest::serverRunning(prefix); }));
  const Outcome second = run(kServer + " " + prefix);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Could not create server mutex: server is already running."),
            std::string::npos);
  const Outcome ping = run(send(prefix, "test.ping"));
  EXPECT_EQ(ping.status, 0);
  EXPECT_NE(ping.out.find("REPL=pong"), std::string::npos);
}

// Without a prefix the server serves a parent on its standard streams, and
// ends when the parent says goodbye.
TEST(Tools, ServerOnStandardStreams) {
  HLXPipeAnonymousConduit* parent = HLXPipeAnonymousConduit::spawn(TStr(kServer.c_str()));
  ASSERT_NE(parent, nullptr);
  parent->setReplyTimeout(10000);
  HLXPipePacket request(TStr("test.echo"), nullptr, HLXPipe::Synchronous);
  request.setAttribute("TOKEN", "stdio");
  HLXPipePacket answer(HLXPipe::Unspecified);
  ASSERT_EQ(parent->send(&request, &answer, 0), 0);
  EXPECT_EQ(answer.attributeAsString("TOKEN"), "stdio");
  const auto pid = static_cast<uint32_t>(parent->childProcess()->pid());
  parent->close(true, true, true);
  int32_t code = -1;
  EXPECT_EQ(hlxpipe::platform::waitForProcess(pid, 10000, &code), hlxpipe::platform::kErrorSuccess);
  EXPECT_EQ(code, 0);
  parent->release();
}

// A server started by the test itself, on a prefix; killed at the end if
// it still runs.
struct ServerProcess {
  explicit ServerProcess(const std::string& prefix) {
    started = hlxpipe::platform::spawnProcess(kServer.c_str(), prefix.c_str(), false, nullptr,
                                              nullptr, &pid);
    running = started && hlxtest::waitUntil([&] { return hlxtest::serverRunning(prefix); });
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (hlxpipe::platform::waitForProcess(pid, 0, nullptr) == hlxpipe::platform::kWaitTimeout) {
      signal("KILL");
      hlxpipe::platform::waitForProcess(pid, 10000, nullptr);
    }
  }
  void signal(const char* name) const {
    EXPECT_EQ(std::system(("kill -" + std::string(name) + " " + std::to_string(pid)).c_str()), 0);
  }
  int32_t exitCode() const {
    int32_t code = -1;
    EXPECT_EQ(hlxpipe::platform::waitForProcess(pid, 10000, &code), hlxpipe::platform::kErrorSuccess);
    return code;
  }
  bool started = false;
  bool running = false;
  uint32_t pid = 0;
};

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
  server.signal("STOP");
  const uint64_t start = hlxpipe::platform::monotonicMs();
  const Outcome r = run(send(prefix, "--timeout 2000 test.ping"));
  const uint64_t took = hlxpipe::platform::monotonicMs() - start;
  server.signal("CONT");
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(took, 2200u);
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
    server.signal(signalName);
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
    killed.signal("KILL");
    killed.exitCode();
  }
  // A client killed while its own pipe existed (its pipe is named after its pid).
  {
    const std::string clientPipe = "\\\\.\\pipe\\Corvadel\\vork\\" + prefix + "\\inbound99999";
    uint32_t pid = 0;
    const std::string argument = "serve-pipe " + clientPipe;
    hlxpipe::platform::Handle in = nullptr;
    hlxpipe::platform::Handle out = nullptr;
    ASSERT_TRUE(hlxpipe::platform::spawnProcess(
        (std::string(HLXPIPE_TEST_BIN_DIR) + "/platform_child").c_str(), argument.c_str(), true,
        &in, &out, &pid));
    char ready[6];
    uint32_t got = 0;
    EXPECT_TRUE(hlxpipe::platform::readFile(out, ready, sizeof ready, &got));
    hlxpipe::platform::terminateProcess(pid);
    hlxpipe::platform::waitForProcess(pid, 10000, nullptr);
    hlxpipe::platform::closeHandle(in);
    hlxpipe::platform::closeHandle(out);
  }
  EXPECT_TRUE(std::filesystem::exists(pipeDirectory(prefix) / "inbound99999"));
  EXPECT_TRUE(std::filesystem::exists(pipeDirectory(prefix) / "inbound99999.lock"));
  EXPECT_TRUE(std::filesystem::exists(mutexFile(prefix)));
  // Left long ago: a lock file just made may belong to a process that has
  // not locked it yet, and is left alone.
  std::filesystem::last_write_time(pipeDirectory(prefix) / "inbound99999.lock",
                                   std::filesystem::file_time_type::clock::now() -
                                       std::chrono::minutes(5));

  ServerProcess next(prefix);
  ASSERT_TRUE(next.running);
  // The server takes its pipe's name just after its mutex.
  EXPECT_TRUE(hlxtest::waitUntil([&] {
    return !std::filesystem::exists(pipeDirectory(prefix) / "inbound99999") &&
           !std::filesystem::exists(pipeDirectory(prefix) / "inbound99999.lock");
  }));
  ASSERT_EQ(run(send(prefix, "test.ping")).status, 0);
  next.signal("TERM");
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
