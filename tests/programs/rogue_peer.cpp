// A hostile peer of the same user for the hostile-peer tests, on both
// systems: it speaks the packet line by hand. Its one argument chooses the
// role:
//   endless:PREFIX:MB      one line that never ends ('x' without "\n") to
//                          the server, until the server refuses more or MB
//                          megabytes are written
//   flood:PREFIX:MS        asynchronous pings back to back for MS ms,
//                          never reading anything
//   lie:PREFIX:MS          for MS ms or until its standard input ends,
//                          packets that lie about ids: requests and
//                          answers on other clients' session ids, a
//                          "system.cndCnct" that claims another client's
//                          CPID, and forged answers written straight into
//                          the inbound pipes of the clients whose process
//                          ids it reads, one a line, from its standard
//                          input; it prints "attacking" after its first
//                          round
// endless and flood print "written=N refused=R" (R 1 when a write failed
// because the server cut the connection); lie prints "rounds=N direct=D"
// (D: forged writes that a client's pipe took). Every forged value starts
// with FORGED.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/packet/HLXPipePacket.h"
#include "load/raw_peer.h"

namespace platform = hlxpipe::platform;

namespace {

constexpr int32_t kAttackerSession = 7;
constexpr int32_t kFirstId = 10;
constexpr int32_t kLastId = 200;
constexpr uint64_t kConnectMs = 5000;

bool openServer(hlxraw::Writer* server) {
  const uint64_t deadline = platform::monotonicMs() + kConnectMs;
  while (!server->open()) {
    if (platform::monotonicMs() >= deadline) return false;
    platform::sleepEx(10, false);
  }
  return true;
}

// Writes blocks while more() holds; prints what was taken.
template <class More>
int writeWhile(const std::string& prefix, const std::string& block, More more) {
  hlxraw::Writer server(hlxraw::pipeOf(prefix, 0));
  if (!openServer(&server)) {
    std::fprintf(stderr, "rogue_peer: cannot reach the server of %s\n", prefix.c_str());
    return 1;
  }
  int64_t written = 0;
  bool refused = false;
  while (more(written)) {
    if (!server.write(block)) {
      refused = true;
      break;
    }
    written += static_cast<int64_t>(block.size());
  }
  std::printf("written=%lld refused=%d\n", static_cast<long long>(written), refused ? 1 : 0);
  return 0;
}

std::string forgedForServer(const std::vector<int32_t>& victims) {
  std::string text;
  for (int32_t id = kFirstId; id <= kLastId; ++id) {
    // A request on somebody's session: its answer would go to them.
    text += hlxraw::packetLine("child.echo", id, 0, 0, 2, "TOKEN=sFORGED-session");
    // An answer to a server session that is waiting for somebody else.
    text += hlxraw::packetLine("child.RESP", id, kAttackerSession, 0, 1,
                               "RCOD=secho;TOKEN=sFORGED-resp;RSCD=i0");
  }
  for (int32_t victim : victims) {
    text += hlxraw::packetLine("system.cndCnct", 0, kAttackerSession, 0, 2,
                               "CPID=i" + std::to_string(victim));
    text += hlxraw::packetLine("child.echo", 0, kAttackerSession, 0, 2, "TOKEN=sFORGED-cpid");
  }
  return text;
}

// Answers that look like the server's, for a client's own pipe.
std::string forgedForClient() {
  std::string text;
  for (int32_t session = kFirstId; session <= kFirstId + 40; ++session) {
    for (int32_t sequence = 0; sequence <= 3; ++sequence) {
      text += hlxraw::packetLine("child.RESP", session, kFirstId, sequence, 1,
                                 "RCOD=secho;TOKEN=sFORGED-direct;RSCD=i0");
    }
  }
  return text;
}

// Victims come as lines of process ids on the standard input, so that the
// test can start the attack first and its clients while it runs; the end
// of the input ends the attack.
class Victims {
 public:
  Victims() : thread_([this] { readIds(); }) {}
  ~Victims() {
    if (ended()) {
      thread_.join();
    } else {
      thread_.detach();  // blocked on an input that stays open; the exit ends it
    }
  }
  Victims(const Victims&) = delete;
  Victims& operator=(const Victims&) = delete;
  std::vector<int32_t> list() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ids_;
  }
  bool ended() { return ended_; }

 private:
  void readIds() {
    char buffer[256];
    uint32_t got = 0;
    std::string pending;
    while (platform::readFile(platform::standardInput(), buffer, sizeof buffer, &got) && got > 0) {
      pending.append(buffer, got);
      for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const int32_t id = std::atoi(pending.substr(0, end).c_str());
        pending.erase(0, end + 1);
        std::lock_guard<std::mutex> guard(mutex_);
        if (id > 0) ids_.push_back(id);
      }
    }
    ended_ = true;
  }

  std::mutex mutex_;
  std::vector<int32_t> ids_;  // guarded by mutex_
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

int lie(const std::string& prefix, uint64_t ms) {
  hlxraw::Writer server(hlxraw::pipeOf(prefix, 0));
  if (!openServer(&server)) return 1;
  Victims victims;
  const std::string toClient = forgedForClient();
  const uint64_t end = platform::monotonicMs() + ms;
  int32_t rounds = 0;
  int32_t direct = 0;
  for (; platform::monotonicMs() < end && !victims.ended(); ++rounds) {
    const std::vector<int32_t> now = victims.list();
    if (server.isOpen() || server.open()) (void)server.write(forgedForServer(now));
    for (int32_t victim : now) {
      hlxraw::Writer client(hlxraw::pipeOf(prefix, victim));
      if (client.open() && client.write(toClient)) ++direct;
    }
    if (rounds == 0) {
      std::printf("attacking\n");
      std::fflush(stdout);
    }
    platform::sleepEx(5, false);
  }
  std::printf("rounds=%d direct=%d\n", rounds, direct);
  std::fflush(stdout);
  return 0;
}

// "a:b:c:d" split at the first three colons; the prefix may not hold one.
std::vector<std::string> fields(const std::string& argument) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t colon; parts.size() < 3 && (colon = argument.find(':', start)) != std::string::npos;
       start = colon + 1) {
    parts.push_back(argument.substr(start, colon - start));
  }
  parts.push_back(argument.substr(start));
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> f = fields(argc == 2 ? argv[1] : "");
  if (f.size() < 3) {
    std::fprintf(stderr, "usage: rogue_peer endless|flood|lie:PREFIX:N\n");
    return 2;
  }
  const std::string& prefix = f[1];
  const int64_t n = std::atoll(f[2].c_str());
  if (f[0] == "endless") {
    const int64_t limit = n << 20;
    return writeWhile(prefix, std::string(64 * 1024, 'x'),
                      [limit](int64_t written) { return written < limit; });
  }
  if (f[0] == "flood") {
    std::string block;
    HLXPipePacket request(TStr("test.ping"), nullptr, HLXPipe::Asynchronous);
    const std::string ping = std::string(request.marshal(true).view()) + "\n";
    while (block.size() < 65536) block += ping;
    const uint64_t end = platform::monotonicMs() + static_cast<uint64_t>(n);
    return writeWhile(prefix, block, [end](int64_t) { return platform::monotonicMs() < end; });
  }
  if (f[0] == "lie") return lie(prefix, static_cast<uint64_t>(n));
  std::fprintf(stderr, "rogue_peer: unknown role %s\n", f[0].c_str());
  return 2;
}
