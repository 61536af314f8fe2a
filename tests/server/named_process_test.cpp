// The named-pipe conduit between real processes: a client that starts its
// server, a server that ends after its idle time, a server killed in the
// middle of a request, a client that dies without a goodbye, and many
// client processes at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hlxpipe/server/HLXPipeServer.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "platform/platform.h"
#include "server/named_fixture.h"
#include "support/conduit_fixture.h"

namespace {

namespace platform = hlxpipe::platform;
using hlxtest::ChildFacility;

const std::string& childProgram() {
  static const std::string path = hlxtest::testProgram("named_child");
  return path;
}

HLXPipeNamedConduit* connectStarting(const std::string& prefix) {
  HLXPipeNamedConduit* conduit =
      HLXPipeNamedConduit::connect(TStr(childProgram().c_str()), TStr(prefix.c_str()), 5000);
  if (conduit != nullptr) conduit->setReplyTimeout(30000);
  return conduit;
}

// The PID that the server puts on its echo, or 0 without an answer.
int32_t echoPid(HLXPipeNamedConduit* conduit) {
  HLXPipePacket request(TStr("child.echo"), nullptr, HLXPipe::Synchronous);
  HLXPipePacket answer(HLXPipe::Unspecified);
  if (conduit->send(&request, &answer, 0) != 0) return 0;
  return answer.attributeAsInt("PID");
}

void sayGoodbye(HLXPipeNamedConduit* conduit) {
  conduit->close(true, true, true);
  conduit->release();
}

// The exit code of a child, waiting for it with a generous bound; -1 when it
// did not end.
int32_t exitCodeOf(uint32_t pid, uint32_t boundMs = 20000) {
  int32_t code = -1;
  if (platform::waitForProcess(pid, boundMs, &code) != platform::kErrorSuccess) return -1;
  return code;
}

uint32_t spawnChild(const std::string& argument) {
  uint32_t pid = 0;
  EXPECT_TRUE(platform::spawnProcess(childProgram().c_str(), argument.c_str(), false, nullptr,
                                     nullptr, &pid));
  return pid;
}

TEST(NamedProcesses, ClientStartsTheServerWhichEndsAfterItsIdleTime) {
  const std::string prefix = hlxtest::uniquePrefix();
  HLXPipeNamedConduit* client = connectStarting(prefix);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->handshakeAnswered());
  const int32_t serverPid = client->serverProcess().pid();
  ASSERT_GT(serverPid, 0);
  EXPECT_NE(serverPid, static_cast<int32_t>(platform::currentProcessId()));
  EXPECT_EQ(client->serverProcess().argument(), TStr(prefix.c_str()));
  EXPECT_EQ(echoPid(client), serverPid);

  HLXPipePacket request(TStr("system.listFacilities"), nullptr, HLXPipe::Synchronous);
  HLXPipePacket answer(HLXPipe::Unspecified);
  ASSERT_EQ(client->send(&request, &answer, 0), 0);
  EXPECT_TRUE(answer.attributeAsStringList("FLST").contains(TStr("child")));
  sayGoodbye(client);

  // It outlives the client's goodbye, then ends on its own and is reaped.
  EXPECT_EQ(exitCodeOf(static_cast<uint32_t>(serverPid)), 0);
  EXPECT_FALSE(hlxtest::serverRunning(prefix));
}

TEST(NamedProcesses, ServerKilledMidRequestEndsTheWaitAndTheNextConnectStartsAFreshOne) {
  const std::string prefix = hlxtest::uniquePrefix();
  HLXPipeNamedConduit* client = connectStarting(prefix);
  ASSERT_NE(client, nullptr);
  const int32_t first = client->serverProcess().pid();
  ASSERT_EQ(echoPid(client), first);

  // The server ends while the request waits for its answer: the wait ends
  // as soon as the server's pipe to us ends, long before its time-out.
  HLXPipePacket request(TStr("child.die"), nullptr, HLXPipe::Synchronous);
  HLXPipePacket answer(HLXPipe::Unspecified);
  const uint64_t start = platform::monotonicMs();
  EXPECT_EQ(client->send(&request, &answer, 0), 1);
  EXPECT_LT(platform::monotonicMs() - start, 15000u);
  EXPECT_EQ(exitCodeOf(static_cast<uint32_t>(first)), 3);
  client->close(false, true, true);
  client->release();

  HLXPipeNamedConduit* again = connectStarting(prefix);
  ASSERT_NE(again, nullptr);
  const int32_t second = again->serverProcess().pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(echoPid(again), second);
  sayGoodbye(again);
  EXPECT_EQ(exitCodeOf(static_cast<uint32_t>(second)), 0);
}

// A client that dies without a goodbye: the server ends its session and
// gives up its writer, so it can go idle again, and goes on serving others.
TEST(NamedProcesses, ClientKilledIsDroppedAndOthersAreStillServed) {
  hlxtest::ScopedChildFacility facility;
  const std::string prefix = hlxtest::uniquePrefix();
  HLXPipeNamedConduit* server = HLXPipeNamedConduit::server(TStr(prefix.c_str()));
  ASSERT_NE(server, nullptr);
  hlxtest::Poller poller(hlxtest::polling(server));

  EXPECT_EQ(exitCodeOf(spawnChild("vanish:" + prefix)), 0);
  EXPECT_TRUE(hlxtest::waitUntil([&] { return server->activeConnections() == 0; }));

  const int32_t before = ChildFacility::reportsOk;
  EXPECT_EQ(exitCodeOf(spawnChild("client:20:" + prefix)), 0);
  EXPECT_EQ(ChildFacility::reportsOk, before + 1);
  EXPECT_TRUE(hlxtest::waitUntil([&] { return server->activeConnections() == 0; }));
  poller.stop();
  server->close(false, true, true);
  server->release();
}

// Every answer reaches the client that asked, with many client processes
// sending at once.
TEST(NamedProcesses, FiftyClientProcessesAtOnce) {
  constexpr int32_t kClients = 50;
  constexpr int32_t kRequests = 200;
  hlxtest::ScopedChildFacility facility;
  const std::string prefix = hlxtest::uniquePrefix();
  HLXPipeServer server(TStr(prefix.c_str()), -1);
  ASSERT_NE(server.conduit(), nullptr);
  hlxtest::Poller poller(hlxtest::serving(&server));

  const int32_t before = ChildFacility::reportsOk;
  std::vector<uint32_t> pids;
  const std::string role = "client:" + std::to_string(kRequests) + ":" + prefix;
  for (int32_t i = 0; i < kClients; ++i) pids.push_back(spawnChild(role));
  int32_t succeeded = 0;
  for (uint32_t pid : pids) succeeded += exitCodeOf(pid, 60000) == 0 ? 1 : 0;
  EXPECT_EQ(succeeded, kClients);
  EXPECT_EQ(ChildFacility::reportsOk - before, kClients);
  EXPECT_GE(server.conduit()->totalConnections(), kClients);
  EXPECT_TRUE(hlxtest::waitUntil([&] { return server.conduit()->activeConnections() == 0; }));
}

}  // namespace
