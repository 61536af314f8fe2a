// A client that starts its server: the own pipe that it makes while the
// server program comes up, kept when the server comes late and gone when
// the server program ends without serving. The server programs are small
// shell scripts around the real one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "server/named_fixture.h"

namespace {

namespace platform = hlxpipe::platform;

// A server program: a script that waits, then runs `then` with the prefix.
std::string script(const std::string& tag, const std::string& then) {
  const std::string path = "/tmp/hlxtest-start-" +
                           std::to_string(platform::currentProcessId()) + "-" + tag + ".sh";
  std::ofstream(path) << "#!/bin/sh\nsleep 0.3\n" << then << "\n";
  ::chmod(path.c_str(), 0700);
  return path;
}

bool ownPipeExists(const std::string& prefix) {
  const TStr name =
      HLXPipeNamedConduit::pipeName(TStr(prefix.c_str()), HLXPipeNamedConduit::clientPID());
  std::string address;
  if (!platform::testing::namedPipeAddress(name.data(), &address)) return false;
  struct stat st {};
  return ::lstat(address.c_str(), &st) == 0 || ::lstat((address + ".lock").c_str(), &st) == 0;
}

TEST(NamedStart, AServerThatComesLateIsReachedAndOneThatEndsLeavesNoPipe) {
  const std::string server = std::string(HLXPIPE_TOOLS_DIR) + "/hlxpipe-server";
  struct Case {
    const char* what;
    std::string program;
    bool connects;
    HLXPipeNamedConduit::ConnectFailure failure;
  } cases[] = {
      {"late", script("late", "exec " + server + " --max-connections 1 \"$1\""), true,
       HLXPipeNamedConduit::kConnectOk},
      {"ends", script("ends", "exit 3"), false, HLXPipeNamedConduit::kConnectServerExited},
  };
  for (const Case& c : cases) {
    const std::string prefix = hlxtest::uniquePrefix();
    HLXPipeNamedConduit* client =
        HLXPipeNamedConduit::connect(TStr(c.program.c_str()), TStr(prefix.c_str()), 10000);
    EXPECT_EQ(client != nullptr, c.connects) << c.what;
    EXPECT_EQ(HLXPipeNamedConduit::lastConnectFailure(nullptr), c.failure) << c.what;
    if (client != nullptr) {
      EXPECT_TRUE(client->handshakeAnswered()) << c.what;
      HLXPipePacket request(TStr("test.ping"), nullptr, HLXPipe::Synchronous);
      HLXPipePacket answer(HLXPipe::Unspecified);
      client->setReplyTimeout(10000);
      EXPECT_EQ(client->send(&request, &answer, 0), 0) << c.what;
      EXPECT_EQ(std::string(answer.attributeAsString(TStr("REPL")).view()), "pong") << c.what;
      client->close(true, true, true);
      client->release();
    }
    EXPECT_FALSE(ownPipeExists(prefix)) << c.what;
    std::remove(c.program.c_str());
  }
}

}  // namespace
