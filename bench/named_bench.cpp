// Named-pipe conduit speed: a synchronous request and its answer between a
// client and a server process, and asynchronous packets one way from one
// client, each next to a plain local-socket baseline between the bench and
// a child process in the same run.
//
// The program plays three roles, chosen by its command line:
//   named_bench [benchmark flags]   runs the benchmarks (the client side)
//   named_bench PREFIX              serves the facility "bench" on the named
//                                   pipe of the prefix; this is how the
//                                   client's connect starts it
//   named_bench --peer-echo=BASE    plain baseline peer: echoes what comes on
//   named_bench --peer-sink=BASE    the pipe BASE\up back on BASE\down, or
//                                   swallows lines and answers "ok" to "done"
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "hlxpipe/foundation/HLXWait.h"
#include "hlxpipe/server/HLXPipeServer.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "platform/platform.h"

namespace {

namespace platform = hlxpipe::platform;

// This program's own path, from argv[0]: the server program that connect
// starts and the baseline peer.
const char* gSelf = nullptr;

constexpr int32_t kStartMs = 5000;  // bound on starting and reaching a child
constexpr int32_t kPassMs = 50;     // the serving loop's longest sleep
constexpr int32_t kServerIdlePolls = 5000 / kPassMs;
constexpr uint32_t kMessageBytes = 200;  // one baseline message, about one packet line

const std::string kPayload(180, 'x');

std::string uniqueSuffix() {
  static std::atomic<int32_t> counter{0};
  return std::to_string(platform::currentProcessId()) + "-" + std::to_string(counter.fetch_add(1));
}

// ---------------------------------------------------------------- server role

// "echo" answers with the request's attributes; "count" counts silently
// (no answer); "total" answers COUNT, the number counted so far.
class BenchFacility : public HLXPipeFacility {
 public:
  BenchFacility() {
    registerFunction(TStr("echo"), &echo);
    registerFunction(TStr("count"), &count);
    registerFunction(TStr("total"), &total);
  }
  TStr facility() override { return TStr("bench"); }

