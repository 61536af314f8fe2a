// Contract tests for named pipes: instances, connecting, one-way data,
// disconnecting, waking, the name rules, stale and live owners, and peers
// of another user.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "diagnostics.h"
#include "platform_child.h"

namespace platform = hlxpipe::platform;
using platform_test::Child;

namespace {

class NamedPipe : public ::testing::Test {
 protected:
  platform_test::DiagnosticCapture diagnostics_;

  // A name of its own for each test, so test programs can run in parallel.
  static std::string name(const std::string& tag) {
    return "\\\\.\\pipe\\Corvadel\\vork\\ptest" + std::to_string(platform::currentProcessId()) +
           "_" + tag + "\\inbound0";
  }
  static bool diagnosed(const std::string& part) {
    return platform_test::DiagnosticCapture::count(part) > 0;
  }
  static bool writeText(platform::Handle h, const std::string& text) {
    uint32_t n = 0;
    return platform::writeFile(h, text.data(), static_cast<uint32_t>(text.size()), &n);
  }
  static std::string readSome(platform::Handle h) {
    char buffer[256];
    uint32_t got = 0;
    if (!platform::readFile(h, buffer, sizeof buffer, &got)) return "error " + std::to_string(platform::lastError());
    return std::string(buffer, got);
  }
  // Reads like a reader thread on a listening instance: retries on 536.
  static std::string readRetrying(platform::Handle h) {
    for (int i = 0; i < 500; ++i) {
      char buffer[256];
      uint32_t got = 0;
      if (platform::readFile(h, buffer, sizeof buffer, &got)) return std::string(buffer, got);
      if (platform::lastError() != platform::kErrorPipeListening) break;
      platform::sleepEx(10, false);
    }
    return "error " + std::to_string(platform::lastError());
  }
};

}  // namespace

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
  EXPECT_TRUE(platform::waitNamedPipe(n.c_str(), 1000));

  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> connected{false};
    std::thread listener([&] { connected = platform::connectNamedPipe(server); });
    platform::sleepEx(30, false);  // let it wait, so this is no early client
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
    platform::closeHandle(client);
    EXPECT_EQ(readSome(server), "error 109");  // the client has gone
    EXPECT_TRUE(platform::disconnectNamedPipe(server));
    EXPECT_EQ(readSome(server), "error 109");  // dropped until connected again
  }
  platform::Handle r = nullptr;
  platform::Handle w = nullptr;
  ASSERT_TRUE(platform::createPipe(&r, &w));
  EXPECT_FALSE(platform::disconnectNamedPipe(r));  // not a server instance
  platform::closeHandle(r);
  platform::closeHandle(w);
  platform::closeHandle(server);
  EXPECT_FALSE(platform::waitNamedPipe(n.c_str(), 1000));  // the last instance took the name
  EXPECT_EQ(platform::lastError(), platform::kErrorFileNotFound);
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
  ASSERT_TRUE(writeText(c1, "one"));
  EXPECT_FALSE(platform::connectNamedPipe(second));
  EXPECT_EQ(platform::lastError(), platform::kErrorPipeConnected);
  EXPECT_EQ(readSome(second), "one");
  EXPECT_FALSE(platform::connectNamedPipe(second));  // already connected
  EXPECT_EQ(platform::lastError(), platform::kErrorPipeConnected);

  // An instance that is only read from takes the next client itself.
  platform::Handle c2 = platform::openNamedPipeForWrite(n.c_str());
  ASSERT_TRUE(platform::isUsable(c2));
  ASSERT_TRUE(writeText(c2, "two"));
  EXPECT_EQ(readRetrying(first), "two");
  for (platform::Handle h : {c1, c2, first, second}) platform::closeHandle(h);
}

TEST_F(NamedPipe, CloseAndDisconnectWakeWaiters) {
  const std::string n = name("wake");
  platform::Handle waiting = platform::createNamedPipeInbound(n.c_str());
  ASSERT_TRUE(platform::isUsable(waiting));
  std::atomic<uint32_t> connectError{0};
  std::thread listener([&] {
    if (!platform::connectNamedPipe(waiting)) connectError = platform::lastError();
  });
  platform::sleepEx(50, false);
  uint64_t start = platform::monotonicMs();
  platform::closeHandle(waiting);
  listener.join();
  EXPECT_LT(platform::monotonicMs() - start, 1000u);
  EXPECT_EQ(connectError.load(), platform::kErrorInvalidHandle);

  platform::Handle server = platform::createNamedPipeInbound(n.c_str());
  platform::Handle dropped = nullptr;
  for (int step = 0; step < 2; ++step) {  // first a disconnect, then a close
    platform::Handle client = platform::openNamedPipeForWrite(n.c_str());
    ASSERT_TRUE(platform::isUsable(client));
    platform::connectNamedPipe(server);
    std::string result;
    std::thread reader([&] { result = readSome(server); });
    platform::sleepEx(50, false);
    start = platform::monotonicMs();
    if (step == 0) {
      EXPECT_TRUE(platform::disconnectNamedPipe(server));
      dropped = client;
    } else {
      platform::closeHandle(server);
      platform::closeHandle(client);
    }
    reader.join();
    EXPECT_LT(platform::monotonicMs() - start, 1000u);
    EXPECT_EQ(result, step == 0 ? "error 109" : "error 6");
  }
  platform::Handle client = dropped;
  // The dropped client's writes fail without killing the process.
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !writeText(client, "late");
  EXPECT_TRUE(failed);
  EXPECT_EQ(platform::lastError(), platform::kErrorBrokenPipe);
  platform::closeHandle(client);
}

