// Contract tests for named pipes: instances, connecting, one-way data,
// disconnecting, waking and the name rules. What the POSIX backend's files
// show (stale sockets, the per-user directory, peers of another user) is in
// posix_named_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "named_pipe_fixture.h"
#include "platform/platform.h"
#include "support/blocking_thread.h"

namespace platform = hlxpipe::platform;
using platform_test::NamedPipe;

// One server instance serves two clients in turn: connect, read until the client has gone,
// disconnect, connect again. The second round shows that a disconnect makes the instance fit for
// the next client.
TEST_F(NamedPipe, ConnectReadDisconnectReconnect) {
  const std::string n = name("basic");
  platform::Handle server = platform::createNamedPipeInbound(n.c_str());
  ASSERT_TRUE(platform::isUsable(server));
  char c;
  uint32_t got = 0;
  const uint64_t start = platform::monotonicMs();
  EXPECT_FALSE(platform::readFile(server, &c, 1, &got));  // nobody connected: at once
  EXPECT_EQ(platform::lastError(), platform::kErrorPipeListening);
  EXPECT_LT(platform::monotonicMs() - start, 500u);
  // An existing instance is enough for this wait to succeed; nobody has to be inside
  // connectNamedPipe.
  EXPECT_TRUE(platform::waitNamedPipe(n.c_str(), 1000));

  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> connected{false};
    // connectNamedPipe returns true for a client that arrives while it waits. One that came
    // earlier gives false with kErrorPipeConnected, and the check of connected below would fail.
    hlxtest::BlockingThread listener([&] { connected = platform::connectNamedPipe(server); });
    EXPECT_TRUE(listener.waitUntilBlocked());  // it waits, so this is no early client
    platform::Handle client = platform::openNamedPipeForWrite(n.c_str());
    ASSERT_TRUE(platform::isUsable(client));
    listener.join();
    EXPECT_TRUE(connected.load());
    ASSERT_TRUE(writeText(client, "hello"));
    EXPECT_EQ(readSome(server), "hello");
    // One way only.
    EXPECT_FALSE(platform::readFile(client, &c, 1, &got));
    EXPECT_EQ(platform::lastError(), platform::kErrorAccessDenied);
    EXPECT_FALSE(writeText(server, "x"));
    EXPECT_EQ(platform::lastError(), platform::kErrorAccessDenied);
    (void)platform::closeHandle(client);
    EXPECT_EQ(readSome(server), "error 109");  // the client has gone
    EXPECT_TRUE(platform::disconnectNamedPipe(server));
    // A disconnected instance reports a broken pipe, not the kErrorPipeListening that a fresh one
    // gave above.
    EXPECT_EQ(readSome(server), "error 109");  // dropped until connected again
  }
  // The read end of an anonymous pipe is a valid, readable handle, so the refusal below is about
  // its kind and not about a bad value.
  platform::Handle r = nullptr;
  platform::Handle w = nullptr;
  ASSERT_TRUE(platform::createPipe(&r, &w));
  EXPECT_FALSE(platform::disconnectNamedPipe(r));  // not a server instance
  (void)platform::closeHandle(r);
  (void)platform::closeHandle(w);
  (void)platform::closeHandle(server);
  // The name lives as long as its instances. With the last one closed the wait fails for a missing
  // name instead of using its time-out.
  EXPECT_FALSE(platform::waitNamedPipe(n.c_str(), 1000));  // the last instance took the name
  EXPECT_EQ(platform::lastError(), platform::kErrorFileNotFound);
}

namespace {

// The byte at offset i of a client's stream: no run repeats within a
// block, so a block served twice, skipped or out of place is seen.
char streamByte(uint32_t i, char seed) { return static_cast<char>(seed + static_cast<char>((i * 7u + i / 65521u) % 251u)); }

// Connects a new client to server and returns it (null on failure).
platform::Handle connectClient(platform::Handle server, const std::string& n) {
  std::atomic<bool> connected{false};
  hlxtest::BlockingThread listener([&] { connected = platform::connectNamedPipe(server); });
  if (!listener.waitUntilBlocked()) return nullptr;
  platform::Handle client = platform::openNamedPipeForWrite(n.c_str());
  listener.join();
  return connected.load() && platform::isUsable(client) ? client : nullptr;
}

}  // namespace

