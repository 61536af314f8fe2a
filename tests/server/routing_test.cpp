// Answers reach only their own requester: client processes echo their own
// tokens while another process on the same server pipe sends packets that
// name no session, name the clients' sessions, or end them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hlxpipe/server/HLXPipeServer.h"
#include "platform/platform.h"
#include "server/named_fixture.h"
#include "support/conduit_fixture.h"

namespace {

namespace platform = hlxpipe::platform;

// Writes lines to the server pipe of prefix by hand, as any process of the
// same user can.
class RawNeighbour {
 public:
  explicit RawNeighbour(const std::string& prefix)
      : pipe_(platform::openNamedPipeForWrite(
            ("\\\\.\\pipe\\Corvadel\\vork\\" + slashes(prefix) + "\\inbound0").c_str())) {}
  ~RawNeighbour() {
    if (platform::isUsable(pipe_)) (void)platform::closeHandle(pipe_);
  }
  RawNeighbour(const RawNeighbour&) = delete;
  RawNeighbour& operator=(const RawNeighbour&) = delete;

  [[nodiscard]] bool connected() const { return platform::isUsable(pipe_); }
  void send(const HLXPipePacket& packet) {
    const TStr line = packet.marshal(false) + TStr("\n");
    uint32_t written = 0;
    (void)platform::writeFile(pipe_, line.data(), static_cast<uint32_t>(line.length()), &written);
  }

 private:
  static std::string slashes(std::string text) {
    for (char& c : text) {
      if (c == '/') c = '\\';
    }
    return text;
  }
  platform::Handle pipe_;
};

}  // namespace

TEST(Routing, AnotherProcessCannotTakeOrEndAClientsConversation) {
  hlxtest::ScopedChildFacility facility;
  const std::string prefix = hlxtest::uniquePrefix();
  HLXPipeServer server(TStr(prefix.c_str()), -1);
  ASSERT_NE(server.conduit(), nullptr);
  hlxtest::Poller poller(hlxtest::serving(&server));

  const std::string child = hlxtest::testProgram("named_child");
  std::vector<uint32_t> clients;
  for (int32_t i = 0; i < 4; ++i) {
    uint32_t pid = 0;
    ASSERT_TRUE(platform::spawnProcess(child.c_str(), ("client:150:" + prefix).c_str(), false,
                                       nullptr, nullptr, &pid));
    clients.push_back(pid);
  }
  RawNeighbour neighbour(prefix);
  ASSERT_TRUE(neighbour.connected());
  // Every client process numbers its sessions from 10: a packet that names
  // no server session but is addressed back to session 10, with or without
  // a sequence number, would reach all of them if answers went to every
  // writer; a goodbye for a session of theirs would end it.
  for (int32_t round = 0; round < 200; ++round) {
    HLXPipePacket forged("child.echo", nullptr, HLXPipe::Synchronous);
    forged.setPartnerSessionId(10);
    forged.setSequence(round % 3);
    forged.setAttribute("TOKEN", TStr("forged"));
    neighbour.send(forged);
    HLXPipePacket goodbye("system.ssnTerm", nullptr, HLXPipe::Synchronous);
    goodbye.setSessionId(10 + round % 40);
    neighbour.send(goodbye);
    platform::sleepEx(2, false);
  }
  for (uint32_t pid : clients) {
    int32_t code = -1;
    ASSERT_EQ(platform::waitForProcess(pid, 30000, &code), platform::kErrorSuccess);
    EXPECT_EQ(code, 0) << "client " << pid;
  }
  EXPECT_EQ(hlxtest::ChildFacility::reportsFailed.load(), 0);
  EXPECT_EQ(hlxtest::ChildFacility::reportsOk.load(), 4);
}
