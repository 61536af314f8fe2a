// Large packets: a synchronous bench.echo whose DATA is a string of 64 KiB,
// 1 MiB and 16 MiB, over the named-pipe conduit, next to a raw echo of the
// same number of bytes over a Unix socket (the peer reads the whole message
// before it writes it back, as a server reads the whole line) and a ZeroMQ
// REQ/REP echo over ipc://, in the same rounds; unpinned, then with every
// process on one CPU. With each time: the page faults per echo of both
// processes (the client and the server; this process and the raw peer),
// and the growth of the resident sets over the echoes of one connection.
//
//   large_bench [--rounds=3] [--seconds=0.4] [--bytes=N] [--no-pin] [--pin-only]
//               [--cpu=N] [--hlx-only]
//
// --bytes measures one size instead of the three. --hlx-only runs only the
// library's echo (for a profiler: no peer's samples mixed in) and prints
// its time per echo. The system calls per echo (brk, mmap, read, write) are
// had with strace -c -f on a --hlx-only run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "baseline.h"
#include "client.h"
#include "harness.h"
#ifdef HLXBENCH_HAVE_ZMQ
#include "baseline_zmq_echo.h"
#endif

namespace {

using bench::Figure;

constexpr int32_t kReplyMs = 120000;

// Printable text without a byte that the line escapes.
std::string payloadOf(std::size_t bytes) {
  static const char kText[] = "The quick brown fox jumps over the lazy dog 0123456789 ";
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) out += kText[out.size() % (sizeof kText - 1)];
  return out;
}

// The page faults (minor and major) of a process so far, from
// /proc/<pid>/stat; -1 when it cannot be read.
int64_t faultsOf(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  int64_t minor = -1;
  int64_t major = -1;
  // Fields after the name, from 3 (state): minflt is 10, majflt 12.
  for (int32_t at = 3; at <= 12 && fields >> field; ++at) {
    if (at == 10) minor = std::stoll(field);
    if (at == 12) major = std::stoll(field);
  }
  return minor < 0 || major < 0 ? -1 : minor + major;
}

// Time per call and faults per call of two processes over a timed run.
struct Run {
  double micros = -1;
  double faults = -1;
};

template <typename Op>
Run timed(double seconds, int32_t pidA, int32_t pidB, Op&& op) {
  Run run;
  for (int32_t i = 0; i < 2; ++i) {
    if (!op()) return run;
  }
  const int64_t before = faultsOf(pidA) + faultsOf(pidB);
  const bench::Clock::time_point start = bench::Clock::now();
  int64_t calls = 0;
  double elapsed = 0;
  do {
    if (!op()) return run;
    ++calls;
    elapsed = bench::secondsSince(start);
  } while (elapsed < seconds || calls < 4);
  const int64_t after = faultsOf(pidA) + faultsOf(pidB);
  run.micros = elapsed * 1e6 / static_cast<double>(calls);
  if (before >= 0 && after >= 0) run.faults = static_cast<double>(after - before) / static_cast<double>(calls);
  return run;
}

std::string sizeName(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " B";
}

struct Setup {
  const char* self = nullptr;
  int32_t rounds = 3;
  double seconds = 0.4;
  bool hlxOnly = false;
};

