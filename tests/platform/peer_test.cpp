// Contract tests for what a named pipe tells about its peer: the process at
// the other end as the kernel knows it, whether a client can still be
// heard, and the refusal of clients while every instance is taken.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "diagnostics.h"
#include "platform_child.h"

namespace platform = hlxpipe::platform;
using platform_test::Child;

namespace {

std::string pipeName(const std::string& tag) {
  return "\\\\.\\pipe\\Corvadel\\vork\\peer" + std::to_string(platform::currentProcessId()) + "_" +
         tag + "\\inbound0";
}

// Waits (generously) until the client's server can no longer hear it.
bool becomesClosed(platform::Handle client, uint32_t ms = 3000) {
  const uint64_t until = platform::monotonicMs() + ms;
  while (!platform::pipePeerClosed(client)) {
    if (platform::monotonicMs() > until) return false;
    platform::sleepEx(5, false);
  }
  return true;
}

class PipePeer : public ::testing::Test {
 protected:
  platform_test::DiagnosticCapture diagnostics_;
};

}  // namespace

// The server learns its client's pid from the kernel, whatever the client
// writes; the client learns the server's.
TEST_F(PipePeer, BothEndsKnowEachOtherFromTheKernel) {
  const std::string n = pipeName("ids");
  platform::Handle server = platform::createNamedPipeInbound(n.c_str());
  ASSERT_TRUE(platform::isUsable(server));
  uint32_t pid = 12345;
  EXPECT_FALSE(platform::pipePeerProcessId(server, &pid));  // nobody yet
  EXPECT_EQ(platform::lastError(), platform::kErrorPipeListening);
  EXPECT_EQ(pid, 12345u);

  Child client;
  ASSERT_TRUE(client.start("client-of " + n));
  (void)platform::connectNamedPipe(server);
  EXPECT_EQ(client.readLine(), "connected " + std::to_string(platform::currentProcessId()));
  ASSERT_TRUE(platform::pipePeerProcessId(server, &pid));
  EXPECT_EQ(pid, client.pid);

  // After a disconnect there is no peer any more; a new client is a new one.
  EXPECT_TRUE(platform::disconnectNamedPipe(server));
  EXPECT_FALSE(platform::pipePeerProcessId(server, &pid));
  platform::Handle local = platform::openNamedPipeForWrite(n.c_str());
  (void)platform::connectNamedPipe(server);
  ASSERT_TRUE(platform::pipePeerProcessId(server, &pid));
  EXPECT_EQ(pid, platform::currentProcessId());
  (void)platform::closeHandle(local);
  (void)platform::closeHandle(server);
}

// The handles that have no pipe peer are refused, and a closed handle can
// tell nothing to anybody.
TEST_F(PipePeer, OtherHandlesHaveNoPeer) {
  platform::Handle r = nullptr;
  platform::Handle w = nullptr;
  ASSERT_TRUE(platform::createPipe(&r, &w));
  uint32_t pid = 0;
  for (platform::Handle h : {r, w, platform::invalidHandle(), platform::Handle{nullptr}}) {
    EXPECT_FALSE(platform::pipePeerProcessId(h, &pid));
    EXPECT_EQ(platform::lastError(), platform::kErrorInvalidHandle);
  }
  EXPECT_FALSE(platform::pipePeerClosed(w));  // cannot tell: not a named pipe
  (void)platform::closeHandle(r);
  (void)platform::closeHandle(w);
  EXPECT_TRUE(platform::pipePeerClosed(w));  // not open any more
}

