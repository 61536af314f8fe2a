// The programs users run, driven as a user drives them: hlxpipe-send
// starts hlxpipe-server, requests are answered and printed, the server ends
// after its idle time; bad usage, an unusable prefix, a second server and a
// request that nobody answers fail with a clear message and status.
#include <gtest/gtest.h>

#include <string>

#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "platform/platform.h"
#include "server/named_fixture.h"
#include "tools/tools_support.h"

namespace {

using tools_test::kSend;
using tools_test::kServer;
using tools_test::Outcome;
using tools_test::quoted;
using tools_test::run;
using tools_test::send;
using tools_test::ServerProcess;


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
  const Outcome ping = run(send(prefix, "test.ping") + tools_test::kThroughAPipe);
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

  const Outcome echo = run(send(prefix, "test.echo NAME=value " + quoted("SPACED=a b")));
  ASSERT_EQ(echo.status, 0) << echo.err;
  EXPECT_NE(echo.out.find("\nNAME=value\n"), std::string::npos);
  EXPECT_NE(echo.out.find("\nSPACED=a b\n"), std::string::npos);

  EXPECT_TRUE(hlxtest::serverRunning(prefix));
  EXPECT_TRUE(hlxtest::waitUntil([&] { return !hlxtest::serverRunning(prefix); }, 20000));
}

// Started through the search path (no directory in its name), hlxpipe-send
// looks its server up on that path, in this system's notation: a directory
// that does not exist comes first and is passed over.
TEST(Tools, SendStartedThroughTheSearchPathFindsItsServerThere) {
  const std::string prefix = hlxtest::uniquePrefix();
  {
    const tools_test::SearchPathInFront path(std::string(HLXPIPE_TEST_BIN_DIR) + "/no-such-dir" +
                                             tools_test::kPathListSeparator + tools_test::kTools);
    const Outcome ping = run("hlxpipe-send --prefix " + prefix + " test.ping");
    ASSERT_EQ(ping.status, 0) << ping.err;
    EXPECT_NE(ping.out.find("\nREPL=pong\n"), std::string::npos) << ping.out;
  }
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
  ServerProcess first(prefix);
  ASSERT_TRUE(first.running);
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

// The server sleeps between arrivals instead of polling on a timer: a
// client that goes without a goodbye must still wake it at once, so that
// its session ends and the server ends one idle time (5 s) later, not one
// idle time after its next timed look.
TEST(Tools, ServerSleepingUntilAnArrivalSeesAClientGoWithoutAGoodbye) {
  const std::string prefix = hlxtest::uniquePrefix();
  HLXPipeNamedConduit* client =
      HLXPipeNamedConduit::connect(TStr(kServer.c_str()), TStr(prefix.c_str()), 10000);
  ASSERT_NE(client, nullptr);
  const auto pid = static_cast<uint32_t>(client->serverProcess().pid());
  ASSERT_GT(pid, 0u);
  client->setReplyTimeout(10000);
  HLXPipePacket request(TStr("test.ping"), nullptr, HLXPipe::Synchronous);
  HLXPipePacket answer(HLXPipe::Unspecified);
  ASSERT_EQ(client->send(&request, &answer, 0), 0);
  EXPECT_EQ(answer.attributeAsString("REPL"), "pong");
  const uint64_t gone = hlxpipe::platform::monotonicMs();
  client->close(false, true, true);  // no goodbye: the pipes just go
  client->release();
  int32_t code = -1;
  EXPECT_EQ(hlxpipe::platform::waitForProcess(pid, 20000, &code), hlxpipe::platform::kErrorSuccess);
  EXPECT_EQ(code, 0);
  EXPECT_LT(hlxpipe::platform::monotonicMs() - gone, 8500u);
  if (code == -1) (void)hlxpipe::platform::terminateProcess(pid);
}

}  // namespace