// One size in one mode: the echoes side by side, round by round.
void measure(const Setup& s, std::size_t bytes, const std::string& mode, bool memory) {
  const std::string payload = payloadOf(bytes);
  const auto length = static_cast<uint32_t>(payload.size());
  HLXPipePacket request = bench::echoRequest(payload);
  const uint32_t lineBytes = bench::lineBytes(request);
  const std::string size = sizeName(bytes);
  const int64_t selfBefore = bench::raw::peakRssKb(bench::raw::selfPid());
  bench::NamedClient named;
  if (!named.ready()) {
    bench::note("large: %s", "cannot start the server (" + mode + ", " + size + ")");
    return;
  }
  // A slow echo (16 MiB under Wine) must not run out of the connect's
  // five seconds.
  named.conduit()->setReplyTimeout(kReplyMs);
  const int32_t self = bench::raw::selfPid();
  if (s.hlxOnly) {
    for (int32_t round = 0; round < s.rounds; ++round) {
      const Run hlx = timed(s.seconds, self, named.serverPid(), [&] { return named.roundTrip(request, length); });
      bench::note("large: %s", mode + " " + size + ": library echo " + std::to_string(hlx.micros / 1000) +
                                   " ms, " + std::to_string(hlx.faults) + " faults per echo");
    }
    return;
  }
  std::string out(lineBytes, 'x');
  std::string back(lineBytes, '\0');
  bench::raw::Peer* peer = bench::raw::startPeer(s.self, bench::raw::Link::Socket, lineBytes);
  if (peer == nullptr) {
    bench::note("large: %s", "cannot start the raw peer (" + mode + ", " + size + ")");
    return;
  }
  const int32_t peerPid = bench::raw::peerPid(peer);
#ifdef HLXBENCH_HAVE_ZMQ
  bench::zmqecho::Echo* zmq = bench::zmqecho::start(s.self);
  if (zmq == nullptr) bench::note("large: %s", "cannot start the ZeroMQ REP child; that comparison is skipped");
#endif
  const int64_t serverBefore = bench::raw::peakRssKb(named.serverPid());
  const int64_t serverResidentBefore = bench::raw::rssKb(named.serverPid());
  const int64_t peerResidentBefore = bench::raw::rssKb(peerPid);
  const int64_t peerBefore = bench::raw::peakRssKb(peerPid);
  const auto rawEcho = [&] {
    return bench::raw::sendAll(peer, out.data(), out.size()) && bench::raw::recvExactly(peer, back.data(), back.size());
  };
  const std::string what = mode + ": named echo of a " + size + " string attribute";
  Figure vsRaw(what, "ms", "raw socket echo " + std::to_string(lineBytes) + " B");
  Figure vsZmq(what, "ms", "ZeroMQ REQ/REP echo " + std::to_string(lineBytes) + " B");
  Figure faults(mode + ": page faults per " + size + " echo, client and server", "faults",
                "raw echo: this process and the peer");
  for (int32_t round = 0; round < s.rounds; ++round) {
    const Run hlx = timed(s.seconds, self, named.serverPid(), [&] { return named.roundTrip(request, length); });
    const Run raw = timed(s.seconds, self, peerPid, rawEcho);
    if (hlx.micros > 0 && raw.micros > 0) vsRaw.add(hlx.micros / 1000, raw.micros / 1000);
    if (hlx.faults >= 0 && raw.faults >= 0) faults.add(hlx.faults, raw.faults);
#ifdef HLXBENCH_HAVE_ZMQ
    if (zmq != nullptr) {
      const Run z = timed(s.seconds, self, self, [&] { return bench::zmqecho::roundTrip(zmq, out.data(), out.size(), back.data()); });
      if (hlx.micros > 0 && z.micros > 0) vsZmq.add(hlx.micros / 1000, z.micros / 1000);
    }
#endif
  }
  vsRaw.print();
#ifdef HLXBENCH_HAVE_ZMQ
  vsZmq.print();
  bench::zmqecho::stop(zmq);
#else
  bench::note("large: %s", "libzmq was not found when this was built; the ZeroMQ echo is skipped");
#endif
  faults.print();
  if (memory && serverBefore >= 0) {
    // One connection's growth (KiB), each figure once: the rounds above were
    // all on this connection.
    Figure server(mode + ": server peak RSS growth, one connection of " + size + " echoes", "KiB", "raw peer's growth");
    server.add(static_cast<double>(bench::raw::peakRssKb(named.serverPid()) - serverBefore),
               static_cast<double>(bench::raw::peakRssKb(peerPid) - peerBefore));
    server.print();
    Figure client(mode + ": client peak RSS growth, one connection of " + size + " echoes", "KiB", "line size in KiB");
    client.add(static_cast<double>(bench::raw::peakRssKb(self) - selfBefore), lineBytes / 1024.0);
    client.print();
    // The server polls on its own; the client holds the connection and
    // sends nothing.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Figure idle(mode + ": server RSS growth, one connection quiet for 1 s after " + size + " echoes", "KiB",
                "raw peer's growth");
    idle.add(static_cast<double>(bench::raw::rssKb(named.serverPid()) - serverResidentBefore),
             static_cast<double>(bench::raw::rssKb(peerPid) - peerResidentBefore));
    idle.print();
  }
  bench::raw::stopPeer(peer);
}

}  // namespace

constexpr const char* kUsage =
    "usage: large_bench [--rounds=3] [--seconds=0.4] [--bytes=N] [--no-pin] [--pin-only] [--cpu=N]\n"
    "                   [--hlx-only]\n"
    "Echo of a packet with one large string attribute (64 KiB, 1 MiB, 16 MiB, or --bytes)\n"
    "against a raw socket echo and a ZeroMQ REQ/REP echo, unpinned and on one CPU, with\n"
    "the page faults per echo and the growth of the resident sets.\n"
    "--hlx-only runs only the library's echo, for profiling.\n";

int main(int argc, char** argv) {
  int status = 0;
  if (bench::raw::runRole(argc, argv, &status)) return status;
#ifdef HLXBENCH_HAVE_ZMQ
  if (bench::zmqecho::runRole(argc, argv, &status)) return status;
#endif
  HLXBase::setLogLevel(HLXLogLevel::Error);
  const bench::Options options(argc, argv);
  if (options.help(kUsage)) return 0;
  Setup s;
  s.self = argv[0];
  s.rounds = options.rounds();
  s.seconds = options.seconds();
  s.hlxOnly = options.has("--hlx-only");
  std::vector<std::size_t> sizes{64 * 1024, 1024 * 1024, 16 * 1024 * 1024};
  if (options.has("--bytes")) sizes = {static_cast<std::size_t>(std::max(1.0, options.number("--bytes", 1048576)))};
  if (!options.has("--pin-only")) {
    for (const std::size_t bytes : sizes) measure(s, bytes, "unpinned", true);
  }
  if (options.has("--no-pin")) return 0;
  if (!bench::raw::pinToCpu(static_cast<int32_t>(options.number("--cpu", -1)))) {
    bench::note("large: %s", "cannot pin this process to one CPU; the pinned echoes are skipped");
    return 0;
  }
  // Every process started from here on (server, peers) runs on that CPU.
  const std::string mode = "pinned to CPU " + std::to_string(bench::raw::pinnedCpu());
  for (const std::size_t bytes : sizes) measure(s, bytes, mode, false);
  (void)bench::raw::unpin();
  return 0;
}
