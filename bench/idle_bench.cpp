// Idle wake-ups: how often an idle hlxpipe-server (no client, then with one
// client holding a connection) and that idle client are woken, counted as
// the context switches of all their threads over a window, next to a
// process that sleeps in a loop of 50 ms, all in the same window.
//
//   idle_bench [--rounds=3] [--window=2]   (seconds per round)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "baseline.h"
#include "client.h"
#include "harness.h"
#include "hlxpipe/foundation/HLXWait.h"

namespace {

using bench::Figure;


int sleepLoop(double seconds) {
  const bench::Clock::time_point start = bench::Clock::now();
  while (bench::secondsSince(start) < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

// Wake-ups per second of each pid over one window.
std::vector<double> sample(const std::vector<int32_t>& pids, double window) {
  std::vector<int64_t> before;
  for (const int32_t pid : pids) before.push_back(bench::raw::wakeups(pid));
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  std::vector<double> perSecond;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    const int64_t after = bench::raw::wakeups(pids[i]);
    perSecond.push_back(after < 0 || before[i] < 0 ? -1 : static_cast<double>(after - before[i]) / window);
  }
  return perSecond;
}

}  // namespace

constexpr const char* kUsage =
    "usage: idle_bench [--rounds=3] [--window=2]\n"
    "Wake-ups per second of an idle hlxpipe-server (no client, one idle client) and of\n"
    "that client, against a 50 ms sleep loop; --window is the seconds per round.\n";

int main(int argc, char** argv) {
  HLXBase::setLogLevel(HLXLogLevel::Error);
  if (argc == 3 && std::strcmp(argv[1], "--idle-client") == 0) return bench::idleClient(argv[2], 5000);
  if (argc == 2 && std::strcmp(argv[1], "--sleep-loop") == 0) return sleepLoop(3600);
  const bench::Options options(argc, argv);
  if (options.help(kUsage)) return 0;
  const double window = options.number("--window", 2);
  const int32_t rounds = options.rounds();
  if (bench::raw::wakeups(bench::raw::selfPid()) < 0) {
    bench::note("idle: %s", "this system gives no context-switch counts; skipped");
    return 0;
  }
  const std::string lonePrefix = bench::freshPrefix("idle");
  const std::string busyPrefix = bench::freshPrefix("idle");
  const int32_t lone = bench::raw::spawnSelf(bench::toolsServer().c_str(), {"--idle-ms", "0", lonePrefix});
  const int32_t served = bench::raw::spawnSelf(bench::toolsServer().c_str(), {"--idle-ms", "0", busyPrefix});
  const int32_t sleeper = bench::raw::spawnSelf(argv[0], {"--sleep-loop"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // both servers are up
  const int32_t client = bench::raw::spawnSelf(argv[0], {"--idle-client", busyPrefix});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // connected, handshake done
  Figure loneFigure("idle hlxpipe-server, no client", "wake-ups/s", "50 ms sleep loop");
  Figure servedFigure("idle hlxpipe-server, one idle client", "wake-ups/s", "50 ms sleep loop");
  Figure clientFigure("idle client holding a connection, 50 ms poll loop", "wake-ups/s", "50 ms sleep loop");
  for (int32_t round = 0; round < rounds; ++round) {
    const std::vector<double> w = sample({lone, served, client, sleeper}, window);
    if (w[3] <= 0) continue;
    if (w[0] >= 0) loneFigure.add(w[0], w[3]);
    if (w[1] >= 0) servedFigure.add(w[1], w[3]);
    if (w[2] >= 0) clientFigure.add(w[2], w[3]);
  }
  loneFigure.print();
  servedFigure.print();
  clientFigure.print();
  bench::raw::stopChild(client, 3000);
  bench::raw::stopChild(lone, 3000);
  bench::raw::stopChild(served, 3000);
  bench::raw::stopChild(sleeper, 1000);
  return 0;
}