 private:
  static int32_t echo(HLXPipeSession*, HLXPipePacket* request, HLXPipePacket* response) {
    response->setAttributes(request->attributes());
    return 0;
  }
  static int32_t count(HLXPipeSession*, HLXPipePacket*, HLXPipePacket*) {
    ++sCount;
    return 1;
  }
  static int32_t total(HLXPipeSession*, HLXPipePacket*, HLXPipePacket* response) {
    response->setAttribute(TStr("COUNT"), sCount);
    return 0;
  }
  static inline int32_t sCount = 0;
};

// Serves one client the way the server program does (poll, then an
// alertable sleep) and ends at the first idle poll after its goodbye, or
// after a few idle seconds when no client comes.
int serve(const char* prefix) {
  auto* facility = new BenchFacility;
  HLXPipeConduit::registerFacility(facility, TStr::null);
  int status = 0;
  {
    HLXPipeServer server(TStr(prefix), 1);
    if (server.conduit() == nullptr) {
      status = 1;
    } else {
      server.setTimeout(kServerIdlePolls);
      while (!server.hasTerminated()) {
        server.poll();
        HLXSleep(kPassMs, true);
      }
    }
  }
  HLXPipeConduit::unregisterFacility(TStr("bench"));
  facility->release();
  return status;
}

// ---------------------------------------------------------------- plain baseline

std::string baselinePipe(const std::string& base, const char* direction) {
  return base + "\\" + direction;
}

bool readExactly(platform::Handle handle, char* buffer, uint32_t length) {
  uint32_t have = 0;
  while (have < length) {
    uint32_t got = 0;
    if (!platform::readFile(handle, buffer + have, length - have, &got) || got == 0) return false;
    have += got;
  }
  return true;
}

bool writeAll(platform::Handle handle, const void* data, uint32_t length) {
  uint32_t written = 0;
  return platform::writeFile(handle, data, length, &written) && written == length;
}

// Opens a pipe for writing, retrying until its server has made it.
platform::Handle openWhenThere(const std::string& name) {
  const uint64_t deadline = platform::monotonicMs() + kStartMs;
  for (;;) {
    platform::Handle handle = platform::openNamedPipeForWrite(name.c_str());
    if (platform::isUsable(handle)) return handle;
    if (platform::monotonicMs() > deadline) return platform::invalidHandle();
    platform::sleepEx(5, false);
  }
}

// Waits for the client of an inbound instance; one that came first counts.
bool acceptClient(platform::Handle instance) {
  return platform::connectNamedPipe(instance) ||
         platform::lastError() == platform::kErrorPipeConnected;
}

// The peer's side of a baseline: opens BASE\down first (the bench made it
// before starting the peer), then makes BASE\up, so that once the bench
// reaches BASE\up its own accept on BASE\down returns at once.
int peer(bool echo, const std::string& base) {
  platform::Handle down = openWhenThere(baselinePipe(base, "down"));
  if (!platform::isUsable(down)) return 1;
  platform::Handle up = platform::createNamedPipeInbound(baselinePipe(base, "up").c_str());
  if (!platform::isUsable(up) || !acceptClient(up)) return 1;
  char buffer[65536];
  std::string tail;
  for (;;) {
    uint32_t got = 0;
    if (!platform::readFile(up, buffer, sizeof buffer, &got) || got == 0) break;
    if (echo) {
      if (!writeAll(down, buffer, got)) break;
      continue;
    }
    tail.append(buffer, got);
    if (tail.size() > 5) tail.erase(0, tail.size() - 5);
    if (tail == "done\n") {
      if (!writeAll(down, "ok\n", 3)) break;
      tail.clear();
    }
  }
  (void)platform::closeHandle(up);
  (void)platform::closeHandle(down);
  return 0;
}

// The bench's side of a baseline: a peer process and one socket each way.
class PlainPeer {
 public:
  explicit PlainPeer(const char* role) {
    const std::string base = "\\\\.\\pipe\\Corvadel\\namedbench\\" + uniqueSuffix();
    down_ = platform::createNamedPipeInbound(baselinePipe(base, "down").c_str());
    if (!platform::isUsable(down_)) return;
    const std::string argument = std::string(role) + "=" + base;
    if (!platform::spawnProcess(gSelf, argument.c_str(), false, nullptr, nullptr, &pid_)) {
      pid_ = 0;
      return;
    }
    up_ = openWhenThere(baselinePipe(base, "up"));
    ready_ = platform::isUsable(up_) && acceptClient(down_);
  }
  // Closing the bench's write end ends the peer's read, so the peer exits.
  ~PlainPeer() {
    if (platform::isUsable(up_)) (void)platform::closeHandle(up_);
    if (pid_ != 0) {
      int32_t exitCode = 0;
      if (platform::waitForProcess(pid_, kStartMs, &exitCode) != platform::kErrorSuccess) {
        (void)platform::terminateProcess(pid_);
        (void)platform::waitForProcess(pid_, kStartMs, &exitCode);
      }
    }
    if (platform::isUsable(down_)) (void)platform::closeHandle(down_);
  }
  PlainPeer(const PlainPeer&) = delete;
  PlainPeer& operator=(const PlainPeer&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] platform::Handle toPeer() const { return up_; }
  [[nodiscard]] platform::Handle fromPeer() const { return down_; }

 private:
  platform::Handle down_ = platform::invalidHandle();
  platform::Handle up_ = platform::invalidHandle();
  uint32_t pid_ = 0;
  bool ready_ = false;
};

// ---------------------------------------------------------------- conduit client

// A client conduit whose connect starts this program as the server of a
// fresh prefix; at the end it says goodbye and waits for the server to end.
class BenchClient {
 public:
  BenchClient() {
    const std::string prefix = "namedbench/" + uniqueSuffix();
    conduit_ = HLXPipeNamedConduit::connect(TStr(gSelf), TStr(prefix.c_str()), kStartMs);
    if (conduit_ == nullptr) return;
    conduit_->setReplyTimeout(kStartMs);
    serverPid_ = static_cast<uint32_t>(conduit_->serverProcess().pid());
  }
  ~BenchClient() {
    if (conduit_ == nullptr) return;
    conduit_->close(true, true, true);
    conduit_->release();
    if (serverPid_ != 0) {
      int32_t exitCode = 0;
      if (platform::waitForProcess(serverPid_, kStartMs, &exitCode) != platform::kErrorSuccess) {
        (void)platform::terminateProcess(serverPid_);
        (void)platform::waitForProcess(serverPid_, kStartMs, &exitCode);
      }
    }
  }
  BenchClient(const BenchClient&) = delete;
  BenchClient& operator=(const BenchClient&) = delete;