// A long stream read in blocks of every size arrives whole and in order;
// bytes of a client that was dropped mid-stream never reach the next one.
TEST_F(NamedPipe, LongStreamInOrderAndNothingOfADroppedClient) {
  const std::string n = name("stream");
  platform::Handle server = platform::createNamedPipeInbound(n.c_str());
  ASSERT_TRUE(platform::isUsable(server));
  platform::Handle first = connectClient(server, n);
  ASSERT_NE(first, nullptr);
  constexpr uint32_t kStream = 3 * 1024 * 1024;
  std::string out(kStream, '\0');
  for (uint32_t i = 0; i < kStream; ++i) out[i] = streamByte(i, 'a');
  std::thread writer([&] {
    uint32_t n2 = 0;
    (void)platform::writeFile(first, out.data(), kStream, &n2);  // ends when closed below
  });
  std::vector<char> block(2 * 1024 * 1024);
  uint32_t at = 0;
  const uint32_t sizes[] = {65536, 65536, 1, 100000, 65536, 7, 65536, 65536};
  for (int32_t round = 0; round < 3; ++round) {
    for (const uint32_t size : sizes) {
      uint32_t got = 0;
      ASSERT_TRUE(platform::readFile(server, block.data(), size, &got)) << platform::lastError();
      ASSERT_GT(got, 0u);
      for (uint32_t k = 0; k < got; ++k) ASSERT_EQ(block[k], streamByte(at + k, 'a')) << "offset " << at + k;
      at += got;
    }
  }
  (void)platform::closeHandle(first);
  writer.join();
  EXPECT_TRUE(platform::disconnectNamedPipe(server));
  EXPECT_EQ(readSome(server), "error 109");
  platform::Handle second = connectClient(server, n);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(writeText(second, "second client"));
  EXPECT_EQ(readSome(server), "second client");
  (void)platform::closeHandle(second);
  (void)platform::closeHandle(server);
}

TEST_F(NamedPipe, EarlyClientsAndListeningInstances) {
  const std::string n = name("early");
  platform::Handle first = platform::createNamedPipeInbound(n.c_str());
  platform::Handle second = platform::createNamedPipeInbound(n.c_str());
  ASSERT_TRUE(platform::isUsable(first));
  ASSERT_TRUE(platform::isUsable(second));
  EXPECT_NE(first, second);

  // A client that came before connectNamedPipe: 535, connected all the same.
  platform::Handle c1 = platform::openNamedPipeForWrite(n.c_str());
  ASSERT_TRUE(platform::isUsable(c1));
  // Written before any instance has asked for the client; the bytes are kept and read below once
  // one has it.
  ASSERT_TRUE(writeText(c1, "one"));
  // The instance created last asks first and gets the waiting client. The result is false although
  // the connection stands, so a caller has to treat kErrorPipeConnected as success.
  EXPECT_FALSE(platform::connectNamedPipe(second));
  EXPECT_EQ(platform::lastError(), platform::kErrorPipeConnected);
  EXPECT_EQ(readSome(second), "one");
  EXPECT_FALSE(platform::connectNamedPipe(second));  // already connected
  EXPECT_EQ(platform::lastError(), platform::kErrorPipeConnected);

  // An instance that is only read from takes the next client itself.
  platform::Handle c2 = platform::openNamedPipeForWrite(n.c_str());
  ASSERT_TRUE(platform::isUsable(c2));
  ASSERT_TRUE(writeText(c2, "two"));
  // connectNamedPipe is never called on this instance. A read may still report kErrorPipeListening
  // before the client is taken up, hence the helper that tries up to 500 times, 10 ms apart.
  EXPECT_EQ(readRetrying(first), "two");
  for (platform::Handle h : {c1, c2, first, second}) (void)platform::closeHandle(h);
}

// A wait on one instance ends with a client that came after the wait
// began, wherever the system put it: with further instances listening
// (which nobody waits on), the one waited on takes the client, its data
// and its peer, round after round.
TEST_F(NamedPipe, AWaitTakesAClientThatCameToAnIdleSibling) {
  const std::string n = name("sibling");
  std::vector<platform::Handle> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(platform::createNamedPipeInbound(n.c_str()));
    ASSERT_TRUE(platform::isUsable(idle.back()));
  }
  for (int round = 0; round < 6; ++round) {
    platform::Handle waited = platform::createNamedPipeInbound(n.c_str());
    ASSERT_TRUE(platform::isUsable(waited));
    std::atomic<bool> connected{false};
    hlxtest::BlockingThread listener([&] { connected = platform::connectNamedPipe(waited); });
    ASSERT_TRUE(listener.waitUntilBlocked());
    platform::Handle client = platform::openNamedPipeForWrite(n.c_str());
    ASSERT_TRUE(platform::isUsable(client)) << round;
    listener.join();
    EXPECT_TRUE(connected.load()) << round;
    uint32_t pid = 0;
    EXPECT_TRUE(platform::pipePeerProcessId(waited, &pid)) << round;
    EXPECT_EQ(pid, platform::currentProcessId());
    uint32_t written = 0;
    ASSERT_TRUE(platform::writeFile(client, "hi", 2, &written));
    EXPECT_EQ(readSome(waited), "hi") << round;
    for (platform::Handle h : idle) {
      EXPECT_FALSE(platform::pipePeerProcessId(h, &pid)) << round;  // still without a client
    }
    (void)platform::closeHandle(client);
    (void)platform::closeHandle(waited);
  }
  for (platform::Handle h : idle) (void)platform::closeHandle(h);
}