TEST_F(NamedPipe, NoServer) {
  const std::string n = name("none");
  const uint64_t start = platform::monotonicMs();
  EXPECT_FALSE(platform::waitNamedPipe(n.c_str(), 5000));
  EXPECT_EQ(platform::lastError(), platform::kErrorFileNotFound);
  EXPECT_LT(platform::monotonicMs() - start, 1000u);  // at once, not after the time-out
  EXPECT_EQ(platform::openNamedPipeForWrite(n.c_str()), platform::invalidHandle());
  EXPECT_EQ(platform::lastError(), platform::kErrorFileNotFound);
}

TEST_F(NamedPipe, HostileNamesAreRefused) {
  const std::string pipe = "\\\\.\\pipe\\";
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
      pipe + "Corvadel\\vork\\" + std::string(120, 'a') + "\\inbound0",
      pipe + "Corvadel\\vork\\ends\\",
  };
  for (const std::string& n : names) {
    platform_test::DiagnosticCapture::clear();
    EXPECT_EQ(platform::createNamedPipeInbound(n.c_str()), platform::invalidHandle()) << n;
    EXPECT_EQ(platform::lastError(), platform::kErrorInvalidName) << n;
    EXPECT_TRUE(diagnosed("refused pipe name")) << n;
    EXPECT_EQ(platform::openNamedPipeForWrite(n.c_str()), platform::invalidHandle()) << n;
    EXPECT_EQ(platform::lastError(), platform::kErrorInvalidName) << n;
    EXPECT_FALSE(platform::waitNamedPipe(n.c_str(), 0)) << n;
    EXPECT_EQ(platform::lastError(), platform::kErrorInvalidName) << n;
  }
  const std::string mutexes[] = {
      "", "Global\\", "Global\\..\\x", "Global\\Corvadel_VORK_a/../b", "Global\\a b",
      "Global\\" + std::string(300, 'm'),
  };
  for (const std::string& n : mutexes) {
    EXPECT_EQ(platform::createMutex(n.c_str(), true), nullptr) << n;
    EXPECT_EQ(platform::lastError(), platform::kErrorInvalidName) << n;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/etc"));
  // A prefix with "/" is a further level, and fine.
  const std::string nested = pipe + "Corvadel\\vork\\ptest" +
                             std::to_string(platform::currentProcessId()) + "/deeper\\inbound0";
  platform::Handle h = platform::createNamedPipeInbound(nested.c_str());
  EXPECT_TRUE(platform::isUsable(h));
  std::string address;
  ASSERT_TRUE(platform::testing::namedPipeAddress(nested.c_str(), &address));
  EXPECT_EQ(address.rfind(platform::testing::namedObjectDirectory() + "/pipe/", 0), 0u) << address;
  EXPECT_NE(address.find("/deeper/inbound0"), std::string::npos) << address;
  platform::closeHandle(h);
}

TEST_F(NamedPipe, AtMost255Instances) {
  const std::string n = name("limit");
  std::vector<platform::Handle> instances;
  for (int i = 0; i < 255; ++i) {
    platform::Handle h = platform::createNamedPipeInbound(n.c_str());
    ASSERT_TRUE(platform::isUsable(h)) << i;
    instances.push_back(h);
  }
  EXPECT_EQ(platform::createNamedPipeInbound(n.c_str()), platform::invalidHandle());
  EXPECT_EQ(platform::lastError(), platform::kErrorPipeBusy);
  platform::closeHandle(instances.back());
  instances.back() = platform::createNamedPipeInbound(n.c_str());
  EXPECT_TRUE(platform::isUsable(instances.back()));
  for (platform::Handle h : instances) platform::closeHandle(h);
}

