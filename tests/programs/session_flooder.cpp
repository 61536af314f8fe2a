// A raw client for the fault tests that floods a server with packets of
// session ids it never made. Its argument "PREFIX:COUNT" names the prefix
// and the number of packets. It binds a session of its own with a
// handshake, sends a first thousand unknown-session packets, waits for an
// echo on its own session (so the server has read them all) and reads the
// server's resident set; then sends COUNT more, in blocks each closed by
// such an echo, and reads it again. It prints
//   "flood: packets=N rss_before_kb=A rss_after_kb=B"
// and exits 0, or says what went wrong and exits 1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "load/load_support.h"
#include "load/raw_peer.h"

namespace {

constexpr int32_t kOwnSession = 5;
constexpr int32_t kBlock = 1000;
constexpr int32_t kWaitMs = 30000;

struct Flood {
  hlxraw::Writer* server;
  hlxraw::Inbound* inbound;
  int32_t serverSession = 0;
  int32_t marks = 0;
  size_t seen = 0;
  int32_t nextId = 1000000;

  // Packets for sessions that do not exist: requests that ask for no
  // answer and stray answers, alternately.
  bool unknownSessions(int32_t count) {
    std::string text;
    for (int32_t i = 0; i < count; ++i, ++nextId) {
      text += hlxraw::packetLine(i % 2 == 0 ? "test.ping" : "test.RESP", nextId, kOwnSession + 1,
                                 0, 1, "RCOD=sping");
    }
    return server->write(text);
  }
  // An echo on the bound session; true once it has come back, which it does
  // only after the server has read everything sent before it.
  bool mark() {
    const std::string tag = "MARK=s" + std::to_string(++marks) + "x";
    if (!server->write(hlxraw::packetLine("test.echo", serverSession, kOwnSession, marks, 2, tag))) {
      return false;
    }
    return !inbound->waitFor(tag, &seen, kWaitMs).empty();
  }
};

int32_t ssidOf(const std::string& line) {
  const size_t at = line.find("SSID=i");
  return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 6);
}

int fail(const char* what) {
  std::printf("flood: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string argument = argv[1];
  const size_t colon = argument.rfind(':');
  if (colon == std::string::npos) return 2;
  const std::string prefix = argument.substr(0, colon);
  const int32_t count = std::atoi(argument.c_str() + colon + 1);
  const std::vector<int32_t> servers = hlxload::processesOf("/hlxpipe-server", prefix);
  if (servers.size() != 1) return fail("no single server runs on the prefix");

  const auto pid = static_cast<int32_t>(hlxraw::platform::currentProcessId());
  hlxraw::Inbound inbound(hlxraw::pipeOf(prefix, pid));
  hlxraw::Writer server(hlxraw::pipeOf(prefix, 0));
  if (!inbound.usable() || !server.open()) return fail("cannot open the pipes");
  Flood flood{&server, &inbound};
  if (!server.write(hlxraw::packetLine("system.cndCnct", 0, kOwnSession, 0, 2,
                                       "CPID=i" + std::to_string(pid)))) {
    return fail("cannot write the handshake");
  }
  flood.serverSession = ssidOf(inbound.waitFor("SSID=i", &flood.seen, kWaitMs));
  if (flood.serverSession == 0) return fail("the handshake was not answered");

  if (!flood.unknownSessions(kBlock) || !flood.mark()) return fail("the first block was lost");
  const int32_t before = hlxload::residentKb(servers[0]);
  for (int32_t sent = 0; sent < count; sent += kBlock) {
    if (!flood.unknownSessions(std::min(kBlock, count - sent)) || !flood.mark()) {
      return fail("a block was lost: the server stopped answering");
    }
  }
  const int32_t after = hlxload::residentKb(servers[0]);
  std::printf("flood: packets=%d rss_before_kb=%d rss_after_kb=%d\n", count, before, after);
  (void)server.write(hlxraw::packetLine("system.cndTerm", flood.serverSession, kOwnSession, 0, 1));
  return 0;
}
