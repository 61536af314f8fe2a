// Synchronous round trips: a 100-byte bench.echo and its answer over the
// named-pipe conduit and over the anonymous conduit, each next to a raw
// ping-pong of the same number of bytes (a Unix socket, resp. a pipe; on
// Windows a named pipe, resp. an anonymous pipe) in the same run; unpinned,
// then with this process and every peer on one CPU. With --threads=N it
// measures instead N threads of one process, each with its own conduit and
// server, against one thread alone.
//
//   roundtrip_bench [--rounds=3] [--seconds=0.4] [--bytes=100] [--no-pin]
//                   [--pin-only] [--cpu=N] [--threads=16]
//                   [--idle-clients=255]
//                   [--profile=named|anonymous|socket|pipe --calls=N [--pin]]
//
// --idle-clients=N starts an hlxpipe-server and N client processes that hold
// a connection and poll in a 50 ms loop, and counts the server's threads,
// next to a one-thread epoll echo server holding N idle connections.
//
// --profile makes exactly N round trips of one kind and nothing else, so that
// a tool wrapped around the run (perf stat, strace -c) divides its counts by
// N: the costs of one round trip, the start of the partner included once.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "baseline.h"
#include "client.h"
#include "harness.h"
#include "hlxpipe/foundation/HLXWait.h"

namespace {

using bench::Figure;
using bench::raw::Link;

// One raw peer and a round trip of size bytes to it.
class RawEcho {
 public:
  RawEcho(const char* self, Link link, uint32_t size)
      : peer_(bench::raw::startPeer(self, link, size)), out_(size, 'x'), back_(size, '\0') {}
  ~RawEcho() { bench::raw::stopPeer(peer_); }
  RawEcho(const RawEcho&) = delete;
  RawEcho& operator=(const RawEcho&) = delete;
  [[nodiscard]] bool ready() const { return peer_ != nullptr; }
  bool roundTrip() {
    return bench::raw::sendAll(peer_, out_.data(), out_.size()) &&
           bench::raw::recvExactly(peer_, back_.data(), back_.size());
  }

 private:
  bench::raw::Peer* peer_;
  std::string out_;
  std::string back_;
};

struct Setup {
  const char* self;
  std::string payload;
  uint32_t lineBytes;
  int32_t rounds;
  double seconds;
};

void measureMode(const Setup& s, const std::string& mode) {
  bench::NamedClient named;
  bench::AnonymousClient anonymous;
  RawEcho socketPeer(s.self, Link::Socket, s.lineBytes);
  RawEcho pipePeer(s.self, Link::Pipe, s.lineBytes);
  HLXPipePacket request = bench::echoRequest(s.payload);
  const auto length = static_cast<uint32_t>(s.payload.size());
  Figure namedFigure("named sync round trip " + std::to_string(length) + " B, " + mode, "us",
                     "raw socket ping-pong " + std::to_string(s.lineBytes) + " B");
  Figure anonFigure("anonymous sync round trip " + std::to_string(length) + " B, " + mode, "us",
                    "raw pipe ping-pong " + std::to_string(s.lineBytes) + " B");
  if (!named.ready() || !socketPeer.ready()) bench::note("named (%s): cannot start the server or the peer", mode);
  if (!anonymous.ready() || !pipePeer.ready()) bench::note("anonymous (%s): cannot start the child or the peer", mode);
  for (int32_t round = 0; round < s.rounds; ++round) {
    if (named.ready() && socketPeer.ready()) {
      const double hlx = bench::microsPerCall(s.seconds, [&] { return named.roundTrip(request, length); });
      const double raw = bench::microsPerCall(s.seconds, [&] { return socketPeer.roundTrip(); });
      if (hlx > 0 && raw > 0) namedFigure.add(hlx, raw);
    }
    if (anonymous.ready() && pipePeer.ready()) {
      const double hlx = bench::microsPerCall(s.seconds, [&] { return anonymous.roundTrip(request, length); });
      const double raw = bench::microsPerCall(s.seconds, [&] { return pipePeer.roundTrip(); });
      if (hlx > 0 && raw > 0) anonFigure.add(hlx, raw);
    }
  }
  namedFigure.print();
  anonFigure.print();
}

// Runs op on n threads at once for the given time; the mean of the
// threads' microseconds per call (negative when one failed).
template <typename Op>
double perThread(int32_t n, double seconds, Op op) {
  std::vector<double> results(static_cast<std::size_t>(n), -1);
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < n; ++t) {
    threads.emplace_back([&, t] { results[static_cast<std::size_t>(t)] = bench::microsPerCall(seconds, [&] { return op(t); }); });
  }
  for (std::thread& thread : threads) thread.join();
  double sum = 0;
  for (const double r : results) {
    if (r <= 0) return -1;
    sum += r;
  }
  return sum / n;
}

