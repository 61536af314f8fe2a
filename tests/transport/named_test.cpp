// The named-pipe conduit within one process: names, refused prefixes, the
// handshake, the alternative client id, a second server, and the end of a
// listening server. A server and its clients in one process use different
// pipes, so they talk over real sockets as separate processes would.
#include <gtest/gtest.h>

#include <string>

#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "platform/platform.h"
#include "server/named_fixture.h"
#include "support/conduit_fixture.h"

namespace {

using hlxtest::LogCapture;
using hlxtest::Poller;
namespace platform = hlxpipe::platform;

int32_t ownPid() { return static_cast<int32_t>(platform::currentProcessId()); }

// Ends a conduit the way its owner does: close, then release.
void finish(HLXPipeConduit* conduit, bool tell = false) {
  conduit->close(tell, true, true);
  conduit->release();
}

// A server on a fresh prefix, polled on a thread, with the facility "child".
class NamedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = hlxtest::uniquePrefix();
    server_ = HLXPipeNamedConduit::server(TStr(prefix_.c_str()));
    ASSERT_NE(server_, nullptr);
    poller_ = std::make_unique<Poller>(hlxtest::polling(server_));
  }
  void TearDown() override {
    poller_.reset();
    if (server_ != nullptr) finish(server_);
  }
  HLXPipeNamedConduit* connect() {
    HLXPipeNamedConduit* client =
        HLXPipeNamedConduit::connect(TStr("/nonexistent/server"), TStr(prefix_.c_str()), 1000);
    if (client != nullptr) client->setReplyTimeout(10000);
    return client;
  }

  hlxtest::ScopedChildFacility facility_;
  std::string prefix_;
  HLXPipeNamedConduit* server_ = nullptr;
  std::unique_ptr<Poller> poller_;
};

TEST(NamedConduitNames, PipesMutexAndDefaultPrefix) {
  EXPECT_EQ(HLXPipeNamedConduit::pipeName("abc", 0), "\\\\.\\pipe\\Corvadel\\vork\\abc\\inbound0");
  EXPECT_EQ(HLXPipeNamedConduit::pipeName("abc", 42),
            "\\\\.\\pipe\\Corvadel\\vork\\abc\\inbound42");
  EXPECT_EQ(HLXPipeNamedConduit::pipeName("a/b", 7), "\\\\.\\pipe\\Corvadel\\vork\\a\\b\\inbound7");
  EXPECT_EQ(HLXPipeNamedConduit::mutexName("abc"), "Global\\Corvadel_VORK_abc");
  const TStr pid = TStr::number(ownPid());
  EXPECT_EQ(HLXPipeNamedConduit::defaultPipePrefix("/opt/bin/tool.exe"), TStr("tool.exe") + pid);
  EXPECT_EQ(HLXPipeNamedConduit::defaultPipePrefix("tool%3"), TStr("tool%3") + pid);
}

// Prefixes that would leave the library's own place, or that no system can
// name, are refused with a log line that names them; nothing is created and
// no server program is started for them.
TEST(NamedConduitNames, HostilePrefixesAreRefused) {
  const std::string tooLong(300, 'x');
  const char* prefixes[] = {"..",   "a/../b", "../../etc", "a/./b", ".",
                            "a//b", "/a",     "a\\..\\b",  "a b",   tooLong.c_str()};
  for (const char* prefix : prefixes) {
    SCOPED_TRACE(prefix);
    LogCapture log;
    EXPECT_EQ(HLXPipeNamedConduit::server(TStr(prefix)), nullptr);
    EXPECT_TRUE(log.contains("Could not create server pipe."));
    EXPECT_EQ(HLXPipeNamedConduit::connect(TStr("/nonexistent/server"), TStr(prefix), 100),
              nullptr);
    EXPECT_EQ(log.count("refused"), 4);  // the system's line and ours, for each call
    EXPECT_FALSE(log.contains("Could not execute server process"));
    EXPECT_FALSE(hlxtest::serverRunning(prefix));
  }
}

// A client starts the server program with the prefix as its argument: a
// prefix that looks like an option would become one.
TEST(NamedConduitNames, PrefixesThatLookLikeOptionsAreRefused) {
  for (const char* prefix : {"-x", "--verbose", "-"}) {
    SCOPED_TRACE(prefix);
    LogCapture log;
    EXPECT_EQ(HLXPipeNamedConduit::server(TStr(prefix)), nullptr);
    EXPECT_EQ(HLXPipeNamedConduit::connect(TStr("/nonexistent/server"), TStr(prefix), 100),
              nullptr);
    EXPECT_EQ(log.count("must not start with \"-\""), 2);
    EXPECT_FALSE(log.contains("Could not execute server process"));
  }
}

TEST(NamedConduitClient, NoServerAndNoProgramFailsCleanly) {
  LogCapture log;
  const std::string prefix = hlxtest::uniquePrefix();
  EXPECT_EQ(HLXPipeNamedConduit::connect(TStr("/nonexistent/server"), TStr(prefix.c_str()), 100),
            nullptr);
  EXPECT_TRUE(log.contains("Could not execute server process"));
  EXPECT_FALSE(hlxtest::serverRunning(prefix));
}

