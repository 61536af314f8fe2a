// The programs users run, driven as a user drives them: hlxpipe-send
// starts hlxpipe-server, requests are answered and printed, the server ends
// after its idle time; bad usage, an unusable prefix, a second server and a
// request that nobody answers fail with a clear message and status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "platform/platform.h"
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
                       " --prefix a/../b test.ping"};
  for (const char* arguments : bad) {
    SCOPED_TRACE(arguments);
    const Outcome r = run(kSend + arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("hlxpipe-send: "), std::string::npos);
  }
  for (const char* arguments :
       {" --idle-ms -5 p", " --idle-ms", " one two", " --max-connections 0 p", " .."}) {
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

TEST(Tools, NoAnswerInTimeFails) {
  const std::string prefix = hlxtest::uniquePrefix();
  // "system.error" is never answered.
  const Outcome r = run(send(prefix, "--timeout 500 system.error"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("hlxpipe-send: no answer to system.error within 500 ms"), std::string::npos);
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

}  // namespace