void measureThreads(const Setup& s, int32_t n) {
  std::vector<std::unique_ptr<bench::NamedClient>> clients;
  std::vector<std::unique_ptr<RawEcho>> peers;
  for (int32_t t = 0; t < n; ++t) {
    clients.push_back(std::make_unique<bench::NamedClient>());
    peers.push_back(std::make_unique<RawEcho>(s.self, Link::Socket, s.lineBytes));
    if (!clients.back()->ready() || !peers.back()->ready()) {
      bench::note("threads: cannot start server or peer %s", std::to_string(t));
      return;
    }
  }
  const auto length = static_cast<uint32_t>(s.payload.size());
  std::vector<HLXPipePacket> requests;
  for (int32_t t = 0; t < n; ++t) requests.push_back(bench::echoRequest(s.payload));
  const auto hlxOp = [&](int32_t t) {
    return clients[static_cast<std::size_t>(t)]->roundTrip(requests[static_cast<std::size_t>(t)], length);
  };
  const auto rawOp = [&](int32_t t) { return peers[static_cast<std::size_t>(t)]->roundTrip(); };
  const std::string threads = std::to_string(n) + " threads";
  Figure hlxFigure("named round trip per thread, " + threads, "us", "one thread alone");
  Figure rawFigure("raw socket round trip per thread, " + threads, "us", "one raw thread alone");
  for (int32_t round = 0; round < s.rounds; ++round) {
    const double hlxOne = perThread(1, s.seconds, hlxOp);
    const double hlxMany = perThread(n, s.seconds, hlxOp);
    const double rawOne = perThread(1, s.seconds, rawOp);
    const double rawMany = perThread(n, s.seconds, rawOp);
    if (hlxOne > 0 && hlxMany > 0) hlxFigure.add(hlxMany, hlxOne);
    if (rawOne > 0 && rawMany > 0) rawFigure.add(rawMany, rawOne);
  }
  hlxFigure.print();
  rawFigure.print();
}


