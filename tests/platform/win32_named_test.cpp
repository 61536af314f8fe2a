// Windows tests of named pipes and the named mutex: the Win32 error codes
// the contract promises, the instance limit that the layer counts, and the
// mutex habits of Win32 (thread ownership, recursion, "exists" reported for
// any handle, abandonment) kept out of the contract.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_testing_named.h"
#include "support/blocking_thread.h"

namespace platform = hlxpipe::platform;

namespace {

std::string pipeName(const std::string& tag) {
  return "\\\\.\\pipe\\Corvadel\\vork\\wtest" + std::to_string(platform::currentProcessId()) +
         "_" + tag + "\\inbound0";
}

std::string mutexName(const std::string& tag) {
  return "Global\\Corvadel_VORK_wtest" + std::to_string(platform::currentProcessId()) + "_" + tag;
}

// The error of a read, or 0 when it succeeded.
uint32_t readError(platform::Handle h) {
  char buffer[16];
  uint32_t got = 0;
  return platform::readFile(h, buffer, sizeof buffer, &got) ? 0 : platform::lastError();
}

// The outcome of taking the mutex: 0 owned, 183 held elsewhere.
uint32_t take(const std::string& name, platform::Handle* h) {
  *h = platform::createMutex(name.c_str(), true);
  EXPECT_NE(*h, nullptr);
  return platform::lastError();
}

}  // namespace

// 536 before a client, 535 for a client that came first, 109 once the
// client has gone or was dropped, 231 for a client that finds no free
// instance, and a client that sees its server go.
TEST(Win32NamedPipe, ContractErrorCodes) {
  const std::string n = pipeName("codes");
  platform::Handle server = platform::createNamedPipeInbound(n.c_str());
  ASSERT_TRUE(platform::isUsable(server));
  EXPECT_EQ(readError(server), platform::kErrorPipeListening);
  uint32_t pid = 0;
  EXPECT_FALSE(platform::pipePeerProcessId(server, &pid));
  EXPECT_EQ(platform::lastError(), platform::kErrorPipeListening);

  platform::Handle client = platform::openNamedPipeForWrite(n.c_str());
  ASSERT_TRUE(platform::isUsable(client));
  EXPECT_FALSE(platform::connectNamedPipe(server));
  EXPECT_EQ(platform::lastError(), platform::kErrorPipeConnected);
  ASSERT_TRUE(platform::pipePeerProcessId(server, &pid));
  EXPECT_EQ(pid, platform::currentProcessId());
  ASSERT_TRUE(platform::pipePeerProcessId(client, &pid));
  EXPECT_EQ(pid, platform::currentProcessId());

  // The only instance is taken: another client is refused at once.
  EXPECT_FALSE(platform::isUsable(platform::openNamedPipeForWrite(n.c_str())));
  EXPECT_EQ(platform::lastError(), platform::kErrorPipeBusy);

  uint32_t written = 0;
  ASSERT_TRUE(platform::writeFile(client, "ping", 4, &written));
  char buffer[8];
  uint32_t got = 0;
  ASSERT_TRUE(platform::readFile(server, buffer, sizeof buffer, &got));
  EXPECT_EQ(std::string(buffer, got), "ping");
  EXPECT_FALSE(platform::pipePeerClosed(client));
  (void)platform::closeHandle(client);
  EXPECT_EQ(readError(server), platform::kErrorBrokenPipe);

  // Dropped by the server: the pending read ends with 109, the client
  // sees its server gone and its writes fail.
  EXPECT_TRUE(platform::disconnectNamedPipe(server));
  hlxtest::BlockingThread connector([&] { EXPECT_TRUE(platform::connectNamedPipe(server)); });
  EXPECT_TRUE(connector.waitUntilBlocked());
  client = platform::openNamedPipeForWrite(n.c_str());
  ASSERT_TRUE(platform::isUsable(client));
  connector.join();
  uint32_t pendingError = 0;
  hlxtest::BlockingThread reader([&] { pendingError = readError(server); });
  EXPECT_TRUE(reader.waitUntilBlocked());
  EXPECT_TRUE(platform::disconnectNamedPipe(server));
  reader.join();
  EXPECT_EQ(pendingError, platform::kErrorBrokenPipe);
  EXPECT_EQ(readError(server), platform::kErrorBrokenPipe);
  EXPECT_TRUE(platform::pipePeerClosed(client));
  EXPECT_FALSE(platform::writeFile(client, "x", 1, &written));
  EXPECT_EQ(platform::lastError(), platform::kErrorBrokenPipe);
  (void)platform::closeHandle(client);
  (void)platform::closeHandle(server);

  EXPECT_FALSE(platform::waitNamedPipe(n.c_str(), 0));
  EXPECT_EQ(platform::lastError(), platform::kErrorFileNotFound);
}