TEST_F(NamedServer, HandshakeBindsClientToItsOwnServerSession) {
  LogCapture log;
  HLXPipeNamedConduit* client = connect();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->handshakeAnswered());
  EXPECT_EQ(log.count("Packet Marshalled:65536;system.cndCnct;"), 1);
  const std::vector<std::string> answers = log.matching("Packet Unmarshalling:65536;system.RESP;");
  ASSERT_FALSE(answers.empty());
  EXPECT_NE(answers.front().find("SSID"), std::string::npos);
  EXPECT_TRUE(log.contains("Attempting to connect to the server on \\\\.\\pipe\\Corvadel\\vork\\"));

  // A request with no session id goes out on the client's default session,
  // whose partner is the server session bound to this process's pipe.
  HLXPipePacket request(TStr("child.echo"), nullptr, HLXPipe::Synchronous);
  HLXPipePacket answer(HLXPipe::Unspecified);
  ASSERT_EQ(client->send(&request, &answer, 0), 0);
  EXPECT_EQ(request.attributeAsInt("CPID"), ownPid());
  EXPECT_GE(request.sessionId(), 10);
  const int32_t serverSessionId = request.partnerSessionId();
  HLXPipeSession* bound = server_->findSession(serverSessionId);
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->writerIndex(), ownPid());
  EXPECT_EQ(bound->partnerPID(), ownPid());
  EXPECT_EQ(bound->partnerId(), request.sessionId());
  EXPECT_EQ(answer.sessionId(), request.sessionId());
  EXPECT_EQ(answer.attributeAsString("RCOD"), "echo");

  HLXPipeReadEndpoint reader;
  EXPECT_TRUE(client->readerForKey(ownPid(), reader));
  HLXPipeWriteEndpoint writer;
  EXPECT_TRUE(client->writerForKey(0, writer));

  // The goodbye ends the server session and gives up its writer.
  finish(client, true);
  EXPECT_TRUE(hlxtest::waitUntil([&] { return server_->activeConnections() == 0; }));
}

TEST_F(NamedServer, AlternativeClientIdNamesThePipeAndEveryPacket) {
  ASSERT_TRUE(HLXPipeNamedConduit::setAltClientPID(77));
  HLXPipeNamedConduit* client = connect();
  ASSERT_NE(client, nullptr);
  HLXPipeReadEndpoint reader;
  EXPECT_TRUE(client->readerForKey(77, reader));
  EXPECT_FALSE(client->readerForKey(ownPid(), reader));
  HLXPipeWriteEndpoint writer;
  EXPECT_TRUE(server_->writerForKey(77, writer));

  HLXPipePacket request(TStr("child.echo"), nullptr, HLXPipe::Synchronous);
  HLXPipePacket answer(HLXPipe::Unspecified);
  ASSERT_EQ(client->send(&request, &answer, 0), 0);
  EXPECT_EQ(request.attributeAsInt("CPID"), 77);
  EXPECT_TRUE(HLXPipeNamedConduit::setAltClientPID(0));
  EXPECT_EQ(HLXPipeNamedConduit::clientPID(), ownPid());
  finish(client, true);
}

TEST_F(NamedServer, SecondServerOnThePrefixFailsAndLeavesTheFirstServing) {
  LogCapture log;
  EXPECT_EQ(HLXPipeNamedConduit::server(TStr(prefix_.c_str())), nullptr);
  EXPECT_TRUE(log.contains("Could not create server mutex: server is already running."));

  HLXPipeNamedConduit* client = connect();
  ASSERT_NE(client, nullptr);
  HLXPipePacket request(TStr("child.echo"), nullptr, HLXPipe::Synchronous);
  request.setAttribute("TOKEN", "still here");
  HLXPipePacket answer(HLXPipe::Unspecified);
  ASSERT_EQ(client->send(&request, &answer, 0), 0);
  EXPECT_EQ(answer.attributeAsString("TOKEN"), "still here");
  finish(client, true);
}

TEST_F(NamedServer, ManyClientsOfOneProcessEachGetTheirOwnAnswers) {
  // Several conduits of one process need ids of their own.
  HLXPipeNamedConduit* clients[3] = {};
  for (int32_t i = 0; i < 3; ++i) {
    HLXPipeNamedConduit::setAltClientPID(1000 + i);
    clients[i] = connect();
    ASSERT_NE(clients[i], nullptr);
  }
  HLXPipeNamedConduit::setAltClientPID(0);
  for (int32_t round = 0; round < 20; ++round) {
    for (int32_t i = 0; i < 3; ++i) {
      HLXPipePacket request(TStr("child.echo"), nullptr, HLXPipe::Synchronous);
      const std::string token = std::to_string(i) + "/" + std::to_string(round);
      request.setAttribute("TOKEN", token.c_str());
      HLXPipePacket answer(HLXPipe::Unspecified);
      ASSERT_EQ(clients[i]->send(&request, &answer, 0), 0);
      EXPECT_EQ(answer.attributeAsString("TOKEN"), token.c_str());
    }
  }
  EXPECT_EQ(server_->activeConnections(), 3);
  for (HLXPipeNamedConduit* client : clients) finish(client, true);
  EXPECT_TRUE(hlxtest::waitUntil([&] { return server_->activeConnections() == 0; }));
}