  [[nodiscard]] bool ready() const {
    return conduit_ != nullptr && serverPid_ != 0 && conduit_->handshakeAnswered();
  }
  [[nodiscard]] HLXPipeNamedConduit* conduit() const { return conduit_; }

 private:
  HLXPipeNamedConduit* conduit_ = nullptr;
  uint32_t serverPid_ = 0;
};

// ---------------------------------------------------------------- benchmarks

void BM_PlainSocketPingPong(benchmark::State& state) {
  PlainPeer peerProcess("--peer-echo");
  if (!peerProcess.ready()) {
    state.SkipWithError("cannot start the peer");
    return;
  }
  char message[kMessageBytes];
  std::memset(message, 'x', sizeof message);
  char back[kMessageBytes];
  for (auto _ : state) {
    if (!writeAll(peerProcess.toPeer(), message, sizeof message) ||
        !readExactly(peerProcess.fromPeer(), back, sizeof back)) {
      state.SkipWithError("peer gone");
      break;
    }
  }
}

void BM_NamedConduitSyncRoundTrip(benchmark::State& state) {
  BenchClient client;
  if (!client.ready()) {
    state.SkipWithError("cannot start or reach the server");
    return;
  }
  for (auto _ : state) {
    HLXPipePacket request(TStr("bench.echo"), nullptr, HLXPipe::Synchronous);
    request.setAttribute(TStr("DATA"), TStr(kPayload.c_str()));
    HLXPipePacket reply;
    if (client.conduit()->send(&request, &reply, 0) != 0 ||
        reply.attributeAsString(TStr("DATA")).length() != static_cast<int32_t>(kPayload.size())) {
      state.SkipWithError("no reply");
      break;
    }
  }
}

void BM_PlainSocketOneWay(benchmark::State& state) {
  PlainPeer peerProcess("--peer-sink");
  if (!peerProcess.ready()) {
    state.SkipWithError("cannot start the peer");
    return;
  }
  std::string line(kMessageBytes - 1, 'x');
  line += "\n";
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    bool ok = true;
    for (int64_t i = 0; ok && i < batch; ++i) {
      ok = writeAll(peerProcess.toPeer(), line.data(), static_cast<uint32_t>(line.size()));
    }
    char answer[3];
    if (!ok || !writeAll(peerProcess.toPeer(), "done\n", 5) ||
        !readExactly(peerProcess.fromPeer(), answer, sizeof answer)) {
      state.SkipWithError("peer gone");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_NamedConduitAsyncOneWay(benchmark::State& state) {
  BenchClient client;
  if (!client.ready()) {
    state.SkipWithError("cannot start or reach the server");
    return;
  }
  HLXPipeNamedConduit* conduit = client.conduit();
  const int64_t batch = state.range(0);
  int32_t expected = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) {
      HLXPipePacket packet(TStr("bench.count"), nullptr, HLXPipe::Asynchronous);
      packet.setAttribute(TStr("DATA"), TStr(kPayload.c_str()));
      conduit->send(&packet, nullptr, 0);
    }
    expected += static_cast<int32_t>(batch);
    // The answer to a synchronous request after them shows that the server
    // has taken every one of them.
    HLXPipePacket total(TStr("bench.total"), nullptr, HLXPipe::Synchronous);
    HLXPipePacket reply;
    if (conduit->send(&total, &reply, 0) != 0 || reply.attributeAsInt(TStr("COUNT")) != expected) {
      state.SkipWithError("packets lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

}  // namespace

BENCHMARK(BM_PlainSocketPingPong)->UseRealTime();
BENCHMARK(BM_NamedConduitSyncRoundTrip)->UseRealTime();
BENCHMARK(BM_PlainSocketOneWay)->Arg(1000)->UseRealTime();
BENCHMARK(BM_NamedConduitAsyncOneWay)->Arg(1000)->UseRealTime();

int main(int argc, char** argv) {
  gSelf = argv[0];
  if (argc == 2) {
    const std::string role = argv[1];
    if (role.rfind("--peer-echo=", 0) == 0) return peer(true, role.substr(12));
    if (role.rfind("--peer-sink=", 0) == 0) return peer(false, role.substr(12));
    if (role[0] != '-') return serve(argv[1]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