TEST_F(NamedPipe, StaleOwnerReplacedLiveOwnerLeftAlone) {
  const std::string n = name("owner");
  std::string address;
  ASSERT_TRUE(platform::testing::namedPipeAddress(n.c_str(), &address));
  {
    Child owner;
    ASSERT_TRUE(owner.start("serve-pipe " + n));
    ASSERT_EQ(owner.readLine(), "ready");
    // Another process owns the name: an instance here reaches no client and
    // disturbs nothing.
    platform::Handle mine = platform::createNamedPipeInbound(n.c_str());
    ASSERT_TRUE(platform::isUsable(mine));
    char c;
    uint32_t got = 0;
    EXPECT_FALSE(platform::readFile(mine, &c, 1, &got));
    EXPECT_EQ(platform::lastError(), platform::kErrorPipeListening);
    platform::closeHandle(mine);
    EXPECT_TRUE(platform::waitNamedPipe(n.c_str(), 1000));
    owner.kill();  // leaves its socket behind
  }
  EXPECT_TRUE(std::filesystem::exists(address));
  EXPECT_FALSE(platform::waitNamedPipe(n.c_str(), 1000));  // nobody serves it
  EXPECT_EQ(platform::lastError(), platform::kErrorFileNotFound);

  platform::Handle server = platform::createNamedPipeInbound(n.c_str());
  ASSERT_TRUE(platform::isUsable(server));
  EXPECT_TRUE(platform::waitNamedPipe(n.c_str(), 1000));
  platform::Handle client = platform::openNamedPipeForWrite(n.c_str());
  ASSERT_TRUE(platform::isUsable(client));
  ASSERT_TRUE(writeText(client, "fresh"));
  EXPECT_EQ(readRetrying(server), "fresh");
  platform::closeHandle(client);
  platform::closeHandle(server);
  EXPECT_FALSE(std::filesystem::exists(address));

  // An owner that ends without closing its pipe leaves nothing behind.
  Child polite;
  ASSERT_TRUE(polite.start("serve-pipe " + n));
  ASSERT_EQ(polite.readLine(), "ready");
  EXPECT_TRUE(std::filesystem::exists(address));
  polite.closeInput();
  EXPECT_EQ(polite.exitCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(address));
  EXPECT_FALSE(std::filesystem::exists(address + ".lock"));
}

TEST_F(NamedPipe, PeersOfAnotherUserAreRefused) {
  if (!platform::testing::isSuperUser()) GTEST_SKIP() << "needs root to start a child as another user";
  const std::string n = name("uid");
  platform::Handle server = platform::createNamedPipeInbound(n.c_str());
  ASSERT_TRUE(platform::isUsable(server));
  std::string address;
  ASSERT_TRUE(platform::testing::namedPipeAddress(n.c_str(), &address));
  std::atomic<bool> connected{false};
  std::thread listener([&] { connected = platform::connectNamedPipe(server); });

  {  // The directory keeps another user away...
    Child intruder;
    ASSERT_TRUE(intruder.start("other-user " + address));
    EXPECT_EQ(intruder.readLine(), "open-failed 5");
  }
  {  // ...and one that gets past file permissions is dropped on connecting.
    Child intruder;
    ASSERT_TRUE(intruder.start("other-user-reach " + address));
    EXPECT_EQ(intruder.readLine(), "dropped 109");
  }
  EXPECT_TRUE(diagnosed("refused a client of pipe"));
  EXPECT_FALSE(connected.load());
  platform::closeHandle(server);  // ends the connect that still waits
  listener.join();
  EXPECT_FALSE(connected.load());

  {  // A server of another user is refused by the client.
    Child foreign;
    ASSERT_TRUE(foreign.start("other-user-serve " + name("foreign")));
    const std::string foreignAddress = foreign.readLine();
    ASSERT_EQ(foreignAddress.rfind("/tmp/hlxpipe-65534/", 0), 0u) << foreignAddress;
    EXPECT_EQ(platform::testing::openNamedPipeAtAddress(foreignAddress.c_str(), true),
              platform::invalidHandle());
    EXPECT_EQ(platform::lastError(), platform::kErrorAccessDenied);
    EXPECT_TRUE(diagnosed("refused the server of pipe"));
    foreign.closeInput();  // it ends without closing its pipe...
    EXPECT_EQ(foreign.exitCode(), 0);
    EXPECT_FALSE(std::filesystem::exists(foreignAddress));  // ...and leaves nothing behind
  }
}

TEST_F(NamedPipe, PerUserDirectoryMustBeOursAndPrivate) {
  if (!platform::testing::isSuperUser()) GTEST_SKIP() << "needs root to start a child as another user";
  namespace fs = std::filesystem;
  // A user of its own, so that no other test meets this directory.
  const uint32_t uid = 100000 + platform::currentProcessId() % 100000;
  const fs::path dir = "/tmp/hlxpipe-" + std::to_string(uid);
  struct Case {
    const char* what;
    void (*prepare)(const fs::path&);
    const char* why;
  } cases[] = {
      {"a file", [](const fs::path& d) { std::ofstream(d.string()) << "x"; }, "not a directory"},
      {"a link", [](const fs::path& d) { fs::create_directory_symlink("/tmp", d); }, "not a directory"},
      {"another owner", [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::owner_all);
       }, "owned by another user"},
      {"opened up", [](const fs::path&) {}, "mode is not 0700"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir);
    c.prepare(dir);
    Child child;
    ASSERT_TRUE(child.start("base-check " + std::to_string(uid) + " " + name("base")));
    child.closeInput();
    const std::string out = platform_test::readAll(child.out);
    EXPECT_NE(out.find("pipe 5\nmutex 5\n"), std::string::npos) << c.what << ":\n" << out;
    EXPECT_NE(out.find(std::string("refusing to use ") + dir.string() + ": " + c.why),
              std::string::npos)
        << c.what << ":\n" << out;
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir))) << c.what;
  }
  fs::remove_all(dir);
}