TEST_F(NamedPipe, CloseAndDisconnectWakeWaiters) {
  const std::string n = name("wake");
  platform::Handle waiting = platform::createNamedPipeInbound(n.c_str());
  ASSERT_TRUE(platform::isUsable(waiting));
  std::atomic<uint32_t> connectError{0};
  hlxtest::BlockingThread listener([&] {
    if (!platform::connectNamedPipe(waiting)) connectError = platform::lastError();
  });
  // The close has to meet a call that is already waiting; a close before the call would test only
  // the refusal of a stale handle.
  EXPECT_TRUE(listener.waitUntilBlocked());
  uint64_t start = platform::monotonicMs();
  (void)platform::closeHandle(waiting);
  listener.join();
  EXPECT_LT(platform::monotonicMs() - start, 1000u);
  EXPECT_EQ(connectError.load(), platform::kErrorInvalidHandle);

  // The only instance was closed above, so this also shows that the name can be created anew.
  platform::Handle server = platform::createNamedPipeInbound(n.c_str());
  platform::Handle dropped = nullptr;
  // The order matters: a disconnect leaves the server handle usable for the second step, while the
  // close ends it.
  for (int step = 0; step < 2; ++step) {  // first a disconnect, then a close
    platform::Handle client = platform::openNamedPipeForWrite(n.c_str());
    ASSERT_TRUE(platform::isUsable(client));
    (void)platform::connectNamedPipe(server);
    std::string result;
    // The client has written nothing, so the read blocks until the disconnect or the close wakes
    // it.
    hlxtest::BlockingThread reader([&] { result = readSome(server); });
    EXPECT_TRUE(reader.waitUntilBlocked());
    start = platform::monotonicMs();
    if (step == 0) {
      EXPECT_TRUE(platform::disconnectNamedPipe(server));
      // The client's handle stays open past the loop, for the late writes at the end.
      dropped = client;
    } else {
      (void)platform::closeHandle(server);
      (void)platform::closeHandle(client);
    }
    reader.join();
    EXPECT_LT(platform::monotonicMs() - start, 1000u);
    // The two errors let a reader thread tell its cases apart: 109 means that the client was
    // dropped and the instance lives on, 6 that the handle itself is closed.
    EXPECT_EQ(result, step == 0 ? "error 109" : "error 6");
  }
  platform::Handle client = dropped;
  // The dropped client's writes fail without killing the process.
  bool failed = false;
  // The first late write need not fail yet, so up to 100 are tried. The loop stops at the first
  // failure, which keeps lastError that of the failed write.
  for (int i = 0; i < 100 && !failed; ++i) failed = !writeText(client, "late");
  EXPECT_TRUE(failed);
  EXPECT_EQ(platform::lastError(), platform::kErrorBrokenPipe);
  (void)platform::closeHandle(client);
}

TEST_F(NamedPipe, NoServer) {
  const std::string n = name("none");
  const uint64_t start = platform::monotonicMs();
  // The time-out is five times the limit checked below, so a call that waited for a server to
  // appear would be noticed.
  EXPECT_FALSE(platform::waitNamedPipe(n.c_str(), 5000));
  EXPECT_EQ(platform::lastError(), platform::kErrorFileNotFound);
  EXPECT_LT(platform::monotonicMs() - start, 1000u);  // at once, not after the time-out
  EXPECT_EQ(platform::openNamedPipeForWrite(n.c_str()), platform::invalidHandle());
  EXPECT_EQ(platform::lastError(), platform::kErrorFileNotFound);
}

