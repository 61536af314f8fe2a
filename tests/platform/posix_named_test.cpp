// Contract tests for named pipes that look at what the POSIX backend makes
// of them: a socket in the per-user directory for each name, the sockets
// that killed owners leave, and peers and directories of another user.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "named_pipe_fixture.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "platform_child.h"

namespace platform = hlxpipe::platform;
using platform_test::Child;
using platform_test::NamedPipe;

// A prefix with "/" is a further level: a directory below the user's own.
TEST_F(NamedPipe, NestedPrefixIsADirectoryLevel) {
  const std::string nested = "\\\\.\\pipe\\Corvadel\\vork\\ptest" +
                             std::to_string(platform::currentProcessId()) + "/deeper\\inbound0";
  platform::Handle h = platform::createNamedPipeInbound(nested.c_str());
  EXPECT_TRUE(platform::isUsable(h));
  std::string address;
  ASSERT_TRUE(platform::testing::namedPipeAddress(nested.c_str(), &address));
  EXPECT_EQ(address.rfind(platform::testing::namedObjectDirectory() + "/pipe/", 0), 0u) << address;
  EXPECT_NE(address.find("/deeper/inbound0"), std::string::npos) << address;
  (void)platform::closeHandle(h);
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
    (void)platform::closeHandle(mine);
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
  (void)platform::closeHandle(client);
  (void)platform::closeHandle(server);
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

// An owner binds its socket a moment before it listens. A client that comes
// in that moment waits for the listen rather than failing; one whose owner
// never listens fails after a bounded wait.
TEST_F(NamedPipe, ClientWaitsForAnOwnerBetweenBindAndListen) {
  struct Case {
    const char* what;
    int listenAfterMs;  // -1: never
    bool opens;
  } cases[] = {{"listens after 5 ms", 5, true}, {"never listens", -1, false}};
  for (const Case& c : cases) {
    const std::string n = name("bind");
    // The real instance takes the name (its lock and folder); its socket is
    // then replaced by one that is bound but does not listen yet.
    platform::Handle instance = platform::createNamedPipeInbound(n.c_str());
    ASSERT_TRUE(platform::isUsable(instance)) << c.what;
    std::string address;
    ASSERT_TRUE(platform::testing::namedPipeAddress(n.c_str(), &address));
    ASSERT_EQ(::unlink(address.c_str()), 0) << c.what;
    const int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(raw, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    ASSERT_LT(address.size(), sizeof at.sun_path);
    std::memcpy(at.sun_path, address.c_str(), address.size() + 1);
    ASSERT_EQ(::bind(raw, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << c.what;
    std::thread owner([&] {
      if (c.listenAfterMs < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.listenAfterMs));
      (void)::listen(raw, 4);
    });
    const auto start = std::chrono::steady_clock::now();
    platform::Handle client = platform::openNamedPipeForWrite(n.c_str());
    const auto took = std::chrono::steady_clock::now() - start;
    owner.join();
    EXPECT_EQ(platform::isUsable(client), c.opens) << c.what;
    EXPECT_LT(took, std::chrono::seconds(2)) << c.what;
    if (platform::isUsable(client)) {
      const int accepted = ::accept(raw, nullptr, nullptr);
      EXPECT_GE(accepted, 0) << c.what;
      if (accepted >= 0) ::close(accepted);
      (void)platform::closeHandle(client);
    }
    ::close(raw);
    (void)platform::closeHandle(instance);
  }
}

TEST_F(NamedPipe, PeersOfAnotherUserAreRefused) {
  if (!platform::testing::isSuperUser())
    GTEST_SKIP() << "needs root to start a child as another user";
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
  (void)platform::closeHandle(server);  // ends the connect that still waits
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
  if (!platform::testing::isSuperUser())
    GTEST_SKIP() << "needs root to start a child as another user";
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
      {"a link", [](const fs::path& d) { fs::create_directory_symlink("/tmp", d); },
       "not a directory"},
      {"another owner",
       [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::owner_all);
       },
       "owned by another user"},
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
        << c.what << ":\n"
        << out;
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir))) << c.what;
  }
  fs::remove_all(dir);
}
