// HLXPipeServer within one process: the idle count, the connection limit,
// hasTerminated, a prefix that another server holds, the destructor, copies,
// and the anonymous constructors over real pipes.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "hlxpipe/conduit/HLXPipeInternalConduit.h"
#include "hlxpipe/server/HLXPipeServer.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "server/named_fixture.h"
#include "support/conduit_fixture.h"

namespace {

using hlxtest::LogCapture;

TStr freshPrefix() { return TStr(hlxtest::uniquePrefix().c_str()); }

bool bothOpen(HLXPipeServer& server) {
  return server.conduit() != nullptr && server.internalConduit() != nullptr;
}

TEST(PipeServer, WithoutTimeoutNeverCloses) {
  HLXPipeServer server(freshPrefix(), -1);
  ASSERT_TRUE(bothOpen(server));
  for (int32_t i = 0; i < 200; ++i) server.poll();
  EXPECT_TRUE(bothOpen(server));
  EXPECT_FALSE(server.hasTerminated());
}

TEST(PipeServer, ClosesBothConduitsAtTheThirdIdlePoll) {
  LogCapture log;
  HLXPipeServer server(freshPrefix(), -1);
  EXPECT_TRUE(log.contains("server starting (named,internal)..."));
  EXPECT_EQ(server.internalConduit()->parentConduit(), server.conduit());
  server.setTimeout(3);
  EXPECT_EQ(server.timeout(), 3);
  server.poll();
  server.poll();
  EXPECT_TRUE(bothOpen(server));
  EXPECT_FALSE(server.hasTerminated());
  server.poll();
  EXPECT_EQ(server.conduit(), nullptr);
  EXPECT_EQ(server.internalConduit(), nullptr);
  EXPECT_TRUE(server.hasTerminated());
  EXPECT_TRUE(log.contains("Server closing named pipe conduit..."));
  EXPECT_TRUE(log.contains("Server closing internal conduit..."));
  server.poll();  // further polls only count
  EXPECT_TRUE(server.hasTerminated());
}

// A poll that serves packets is not idle, even when their sender holds no
// connection: a long burst of one-way packets never counts the time down.
TEST(PipeServer, PollsThatServePacketsAreNotIdle) {
  hlxtest::ScopedChildFacility facility;
  HLXPipeServer server(freshPrefix(), -1);
  server.setTimeout(2);
  HLXPipeSession* session = HLXPipeInternalConduit::connect();
  for (int32_t i = 0; i < 10; ++i) {
    HLXPipePacket notice(TStr("child.report"), nullptr, HLXPipe::Asynchronous);
    ASSERT_EQ(session->send(&notice), 0);
    server.poll();
    EXPECT_FALSE(server.wasIdle()) << i;
  }
  EXPECT_TRUE(bothOpen(server));
  session->close(false);
  session->release();
  // The in-process conduit serves one packet a poll: the answers queued
  // behind the notices keep it busy until they are all taken.
  for (int32_t i = 0; i < 100 && !server.wasIdle(); ++i) server.poll();
  EXPECT_TRUE(server.wasIdle());
  EXPECT_TRUE(bothOpen(server));
  server.poll();
  EXPECT_TRUE(server.hasTerminated());
}

// A synchronous send that waits on the in-process conduit counts as an
// active connection: the idle count starts again.
TEST(PipeServer, WaitingInProcessSendRestartsTheCount) {
  hlxtest::ScopedChildFacility facility;
  HLXPipeServer server(freshPrefix(), -1);
  server.setTimeout(3);
  server.poll();  // idle: two left

  std::atomic<bool> waiting{false};
  std::atomic<bool> sent{false};
  std::thread waiter([&] {
    HLXPipeSession* session = HLXPipeInternalConduit::connect();
    session->conduit()->setReplyTimeout(1500);
    // The echo binds the session to its partner, so the goodbye below can
    // end the serving session.
    HLXPipePacket echo(TStr("child.echo"), nullptr, HLXPipe::Synchronous);
    HLXPipePacket reply(HLXPipe::Unspecified);
    (void)session->send(&echo, &reply);
    HLXPipePacket request(TStr("child.quiet"), nullptr, HLXPipe::Synchronous);
    waiting = true;
    (void)session->send(&request, &reply);  // never answered: waits out its time-out
    session->close(true);
    session->release();
    sent = true;
  });
  ASSERT_TRUE(hlxtest::waitUntil(
      [&] { return waiting && server.internalConduit()->activeConnections() == 1; }));
  server.poll();  // active: the count starts again at three
  waiter.join();
  ASSERT_TRUE(sent);
  server.poll();
  server.poll();
  EXPECT_TRUE(bothOpen(server));
  server.poll();
  EXPECT_TRUE(server.hasTerminated());
}

TEST(PipeServer, ClosesAtTheFirstIdlePollOnceTheConnectionLimitIsReached) {
  hlxtest::ScopedChildFacility facility;
  const TStr prefix = freshPrefix();
  HLXPipeServer server(prefix, -1);
  server.setMaxConnections(1);
  server.setTimeout(100000);
  hlxtest::Poller poller(hlxtest::serving(&server));

  HLXPipeNamedConduit* client = HLXPipeNamedConduit::connect(TStr("/nonexistent"), prefix, 1000);
  ASSERT_NE(client, nullptr);
  client->setReplyTimeout(10000);
  HLXPipePacket request(TStr("child.echo"), nullptr, HLXPipe::Synchronous);
  HLXPipePacket answer(HLXPipe::Unspecified);
  EXPECT_EQ(client->send(&request, &answer, 0), 0);
  EXPECT_FALSE(poller.ended());  // a connected client keeps it open
  client->close(true, true, true);
  client->release();
  EXPECT_TRUE(hlxtest::waitUntil([&] { return poller.ended(); }));
  poller.stop();
  EXPECT_TRUE(server.hasTerminated());
}

// No limit, and a limit on a server without external conduit, never
// shorten the count.
TEST(PipeServer, ConnectionLimitNeedsAnExternalConduit) {
  HLXPipeServer server;
  ASSERT_EQ(server.conduit(), nullptr);
  server.setMaxConnections(0);
  server.setTimeout(3);
  server.poll();
  server.poll();
  EXPECT_NE(server.internalConduit(), nullptr);
  server.poll();
  EXPECT_TRUE(server.hasTerminated());
}

TEST(PipeServer, PrefixHeldByAnotherServerLeavesOnlyTheInProcessConduit) {
  const TStr prefix = freshPrefix();
  HLXPipeNamedConduit* first = HLXPipeNamedConduit::server(prefix);
  ASSERT_NE(first, nullptr);
  {
    LogCapture log;
    HLXPipeServer server(prefix, -1);
    EXPECT_TRUE(log.contains("Could not create server mutex: server is already running."));
    EXPECT_EQ(server.conduit(), nullptr);
    ASSERT_NE(server.internalConduit(), nullptr);
    EXPECT_EQ(server.internalConduit()->parentConduit(), nullptr);
    EXPECT_FALSE(server.hasTerminated());
    server.setTimeout(1);
    server.poll();
    EXPECT_TRUE(server.hasTerminated());
  }
  // The first server still owns its mutex and its pipe.
  EXPECT_TRUE(hlxtest::serverRunning(prefix.data()));
  const TStr pipe = HLXPipeNamedConduit::pipeName(prefix, 0);
  EXPECT_TRUE(hlxpipe::platform::waitNamedPipe(pipe.data(), 0));
  first->close(false, true, true);
  first->release();
}

TEST(PipeServer, DestructorAfterShutdownClosesNothing) {
  LogCapture log;
  {
    HLXPipeServer server(freshPrefix(), -1);
    server.setTimeout(1);
    server.poll();
    ASSERT_TRUE(server.hasTerminated());
    log.clear();
  }
  EXPECT_TRUE(log.contains("server shutting down..."));
  EXPECT_FALSE(log.contains("Closing Conduit"));
}

TEST(PipeServer, CopiesHoldReferencesOfTheirOwn) {
  HLXPipeServer server(freshPrefix(), -1);
  HLXPipeConduit* named = server.conduit();
  const int32_t before = named->refCount();
  {
    HLXPipeServer copy(server);
    EXPECT_EQ(copy.conduit(), named);
    EXPECT_EQ(copy.internalConduit(), server.internalConduit());
    EXPECT_EQ(named->refCount(), before + 1);
    HLXPipeServer other;
    other = copy;
    EXPECT_EQ(named->refCount(), before + 2);
    // Self-assignment through a reference, so the compiler sees no
    // self-assign to warn about and the operator's own guard is what runs.
    HLXPipeServer& same = other;
    other = same;
    EXPECT_EQ(named->refCount(), before + 2);
  }
  EXPECT_EQ(server.conduit(), named);
}

// An anonymous server on two pipes answers a client on the other ends.
void expectEcho(HLXPipeAnonymousConduit* client, HLXPipeServer& server) {
  hlxtest::Poller poller(hlxtest::serving(&server));
  client->setReplyTimeout(10000);
  HLXPipePacket request(TStr("child.echo"), nullptr, HLXPipe::Synchronous);
  request.setAttribute("TOKEN", "over pipes");
  HLXPipePacket answer(HLXPipe::Unspecified);
  EXPECT_EQ(client->send(&request, &answer, 0), 0);
  EXPECT_EQ(answer.attributeAsString("TOKEN"), "over pipes");
  poller.stop();
  client->close(false, true, true);
  client->release();
}

TEST(PipeServer, AnonymousServerOnEndpoints) {
  hlxtest::ScopedChildFacility facility;
  TList<HLXPipeIODevice*> toServer = createPipeDevicePair();
  TList<HLXPipeIODevice*> toClient = createPipeDevicePair();
  ASSERT_EQ(toServer.count(), 2);
  ASSERT_EQ(toClient.count(), 2);
  LogCapture log;
  HLXPipeServer server(HLXPipeReadEndpoint(toServer.at(0)), HLXPipeWriteEndpoint(toClient.at(1)),
                       -1);
  EXPECT_TRUE(log.contains("server starting (anonymous, internal)..."));
  EXPECT_EQ(server.internalConduit(), nullptr);
  expectEcho(HLXPipeAnonymousConduit::connect(HLXPipeReadEndpoint(toClient.at(0)),
                                              HLXPipeWriteEndpoint(toServer.at(1)), false),
             server);
}

TEST(PipeServer, AnonymousServerOnHandles) {
  hlxtest::ScopedChildFacility facility;
  void* serverRead = nullptr;
  void* clientWrite = nullptr;
  void* clientRead = nullptr;
  void* serverWrite = nullptr;
  ASSERT_TRUE(createPipeFDPair(serverRead, clientWrite));
  ASSERT_TRUE(createPipeFDPair(clientRead, serverWrite));
  LogCapture log;
  HLXPipeServer server(serverRead, serverWrite);
  EXPECT_TRUE(log.contains("server starting (anonymous)..."));
  expectEcho(HLXPipeAnonymousConduit::connect(HLXPipeReadEndpoint::fromFD(clientRead),
                                              HLXPipeWriteEndpoint::fromFD(clientWrite), false),
             server);
}

}  // namespace