// Win32 takes 255 as "unlimited"; the layer stops at 255 instances, and a
// wait for a free one ends when one is given back.
TEST(Win32NamedPipe, AtMost255InstancesCountedByTheLayer) {
  const std::string n = pipeName("limit");
  std::vector<platform::Handle> instances;
  for (int i = 0; i < 255; ++i) {
    instances.push_back(platform::createNamedPipeInbound(n.c_str()));
    ASSERT_TRUE(platform::isUsable(instances.back())) << i;
  }
  EXPECT_FALSE(platform::isUsable(platform::createNamedPipeInbound(n.c_str())));
  EXPECT_EQ(platform::lastError(), platform::kErrorPipeBusy);
  EXPECT_FALSE(platform::waitForPipeInstance(n.c_str(), 50));
  EXPECT_EQ(platform::lastError(), platform::kWaitTimeout);

  std::atomic<bool> freed{false};
  hlxtest::BlockingThread waiter([&] { freed = platform::waitForPipeInstance(n.c_str(), 5000); });
  EXPECT_TRUE(waiter.waitUntilBlocked());
  (void)platform::closeHandle(instances.back());
  waiter.join();
  EXPECT_TRUE(freed.load());
  instances.pop_back();
  platform::Handle again = platform::createNamedPipeInbound(n.c_str());
  EXPECT_TRUE(platform::isUsable(again));
  (void)platform::closeHandle(again);
  for (platform::Handle h : instances) (void)platform::closeHandle(h);
}

// A closed handle ends a connect and a read that wait on it (6), promptly.
TEST(Win32NamedPipe, CloseEndsOverlappedWaits) {
  const std::string n = pipeName("close");
  platform::Handle waiting = platform::createNamedPipeInbound(n.c_str());
  platform::Handle reading = platform::createNamedPipeInbound(n.c_str());
  ASSERT_TRUE(platform::isUsable(waiting) && platform::isUsable(reading));
  platform::Handle client = platform::openNamedPipeForWrite(n.c_str());
  ASSERT_TRUE(platform::isUsable(client));
  // The client went to one of the two; find which (a read of no bytes
  // returns at once), and let the other wait.
  const bool firstTook = platform::readFile(waiting, nullptr, 0, nullptr);
  if (firstTook) std::swap(waiting, reading);
  uint32_t connectError = 0;
  uint32_t readErr = 0;
  hlxtest::BlockingThread connector([&] {
    if (!platform::connectNamedPipe(waiting)) connectError = platform::lastError();
  });
  hlxtest::BlockingThread reader([&] { readErr = readError(reading); });
  EXPECT_TRUE(connector.waitUntilBlocked());
  EXPECT_TRUE(reader.waitUntilBlocked());
  const uint64_t start = platform::monotonicMs();
  (void)platform::closeHandle(waiting);
  (void)platform::closeHandle(reading);
  connector.join();
  reader.join();
  EXPECT_LT(platform::monotonicMs() - start, 1000u);
  EXPECT_EQ(connectError, platform::kErrorInvalidHandle);
  EXPECT_EQ(readErr, platform::kErrorInvalidHandle);
  (void)platform::closeHandle(client);
}

// Own handles are never taken for another server: a probe's handle open
// does not stop a taker, a second owning handle of the same thread is
// refused although Win32 mutexes are recursive, and an owner closed from
// another thread lets go although Win32 ties ownership to a thread.
TEST(Win32NamedMutex, OwnHandlesAndThreads) {
  const std::string n = mutexName("own");
  platform::Handle probe = platform::createMutex(n.c_str(), false);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(platform::lastError(), platform::kErrorSuccess);
  platform::Handle owner = nullptr;
  ASSERT_EQ(take(n, &owner), platform::kErrorSuccess);
  platform::Handle second = nullptr;
  EXPECT_EQ(take(n, &second), platform::kErrorAlreadyExists);
  (void)platform::closeHandle(second);
  platform::Handle seen = platform::createMutex(n.c_str(), false);
  EXPECT_EQ(platform::lastError(), platform::kErrorAlreadyExists);
  (void)platform::closeHandle(seen);

  std::thread closer([&] { (void)platform::closeHandle(owner); });
  closer.join();
  seen = platform::createMutex(n.c_str(), false);
  EXPECT_EQ(platform::lastError(), platform::kErrorSuccess);
  (void)platform::closeHandle(seen);
  ASSERT_EQ(take(n, &owner), platform::kErrorSuccess);
  (void)platform::closeHandle(owner);
  (void)platform::closeHandle(probe);

  // "\" and "/" past the namespace name the same mutex.
  ASSERT_EQ(take(n + "/sub", &owner), platform::kErrorSuccess);
  EXPECT_EQ(take(n + "\\sub", &second), platform::kErrorAlreadyExists);
  (void)platform::closeHandle(second);
  (void)platform::closeHandle(owner);
}

// A holder that ended without letting go leaves the mutex abandoned: free.
TEST(Win32NamedMutex, AbandonedCountsAsFree) {
  const std::string n = mutexName("abandoned");
  ASSERT_TRUE(platform::testing::abandonMutex(n.c_str()));
  platform::Handle probe = platform::createMutex(n.c_str(), false);
  EXPECT_EQ(platform::lastError(), platform::kErrorSuccess);
  platform::Handle owner = nullptr;
  EXPECT_EQ(take(n, &owner), platform::kErrorSuccess);
  (void)platform::closeHandle(owner);
  (void)platform::closeHandle(probe);
}
