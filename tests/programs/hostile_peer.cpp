// A hostile neighbour of the same user, for the fault tests. Its argument
// "PREFIX:MS:STOPFILE" names the prefix to attack, the longest time to go
// on, and a file whose appearance ends the attack. Round after
// round it sends the server forged packets (ends sessions 10..500 with
// "system.ssnTerm", forged "RESP" answers, requests on other clients'
// session ids and on new sessions, "system.cndCnct" carrying another
// client's CPID) and writes forged answers straight into the inbound pipes
// of the hlxpipe-send clients that it finds. Every forged value starts with
// "FORGED", so an honest client that prints one was given a forged answer.
// At the end it prints what it sent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "load/load_support.h"
#include "load/raw_peer.h"

namespace {

constexpr int32_t kFirstId = 10;
constexpr int32_t kLastId = 500;
constexpr int32_t kAttackerSession = 7;

// Requests and answers aimed at the sessions of other clients.
std::string forgedForServer(int32_t round, const std::vector<int32_t>& victims) {
  std::string text;
  switch (round % 3) {
    case 0:  // requests on their sessions: the answers would go to them
      for (int32_t id = kFirstId; id <= kLastId; ++id) {
        text += hlxraw::packetLine("test.echo", id, 0, 0, 2, "SECRET=sFORGED-session");
      }
      // and on new sessions, which a careless server answers to everybody
      for (int32_t i = 0; i < 20; ++i) {
        text += hlxraw::packetLine("test.echo", 0, kAttackerSession, 0, 2, "SECRET=sFORGED-new");
      }
      break;
    case 1:  // forged answers to the server's sessions, and bindings to other clients' pipes
      for (int32_t id = kFirstId; id <= kLastId; ++id) {
        text += hlxraw::packetLine("test.RESP", id, 0, 0, 1, "RCOD=secho;SECRET=sFORGED-resp");
      }
      for (int32_t victim : victims) {
        text += hlxraw::packetLine("system.cndCnct", 0, kAttackerSession, 0, 2,
                                   "CPID=i" + std::to_string(victim));
        text += hlxraw::packetLine("test.echo", 0, kAttackerSession, 0, 2, "SECRET=sFORGED-cpid");
      }
      break;
    default:  // ending everybody's session
      for (int32_t id = kFirstId; id <= kLastId; ++id) {
        text += hlxraw::packetLine("system.ssnTerm", id, 0, 0, 2);
      }
      break;
  }
  return text;
}

// Answers that look like the server's, for a client's own pipe: its session
// id is small, its sequence is guessed.
std::string forgedForClient() {
  std::string text;
  for (int32_t session = kFirstId; session <= kFirstId + 10; ++session) {
    for (int32_t sequence = 0; sequence <= 3; ++sequence) {
      text += hlxraw::packetLine("test.RESP", session, kFirstId, sequence, 1,
                                 "RCOD=secho;SECRET=sFORGED-direct;RSCD=i0");
      text += hlxraw::packetLine("system.RESP", session, kFirstId, sequence, 1,
                                 "RCOD=scndCnct;SSID=i10;RSCD=i0");
    }
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string argument = argv[1];
  const size_t colon = argument.find(':');
  const size_t second = colon == std::string::npos ? colon : argument.find(':', colon + 1);
  if (second == std::string::npos) return 2;
  const std::string prefix = argument.substr(0, colon);
  const uint64_t end = hlxraw::platform::monotonicMs() +
                       static_cast<uint64_t>(std::atoll(argument.c_str() + colon + 1));
  const std::filesystem::path stopFile = argument.substr(second + 1);
  hlxraw::Writer server(hlxraw::pipeOf(prefix, 0));
  const std::string direct = forgedForClient();
  int64_t lines = 0;
  int64_t intoClients = 0;
  int32_t round = 0;
  std::error_code error;
  for (; hlxraw::platform::monotonicMs() < end && !std::filesystem::exists(stopFile, error);
       ++round) {
    const std::vector<int32_t> victims = hlxload::processesOf("/hlxpipe-send", prefix);
    if (!server.isOpen()) (void)server.open();
    const std::string forged = forgedForServer(round, victims);
    if (server.write(forged)) lines += hlxload::countLines(forged, "65536;");
    for (int32_t victim : victims) {
      hlxraw::Writer client(hlxraw::pipeOf(prefix, victim));
      if (client.open() && client.write(direct)) ++intoClients;
    }
    hlxraw::platform::sleepEx(3, false);
  }
  std::printf("hostile: %d rounds, %lld forged lines to the server, %lld forged writes into "
              "clients' pipes\n",
              round, static_cast<long long>(lines), static_cast<long long>(intoClients));
  return 0;
}