// The threads of process pid (Linux: its /proc task entries); -1 where the
// system does not show them.
int32_t threadsOf(int32_t pid) {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  if (pid <= 0 || !std::filesystem::is_directory(tasks, error)) return -1;
  int32_t count = 0;
  for (auto it = std::filesystem::directory_iterator(tasks, error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    ++count;
  }
  return count;
}

// The server's threads with n idle clients, against the epoll server's
// with n idle connections.
void measureIdle(const Setup& s, int32_t n) {
  const std::string prefix = bench::freshPrefix("idle");
  const int32_t server = bench::raw::spawnSelf(bench::toolsServer().c_str(), {"--idle-ms", "0", prefix});
  std::string address;
  bench::raw::Peer* epoll = bench::raw::startEchoServer(s.self, s.lineBytes, &address);
  std::vector<int32_t> clients;
  std::vector<bench::raw::Peer*> connections;
  // The first client starts nothing (the server runs); the others follow.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int32_t i = 0; i < n && server > 0 && epoll != nullptr; ++i) {
    clients.push_back(bench::raw::spawnSelf(s.self, {"--idle-client=" + prefix}));
    connections.push_back(bench::raw::connectTo(address));
  }
  // Every client connected and its handshake done; its threads started.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000 + 10 * n));
  const std::string what = std::to_string(n) + " idle clients";
  Figure threads("hlxpipe-server threads, " + what, "threads", "one-thread epoll echo server, " + std::to_string(n) + " idle connections");
  for (int32_t round = 0; round < s.rounds && server > 0 && epoll != nullptr; ++round) {
    const int32_t hlx = threadsOf(server);
    const int32_t raw = threadsOf(bench::raw::peerPid(epoll));
    if (hlx > 0 && raw > 0) threads.add(hlx, raw);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (threads.empty()) bench::note("idle: %s", what + ": the servers could not be started or show no threads");
  threads.print();
  // Each client ends within a poll loop of its own; sixteen at a time.
  std::vector<std::thread> stoppers;
  for (std::size_t first = 0; first < 16; ++first) {
    stoppers.emplace_back([&clients, first] {
      for (std::size_t i = first; i < clients.size(); i += 16) {
        if (clients[i] > 0) bench::raw::stopChild(clients[i], 5000);
      }
    });
  }
  for (std::thread& stopper : stoppers) stopper.join();
  for (bench::raw::Peer* connection : connections) bench::raw::stopPeer(connection);
  bench::raw::stopPeer(epoll);
  if (server > 0) bench::raw::stopChild(server, 5000);
}

// Runs calls round trips of one kind; false when one failed or the partner
// could not start.
bool profile(const Setup& s, const std::string& kind, int64_t calls) {
  std::function<bool()> op;
  std::unique_ptr<bench::NamedClient> named;
  std::unique_ptr<bench::AnonymousClient> anonymous;
  std::unique_ptr<RawEcho> raw;
  HLXPipePacket request = bench::echoRequest(s.payload);
  const auto length = static_cast<uint32_t>(s.payload.size());
  if (kind == "named") {
    named = std::make_unique<bench::NamedClient>();
    if (named->ready()) op = [&] { return named->roundTrip(request, length); };
  } else if (kind == "anonymous") {
    anonymous = std::make_unique<bench::AnonymousClient>();
    if (anonymous->ready()) op = [&] { return anonymous->roundTrip(request, length); };
  } else if (kind == "socket" || kind == "pipe") {
    raw = std::make_unique<RawEcho>(s.self, kind == "socket" ? Link::Socket : Link::Pipe, s.lineBytes);
    if (raw->ready()) op = [&] { return raw->roundTrip(); };
  } else {
    bench::note("--profile: unknown kind %s (named, anonymous, socket or pipe)", kind);
    return false;
  }
  if (!op) {
    bench::note("--profile: cannot start the partner for %s", kind);
    return false;
  }
  const auto start = bench::Clock::now();
  for (int64_t i = 0; i < calls; ++i) {
    if (!op()) return false;
  }
  std::printf("PROFILE|%s|%lld round trips|%.4g us each\n", kind.c_str(), static_cast<long long>(calls),
              bench::secondsSince(start) * 1e6 / static_cast<double>(calls));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (bench::raw::runRole(argc, argv, &status)) return status;
  HLXBase::setLogLevel(HLXLogLevel::Error);
  if (argc == 2 && std::strncmp(argv[1], "--idle-client=", 14) == 0) return bench::idleClient(argv[1] + 14, 10000);
  const bench::Options options(argc, argv);
  Setup s;
  s.self = argv[0];
  s.payload.assign(static_cast<std::size_t>(options.number("--bytes", 100)), 'x');
  s.lineBytes = bench::lineBytes(bench::echoRequest(s.payload));
  s.rounds = options.rounds();
  s.seconds = options.seconds();
  if (options.has("--help")) {
    std::printf("roundtrip_bench [--rounds=3] [--seconds=0.4] [--bytes=100] [--no-pin] [--pin-only]\n"
                "                [--cpu=N] [--threads=16]\n"
                "                [--idle-clients=255]\n"
                "                [--profile=named|anonymous|socket|pipe --calls=N [--pin]]\n"
                "Synchronous round trips against a raw socket and two plain pipes, unpinned and on\n"
                "one CPU; --threads: N threads of one process; --idle-clients: the server's threads\n"
                "with N idle clients against a one-thread epoll server.\n");
    return 0;
  }
  if (options.has("--profile")) {
    if (options.has("--pin") && !bench::raw::pinToCpu(static_cast<int32_t>(options.number("--cpu", -1)))) {
      bench::note("--profile: %s", "cannot pin this process to one CPU");
      return 1;
    }
    const auto calls = static_cast<int64_t>(options.number("--calls", 100000));
    return profile(s, options.text("--profile", ""), calls < 1 ? 1 : calls) ? 0 : 1;
  }
  if (options.has("--idle-clients")) {
    measureIdle(s, static_cast<int32_t>(options.number("--idle-clients", 255)));
    return 0;
  }
  if (options.has("--threads")) {
    measureThreads(s, static_cast<int32_t>(options.number("--threads", 16)));
    return 0;
  }
  if (!options.has("--pin-only")) measureMode(s, "unpinned");
  if (options.has("--no-pin")) return 0;
  if (!bench::raw::pinToCpu(static_cast<int32_t>(options.number("--cpu", -1)))) {
    bench::note("pinned: %s", "cannot pin this process to one CPU; skipped");
    return 0;
  }
  measureMode(s, "pinned to CPU " + std::to_string(bench::raw::pinnedCpu()));
  (void)bench::raw::unpin();
  return 0;
}