// The server answers every conduit of a process on the one pipe of its id,
// so a second connect to the prefix under the same id fails at once with
// its reason and leaves the first conduit serving; once that one is closed
// (or under an id of its own) a connect succeeds again.
TEST_F(NamedServer, SecondConnectUnderTheSameIdFailsAtOnceAndTheFirstGoesOn) {
  HLXPipeNamedConduit* first = connect();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->handshakeAnswered());
  const auto echoes = [](HLXPipeNamedConduit* client, const char* token) {
    HLXPipePacket request(TStr("child.echo"), nullptr, HLXPipe::Synchronous);
    request.setAttribute("TOKEN", token);
    HLXPipePacket answer(HLXPipe::Unspecified);
    return client->send(&request, &answer, 0) == 0 && answer.attributeAsString("TOKEN") == token;
  };

  {
    LogCapture log;
    const uint64_t start = platform::monotonicMs();
    HLXPipeNamedConduit* second =
        HLXPipeNamedConduit::connect(TStr("/nonexistent/server"), TStr(prefix_.c_str()), 5000);
    const uint64_t elapsed = platform::monotonicMs() - start;
    EXPECT_EQ(second, nullptr);
    if (second != nullptr) finish(second, true);
    EXPECT_LT(elapsed, 2500u);  // not the time-out: normally well under a millisecond
    TStr reason;
    EXPECT_EQ(HLXPipeNamedConduit::lastConnectFailure(&reason),
              HLXPipeNamedConduit::kConnectAlreadyConnected);
    EXPECT_NE(reason.view().find("already connected"), std::string_view::npos) << reason.data();
    EXPECT_EQ(log.count("already connected to the server of"), 1);
    EXPECT_EQ(log.count("Packet Marshalled:65536;system.cndCnct;"), 0);
  }
  EXPECT_TRUE(echoes(first, "first, after the refused one"));

  // Under an id of its own a second connection lives beside the first.
  ASSERT_TRUE(HLXPipeNamedConduit::setAltClientPID(ownPid() + 100000));
  HLXPipeNamedConduit* beside = connect();
  ASSERT_TRUE(HLXPipeNamedConduit::setAltClientPID(0));
  ASSERT_NE(beside, nullptr);
  EXPECT_TRUE(beside->handshakeAnswered());
  EXPECT_TRUE(echoes(beside, "beside"));
  EXPECT_TRUE(echoes(first, "first, beside the other"));
  finish(beside, true);
  EXPECT_TRUE(echoes(first, "first, after the other closed"));

  // Closed (and still held), the first gives its place to a new connection.
  first->close(true, true, true);
  HLXPipeNamedConduit* again = connect();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->handshakeAnswered());
  EXPECT_TRUE(echoes(again, "again"));
  first->release();
  EXPECT_TRUE(echoes(again, "again, the first released"));
  finish(again, true);
}

// A connect that fails gives up its claim on the prefix: the next one is
// not refused as a second connection.
TEST(NamedConduitClient, AFailedConnectLeavesNoClaimBehind) {
  const std::string prefix = hlxtest::uniquePrefix();
  EXPECT_EQ(HLXPipeNamedConduit::connect(TStr("/nonexistent/server"), TStr(prefix.c_str()), 100),
            nullptr);
  EXPECT_EQ(HLXPipeNamedConduit::connect(TStr("/nonexistent/server"), TStr(prefix.c_str()), 100),
            nullptr);
  EXPECT_EQ(HLXPipeNamedConduit::lastConnectFailure(nullptr),
            HLXPipeNamedConduit::kConnectCannotStart);
}

// The listener waits for a client in its own thread; the destructor wakes
// it instead of ending it by force and returns promptly, leaving neither
// the pipe nor the mutex behind.
TEST(NamedConduitServer, DestroyingAListeningServerReturnsPromptly) {
  const std::string prefix = hlxtest::uniquePrefix();
  HLXPipeNamedConduit* server = HLXPipeNamedConduit::server(TStr(prefix.c_str()));
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(hlxtest::waitUntil(
      [&] { return server->listenerState() == HLXPipeNamedConduit::kListening; }));
  EXPECT_TRUE(hlxtest::serverRunning(prefix));
  server->close(false, true, true);
  // Asked to stop; a listener that had not begun to wait has ended already.
  EXPECT_NE(server->listenerState(), HLXPipeNamedConduit::kListening);

  const uint64_t start = platform::monotonicMs();
  server->release();
  EXPECT_LT(platform::monotonicMs() - start, 5000u);  // bounds a hang; normally a few ms
  EXPECT_FALSE(hlxtest::serverRunning(prefix));
  const TStr pipe = HLXPipeNamedConduit::pipeName(TStr(prefix.c_str()), 0);
  EXPECT_FALSE(platform::waitNamedPipe(pipe.data(), 0));
  EXPECT_EQ(platform::lastError(), platform::kErrorFileNotFound);
}

}  // namespace