TEST_F(NamedPipe, HostileNamesAreRefused) {
  const std::string pipe = "\\\\.\\pipe\\";
  // Longer than a name may be: a socket path on POSIX, 256 characters on
  // Windows (made of levels short enough on their own).
#ifdef _WIN32
  const std::string tooLong = std::string(150, 'a') + "\\" + std::string(150, 'a');
#else
  // A socket address holds a path of little more than 100 bytes on the common POSIX systems, so
  // 120 characters are too many whatever directory precedes them.
  const std::string tooLong(120, 'a');
#endif
  // The entries cover a missing or bare prefix, empty levels, "." and "..", characters outside the
  // permitted set, excess length and an empty last level. Since "/" separates levels as well,
  // "a/../../b" counts as climbing and "a/" as leaving an empty level.
  const std::string names[] = {
      "",
      "inbound0",
      "/tmp/x",
      pipe,
      pipe + "Corvadel\\\\inbound0",
      pipe + "Corvadel\\vork\\..\\..\\..\\etc\\inbound0",
      pipe + "Corvadel\\vork\\a/../../b\\inbound0",
      pipe + "Corvadel\\vork\\.\\inbound0",
      pipe + "Corvadel\\vork\\a/\\inbound0",
      pipe + "Corvadel\\vork\\with space\\inbound0",
      pipe + "Corvadel\\vork\\new\nline\\inbound0",
      pipe + "Corvadel\\vork\\star*\\inbound0",
      pipe + "Corvadel\\vork\\\xC3\xA9t\xC3\xA9\\inbound0",
      pipe + "Corvadel\\vork\\" + tooLong + "\\inbound0",
      pipe + "Corvadel\\vork\\ends\\",
  };
  for (const std::string& n : names) {
    // Cleared for each name, so that the line looked for below was logged for this name and not
    // for an earlier one.
    platform_test::DiagnosticCapture::clear();
    EXPECT_EQ(platform::createNamedPipeInbound(n.c_str()), platform::invalidHandle()) << n;
    EXPECT_EQ(platform::lastError(), platform::kErrorInvalidName) << n;
    EXPECT_TRUE(diagnosed("refused pipe name")) << n;
    EXPECT_EQ(platform::openNamedPipeForWrite(n.c_str()), platform::invalidHandle()) << n;
    EXPECT_EQ(platform::lastError(), platform::kErrorInvalidName) << n;
    EXPECT_FALSE(platform::waitNamedPipe(n.c_str(), 0)) << n;
    EXPECT_EQ(platform::lastError(), platform::kErrorInvalidName) << n;
  }
  // Mutex names follow similar rules, but a refused one gives a null handle where the pipe calls
  // give invalidHandle().
  const std::string mutexes[] = {
      "", "Global\\", "Global\\..\\x", "Global\\Corvadel_VORK_a/../b", "Global\\a b",
      "Global\\" + std::string(300, 'm'),
  };
  for (const std::string& n : mutexes) {
    EXPECT_EQ(platform::createMutex(n.c_str(), true), nullptr) << n;
    EXPECT_EQ(platform::lastError(), platform::kErrorInvalidName) << n;
  }
  // Had the ".." levels of the name with "etc" been followed, a directory could have appeared
  // outside the pipes' own place.
  EXPECT_FALSE(std::filesystem::exists("/tmp/etc"));
  // A prefix with "/" is a further level, and fine.
  const std::string nested = pipe + "Corvadel\\vork\\ptest" +
                             std::to_string(platform::currentProcessId()) + "/deeper\\inbound0";
  platform::Handle h = platform::createNamedPipeInbound(nested.c_str());
  EXPECT_TRUE(platform::isUsable(h));
  (void)platform::closeHandle(h);
}

TEST_F(NamedPipe, AtMost255Instances) {
  const std::string n = name("limit");
  std::vector<platform::Handle> instances;
  for (int i = 0; i < 255; ++i) {
    platform::Handle h = platform::createNamedPipeInbound(n.c_str());
    ASSERT_TRUE(platform::isUsable(h)) << i;
    instances.push_back(h);
  }
  // The 256th instance is refused as busy, not as a bad name, so a caller can tell that waiting
  // may help.
  EXPECT_EQ(platform::createNamedPipeInbound(n.c_str()), platform::invalidHandle());
  EXPECT_EQ(platform::lastError(), platform::kErrorPipeBusy);
  (void)platform::closeHandle(instances.back());
  // One close frees exactly the place needed here. The new handle replaces the closed one in the
  // vector, so the loop below closes each handle once.
  instances.back() = platform::createNamedPipeInbound(n.c_str());
  EXPECT_TRUE(platform::isUsable(instances.back()));
  for (platform::Handle h : instances) (void)platform::closeHandle(h);
}

