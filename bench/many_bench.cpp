// Many clients: N client processes (4, then 64) make synchronous 100-byte
// bench.echo round trips against one bench_server for a fixed time; next to
// the same number of raw clients against a one-thread epoll echo server
// (Unix socket, messages of the packet line's size) in the same run. The
// figures: the aggregate rate of all clients and the 99th percentile of
// every round trip's time, and the server's CPU time per round trip.
//
//   many_bench [--rounds=3] [--seconds=1] [--clients=4,64] [--bytes=100]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "baseline.h"
#include "client.h"
#include "harness.h"
#include "hlxpipe/foundation/HLXWait.h"

namespace {

using bench::Figure;

// The system clock is used because start and end times cross process boundaries as text, and all
// processes on the machine read the same wall time.
int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Returns at once when ms has already passed, so a client that comes up late starts right away
// with a shorter window.
void waitUntil(int64_t ms) {
  while (wallMs() < ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Round trips from startMs to endMs; writes "count" then every time in µs.
template <typename Op>
int runClient(int64_t startMs, int64_t endMs, const std::string& out, Op op) {
  std::vector<float> times;
  // Up to 200000 samples fit without a reallocation, which would take time from the window even
  // though it falls between two samples.
  times.reserve(200000);
  waitUntil(startMs);
  // The end is checked only before a trip, so one begun just before endMs may finish after it and
  // still counts.
  while (wallMs() < endMs) {
    const bench::Clock::time_point t0 = bench::Clock::now();
    // A failed trip leaves no file behind; the nonzero exit status makes runPhase discard the
    // whole phase.
    if (!op()) return 1;
    times.push_back(static_cast<float>(bench::secondsSince(t0) * 1e6));
  }
  std::ofstream file(out, std::ios::binary);
  // The count goes first as eight bytes in native byte order, because runPhase sizes its read
  // buffer from it.
  const auto count = static_cast<uint64_t>(times.size());
  file.write(reinterpret_cast<const char*>(&count), sizeof count);
  file.write(reinterpret_cast<const char*>(times.data()), static_cast<std::streamsize>(times.size() * sizeof(float)));
  return file ? 0 : 1;
}

// argv: ROLE ADDRESS START END OUT BYTES
int clientRole(char** argv) {
  // The order matches the argument list that runPhase builds, and main calls this only with all
  // six arguments present.
  const std::string role = argv[1];
  const std::string address = argv[2];
  const int64_t start = std::stoll(argv[3]);
  const int64_t end = std::stoll(argv[4]);
  const std::string payload(std::stoul(argv[6]), 'x');
  HLXPipePacket request = bench::echoRequest(payload);
  // Either kind of client connects before runClient waits for the start, so a client that is up in
  // time keeps connection setup out of its window.
  if (role == "--hlx-client") {
    bench::NamedClient client(address);
    if (!client.ready()) return 1;
    const auto length = static_cast<uint32_t>(payload.size());
    return runClient(start, end, argv[5], [&] { return client.roundTrip(request, length); });
  }
  bench::raw::Peer* peer = bench::raw::connectTo(address);
  if (peer == nullptr) return 1;
  // The raw message is as long as the packet's line, not the payload, so both sides move equally
  // large messages.
  std::string out(bench::lineBytes(request), 'x');
  std::string back(out.size(), '\0');
  const int result = runClient(start, end, argv[5], [&] {
    return bench::raw::sendAll(peer, out.data(), out.size()) && bench::raw::recvExactly(peer, back.data(), back.size());
  });
  bench::raw::stopPeer(peer);
  return result;
}

struct Phase {
  double rate = -1;   // round trips per second, all clients
  double p99 = -1;    // µs
  double cpuUs = -1;  // the server's CPU time per round trip, µs
};

// Starts n clients of role against address, waits for them and merges
// what they measured; the CPU time of serverPid is taken around it.
Phase runPhase(const char* self, const char* role, const std::string& address, int32_t n, double seconds, int32_t bytes,
               int32_t serverPid) {
  const int64_t start = wallMs() + 500 + 40 * n;
  const int64_t end = start + static_cast<int64_t>(seconds * 1000);
  std::vector<int32_t> pids;
  std::vector<std::string> files;
  for (int32_t i = 0; i < n; ++i) {
    files.push_back("/tmp/hlxbench-many-" + std::to_string(bench::raw::selfPid()) + "-" + std::to_string(i));
    pids.push_back(bench::raw::spawnSelf(self, {role, address, std::to_string(start), std::to_string(end), files.back(), std::to_string(bytes)}));
  }
  // The clients' connections are made before start; the server's time is
  // taken from then to the end (its idle sleeps cost nothing).
  waitUntil(start);
  const double cpuBefore = bench::cpuNanoseconds(serverPid);
  waitUntil(end);
  const double cpuAfter = bench::cpuNanoseconds(serverPid);
  bool ok = true;
  for (const int32_t pid : pids) {
    int32_t status = 1;
    if (pid <= 0 || !bench::raw::waitChild(pid, static_cast<int32_t>(end - wallMs()) + 10000, &status)) {
      if (pid > 0) bench::raw::killChild(pid);
      ok = false;
    }
    ok = ok && status == 0;
  }
  std::vector<double> all;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    uint64_t count = 0;
    in.read(reinterpret_cast<char*>(&count), sizeof count);
    std::vector<float> times(static_cast<std::size_t>(in ? count : 0));
    in.read(reinterpret_cast<char*>(times.data()), static_cast<std::streamsize>(times.size() * sizeof(float)));
    all.insert(all.end(), times.begin(), times.end());
    std::remove(file.c_str());
  }
  Phase phase;
  if (!ok || all.empty()) return phase;
  phase.rate = static_cast<double>(all.size()) / seconds;
  phase.p99 = bench::percentile(all, 0.99);
  if (cpuBefore >= 0 && cpuAfter >= cpuBefore) phase.cpuUs = (cpuAfter - cpuBefore) / 1000.0 / static_cast<double>(all.size());
  return phase;
}

// "4,64" gives 4 and 64 in that order; empty text gives no counts, and main then runs no phase.
std::vector<int32_t> clientCounts(const std::string& text) {
  std::vector<int32_t> counts;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) counts.push_back(std::stoi(item));
  return counts;
}

}  // namespace