// A client sees its server go, by each way a server can go: disconnecting
// it, closing the instance, and dying.
TEST_F(PipePeer, ClientSeesItsServerGo) {
  const std::string n = pipeName("gone");
  for (int way = 0; way < 2; ++way) {
    platform::Handle server = platform::createNamedPipeInbound(n.c_str());
    platform::Handle client = platform::openNamedPipeForWrite(n.c_str());
    ASSERT_TRUE(platform::isUsable(client));
    (void)platform::connectNamedPipe(server);
    EXPECT_FALSE(platform::pipePeerClosed(client));
    uint32_t n1 = 0;
    EXPECT_TRUE(platform::writeFile(client, "x", 1, &n1));
    EXPECT_FALSE(platform::pipePeerClosed(client));  // unread data is no hang-up
    if (way == 0) {
      (void)platform::disconnectNamedPipe(server);
    } else {
      (void)platform::closeHandle(server);
    }
    EXPECT_TRUE(becomesClosed(client, 1000)) << "way " << way;
    if (way == 0) (void)platform::closeHandle(server);
    (void)platform::closeHandle(client);
  }

  Child owner;
  ASSERT_TRUE(owner.start("serve-pipe " + n));
  ASSERT_EQ(owner.readLine(), "ready");
  platform::Handle client = platform::openNamedPipeForWrite(n.c_str());
  ASSERT_TRUE(platform::isUsable(client));
  uint32_t pid = 0;
  ASSERT_TRUE(platform::pipePeerProcessId(client, &pid));
  EXPECT_EQ(pid, owner.pid);
  EXPECT_FALSE(platform::pipePeerClosed(client));  // waits in the backlog: still heard
  owner.kill();
  EXPECT_TRUE(becomesClosed(client));
  (void)platform::closeHandle(client);
}

// With all 255 instances connected, the listener's wait for a free one
// refuses every client that comes meanwhile at once, and ends when an
// instance is given back. POSIX accepts the client's connection and the
// layer closes it (with a log line); Windows refuses the open itself with
// 231, so the layer never sees the client and logs nothing.
TEST_F(PipePeer, FullServerRefusesUntilAnInstanceIsFree) {
#ifdef _WIN32
  const std::string refusal = "open-failed " + std::to_string(platform::kErrorPipeBusy);
  constexpr int32_t kRefusalsLogged = 0;
#else
  const std::string refusal = "refused write-failed";
  constexpr int32_t kRefusalsLogged = 2;
#endif
  const std::string n = pipeName("full");
  constexpr int kInstances = 255;
  std::vector<platform::Handle> servers;
  std::vector<platform::Handle> clients;
  for (int i = 0; i < kInstances; ++i) {
    servers.push_back(platform::createNamedPipeInbound(n.c_str()));
    ASSERT_TRUE(platform::isUsable(servers.back())) << i;
    clients.push_back(platform::openNamedPipeForWrite(n.c_str()));
    ASSERT_TRUE(platform::isUsable(clients.back())) << i;
    (void)platform::connectNamedPipe(servers.back());
  }
  EXPECT_EQ(platform::createNamedPipeInbound(n.c_str()), platform::invalidHandle());
  EXPECT_EQ(platform::lastError(), platform::kErrorPipeBusy);

  uint64_t start = platform::monotonicMs();
  EXPECT_FALSE(platform::waitForPipeInstance(n.c_str(), 200));
  EXPECT_EQ(platform::lastError(), platform::kWaitTimeout);
  EXPECT_GE(platform::monotonicMs() - start, 190u);

  std::atomic<int32_t> waited{-1};
  std::thread listener([&] { waited = platform::waitForPipeInstance(n.c_str(), 10000) ? 1 : 0; });
  for (int round = 0; round < 2; ++round) {
    Child late;
    start = platform::monotonicMs();
    ASSERT_TRUE(late.start("until-refused " + n));
    EXPECT_EQ(late.readLine(), refusal);
    EXPECT_LT(platform::monotonicMs() - start, 2000u);
  }
  EXPECT_EQ(platform_test::DiagnosticCapture::count("instances are in use"), kRefusalsLogged);
  EXPECT_EQ(waited.load(), -1);  // still waiting
  for (platform::Handle c : clients) EXPECT_FALSE(platform::pipePeerClosed(c));

  start = platform::monotonicMs();
  (void)platform::closeHandle(servers.back());
  servers.pop_back();
  listener.join();
  EXPECT_EQ(waited.load(), 1);
  EXPECT_LT(platform::monotonicMs() - start, 1000u);
  servers.push_back(platform::createNamedPipeInbound(n.c_str()));
  EXPECT_TRUE(platform::isUsable(servers.back()));
  for (platform::Handle h : servers) (void)platform::closeHandle(h);
  for (platform::Handle h : clients) (void)platform::closeHandle(h);
  EXPECT_TRUE(platform::waitForPipeInstance(n.c_str(), 0));  // nothing served: free at once
}
