// Windows tests of who may reach the named objects: every pipe instance
// and the mutex carry a DACL that allows the current user only, read back
// from the system (Wine stores DACLs but does not enforce them, so this is
// what can be shown here; refusing another user needs a real Windows).
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_testing_named.h"

namespace platform = hlxpipe::platform;

namespace {

std::string tagged(const std::string& stem, const std::string& tag) {
  return stem + std::to_string(platform::currentProcessId()) + "_" + tag;
}

void expectPrivate(platform::Handle h, const char* what) {
  std::string why;
  EXPECT_TRUE(platform::testing::grantsCurrentUserOnly(h, &why)) << what << ": " << why;
}

}  // namespace

TEST(Win32Security, PipesAndMutexAllowOnlyTheCurrentUser) {
  const std::string pipe = tagged("\\\\.\\pipe\\Corvadel\\vork\\wsec", "dacl") + "\\inbound0";
  platform::Handle first = platform::createNamedPipeInbound(pipe.c_str());
  platform::Handle further = platform::createNamedPipeInbound(pipe.c_str());
  ASSERT_TRUE(platform::isUsable(first) && platform::isUsable(further));
  expectPrivate(first, "first instance");
  expectPrivate(further, "further instance");

  const std::string mutex = tagged("Global\\Corvadel_VORK_wsec", "dacl");
  platform::Handle owner = platform::createMutex(mutex.c_str(), true);
  platform::Handle probe = platform::createMutex(mutex.c_str(), false);
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(probe, nullptr);
  expectPrivate(owner, "owning mutex handle");
  expectPrivate(probe, "probing mutex handle");

  // Handles that stand for no named object are not mistaken for one.
  std::string why;
  platform::Handle client = platform::openNamedPipeForWrite(pipe.c_str());
  ASSERT_TRUE(platform::isUsable(client));
  EXPECT_FALSE(platform::testing::grantsCurrentUserOnly(client, &why));
  EXPECT_FALSE(platform::testing::grantsCurrentUserOnly(nullptr, &why));

  for (platform::Handle h : {client, first, further, owner, probe}) (void)platform::closeHandle(h);
}

// The server checked the client's user (ours) before it took the client,
// and the client checked the server's: both ends know each other.
TEST(Win32Security, PeersOfOurUserAreTaken) {
  const std::string pipe = tagged("\\\\.\\pipe\\Corvadel\\vork\\wsec", "peer") + "\\inbound0";
  platform::Handle server = platform::createNamedPipeInbound(pipe.c_str());
  ASSERT_TRUE(platform::isUsable(server));
  platform::Handle client = platform::openNamedPipeForWrite(pipe.c_str());
  ASSERT_TRUE(platform::isUsable(client));
  uint32_t written = 0;
  ASSERT_TRUE(platform::writeFile(client, "x", 1, &written));
  char c = 0;
  uint32_t got = 0;
  EXPECT_TRUE(platform::readFile(server, &c, 1, &got));
  EXPECT_EQ(c, 'x');
  (void)platform::closeHandle(client);
  (void)platform::closeHandle(server);
}