constexpr const char* kUsage =
    "usage: many_bench [--rounds=3] [--seconds=1] [--clients=4,64] [--bytes=100]\n"
    "Aggregate rate and p99 round trip of N client processes against one server,\n"
    "against raw clients of a one-thread epoll echo server.\n";

int main(int argc, char** argv) {
  int status = 0;
  if (bench::raw::runRole(argc, argv, &status)) return status;
  HLXBase::setLogLevel(HLXLogLevel::Error);
  if (argc == 7 && (std::strcmp(argv[1], "--hlx-client") == 0 || std::strcmp(argv[1], "--raw-client") == 0)) {
    return clientRole(argv);
  }
  const bench::Options options(argc, argv);
  if (options.help(kUsage)) return 0;
  const double seconds = options.number("--seconds", 1);
  const auto bytes = static_cast<int32_t>(options.number("--bytes", 100));
  const uint32_t lineBytes = bench::lineBytes(bench::echoRequest(std::string(static_cast<std::size_t>(bytes), 'x')));
  for (const int32_t n : clientCounts(options.text("--clients", "4,64"))) {
    std::string address;
    bench::raw::Peer* epoll = bench::raw::startEchoServer(argv[0], lineBytes, &address);
    const std::string clients = std::to_string(n) + " client processes";
    Figure rate("named aggregate rate, " + clients, "round trips/s", "one-thread epoll echo server");
    Figure p99("named p99 round trip, " + clients, "us", "one-thread epoll echo server");
    Figure cpu("named server CPU per round trip, " + clients, "us", "one-thread epoll echo server");
    for (int32_t round = 0; epoll != nullptr && round < options.rounds(); ++round) {
      // A server of its own per round: one left idle through the raw phase
      // (longer than its idle time-out with many clients) would end, and the
      // clients of the next round would start servers of their own.
      const std::string prefix = bench::freshPrefix("many");
      const int32_t server = bench::raw::spawnSelf(bench::serverProgram().c_str(), {"--max-connections=-1", prefix});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const Phase hlx = server > 0 ? runPhase(argv[0], "--hlx-client", prefix, n, seconds, bytes, server) : Phase{};
      if (server > 0) bench::raw::stopChild(server, 5000);
      const Phase raw = runPhase(argv[0], "--raw-client", address, n, seconds, bytes, bench::raw::peerPid(epoll));
      if (hlx.rate > 0 && raw.rate > 0) {
        rate.add(hlx.rate, raw.rate);
        p99.add(hlx.p99, raw.p99);
        if (hlx.cpuUs > 0 && raw.cpuUs > 0) cpu.add(hlx.cpuUs, raw.cpuUs);
      }
    }
    if (rate.empty()) bench::note("many: %s", clients + ": a client failed or nothing was measured");
    rate.print();
    p99.print();
    cpu.print();
    bench::raw::stopPeer(epoll);
  }
  return 0;
}
