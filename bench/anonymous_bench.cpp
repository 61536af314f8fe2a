// Anonymous conduit speed: a synchronous request and its answer between a
// parent and a spawned child, and asynchronous packets one way, each next
// to a plain pipe baseline between the same two programs in the same run.
// BM_SyncRoundTripAgainstPlain takes both round trips in turns, so that a
// machine whose load drifts during the run still gives a fair ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "hlxpipe/foundation/TProcess.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "platform/platform.h"

namespace {

// Measures what a message costs over a conduit compared with bare pipes, with one child program
// started in different roles. PlainEcho and ConduitEcho own their child for their whole lifetime,
// so process start-up stays outside the timed loops; started() has to be checked before
// roundTrip(), which sends one message and blocks for the answer. The one-way benchmarks send a
// batch and close it with a question to the child, so an iteration lasts until the child has
// answered for that batch, not just until the last write returned.
std::string childPath() {
  return std::string(HLXPIPE_TEST_BIN_DIR) + "/facility_child" HLXPIPE_EXE_SUFFIX;
}

// Built once, so filling the text is not timed; the TStr made from it for a packet is.
const std::string kPayload(180, 'x');

// A pipe may deliver a message in pieces, so this loops until length bytes are in. With length 200
// and a first read of 120, the second read starts at buffer + 120 and asks for the 80 left. A
// failed read or one of zero bytes gives false.
bool readExactly(void* handle, char* buffer, uint32_t length) {
  uint32_t have = 0;
  while (have < length) {
    uint32_t got = 0;
    if (!hlxpipe::platform::readFile(handle, buffer + have, length - have, &got) || got == 0) {
      return false;
    }
    have += got;
  }
  return true;
}

// The plain baseline: 200 bytes to a child that echoes them, and back.
class PlainEcho {
 public:
  PlainEcho() : child_(TStr(childPath().c_str()), "raw") {
    // -1 is the result that counts as started. After any other result both handles stay null,
    // which is what started() and the destructor go by.
    if (child_.execute(true, true) != -1) return;
    toChild_ = child_.fromDescriptor("stdin");
    fromChild_ = child_.fromDescriptor("stdout");
    std::memset(message_, 'x', sizeof message_);
  }
  PlainEcho(const PlainEcho&) = delete;
  PlainEcho& operator=(const PlainEcho&) = delete;
  ~PlainEcho() {
    // The destructor body runs before the members are destroyed, so both pipe ends are closed
    // while child_ still exists.
    if (toChild_ != nullptr) (void)hlxpipe::platform::closeHandle(toChild_);
    if (fromChild_ != nullptr) (void)hlxpipe::platform::closeHandle(fromChild_);
  }
  bool started() const { return toChild_ != nullptr; }
  bool roundTrip() {
    uint32_t written = 0;
    (void)hlxpipe::platform::writeFile(toChild_, message_, sizeof message_, &written);
    return readExactly(fromChild_, back_, sizeof back_);
  }

 private:
  TProcess child_;
  void* toChild_ = nullptr;
  void* fromChild_ = nullptr;
  char message_[200];
  char back_[200];
};

// The conduit: a synchronous "child.echo" with 180 bytes of data.
class ConduitEcho {
 public:
  ConduitEcho() : conduit_(HLXPipeAnonymousConduit::spawn(TStr(childPath().c_str()))) {
    if (conduit_ != nullptr) session_ = conduit_->newSession();
  }
  ConduitEcho(const ConduitEcho&) = delete;
  ConduitEcho& operator=(const ConduitEcho&) = delete;
  ~ConduitEcho() {
    // Without a conduit there is no session either. Otherwise the session, which came from the
    // conduit, is released before the conduit is closed and released.
    if (conduit_ == nullptr) return;
    session_->release();
    conduit_->close(true, true, true);
    conduit_->release();
  }
  bool started() const { return conduit_ != nullptr; }
  // Needs started() to be true, since session_ is null otherwise. Building the packet and its DATA
  // attribute is part of the measured time; a send result of 0 counts as success, and the content
  // of the reply is not compared.
  bool roundTrip() {
    HLXPipePacket request("child.echo", nullptr, HLXPipe::Synchronous);
    request.setAttribute("DATA", TStr(kPayload.c_str()));
    HLXPipePacket reply;
    return session_->send(&request, &reply) == 0;
  }

 private:
  HLXPipeAnonymousConduit* conduit_;
  HLXPipeSession* session_ = nullptr;
};

void BM_PlainPipePingPong(benchmark::State& state) {
  PlainEcho plain;
  if (!plain.started()) {
    state.SkipWithError("cannot start the child");
    return;
  }
  for (auto _ : state) {
    if (!plain.roundTrip()) state.SkipWithError("child gone");
  }
}

void BM_ConduitSyncRoundTrip(benchmark::State& state) {
  ConduitEcho conduit;
  if (!conduit.started()) {
    state.SkipWithError("cannot start the child");
    return;
  }
  for (auto _ : state) {
    if (!conduit.roundTrip()) state.SkipWithError("no reply");
  }
}

// One plain round trip and one conduit round trip per iteration, each timed
// on its own: "ratio" is the conduit's time over the plain one's.
void BM_SyncRoundTripAgainstPlain(benchmark::State& state) {
  PlainEcho plain;
  ConduitEcho conduit;
  if (!plain.started() || !conduit.started()) {
    state.SkipWithError("cannot start the children");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration plainTime{};
  Clock::duration conduitTime{};
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    if (!plain.roundTrip()) state.SkipWithError("child gone");
    // t1 ends the plain span and begins the conduit span, so the two add up without a gap.
    const Clock::time_point t1 = Clock::now();
    if (!conduit.roundTrip()) state.SkipWithError("no reply");
    conduitTime += Clock::now() - t1;
    plainTime += t1 - t0;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double plainUs = std::chrono::duration<double, std::micro>(plainTime).count();
  const double conduitUs = std::chrono::duration<double, std::micro>(conduitTime).count();
  // The test avoids a division by zero when no iteration ran. With 1000 iterations, 20000 us plain
  // and 50000 us conduit, the counters are 20, 50 and a ratio of 2.5.
  if (iterations > 0 && plainUs > 0) {
    state.counters["plain_us"] = plainUs / iterations;
    state.counters["conduit_us"] = conduitUs / iterations;
    state.counters["ratio"] = conduitUs / plainUs;
  }
}

void BM_PlainPipeOneWay(benchmark::State& state) {
  TProcess child(TStr(childPath().c_str()), "sink");
  if (child.execute(true, true) != -1) {
    state.SkipWithError("cannot start the child");
    return;
  }
  void* toChild = child.fromDescriptor("stdin");
  void* fromChild = child.fromDescriptor("stdout");
  // 199 letters and the newline make 200 bytes, the message size PlainEcho uses.
  std::string line(199, 'x');
  line += "\n";
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    uint32_t written = 0;
    for (int64_t i = 0; i < batch; ++i) {
      (void)hlxpipe::platform::writeFile(toChild, line.data(), static_cast<uint32_t>(line.size()), &written);
    }
    (void)hlxpipe::platform::writeFile(toChild, "done\n", 5, &written);
    // Room for the three bytes of "ok\n". Waiting for them puts the child's reading of the batch
    // inside the iteration.
    char ok[3];
    if (!readExactly(fromChild, ok, sizeof ok)) state.SkipWithError("child gone");
  }
  // The "done" line is not counted: 50 iterations with a batch of 1000 give 50000 items.
  state.SetItemsProcessed(state.iterations() * batch);
  (void)hlxpipe::platform::closeHandle(toChild);
  (void)hlxpipe::platform::closeHandle(fromChild);
}

void BM_ConduitAsyncOneWay(benchmark::State& state) {
  HLXPipeAnonymousConduit* conduit = HLXPipeAnonymousConduit::spawn(TStr(childPath().c_str()));
  if (conduit == nullptr) {
    state.SkipWithError("cannot start the child");
    return;
  }
  HLXPipeSession* session = conduit->newSession();
  // This first exchange happens before the loop, so its cost is not in the figures.
  HLXPipePacket first("child.total", nullptr, HLXPipe::Synchronous);
  HLXPipePacket reply;
  session->send(&first, &reply);  // learns the child's session
  const int64_t batch = state.range(0);
  // A running sum that is not reset between iterations: with a batch of 1000, COUNT has to be 1000
  // after the first iteration and 2000 after the second.
  int32_t expected = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) {
      HLXPipePacket packet("child.count", nullptr, HLXPipe::Asynchronous);
      packet.setAttribute("DATA", TStr(kPayload.c_str()));
      session->send(&packet);
    }
    expected += static_cast<int32_t>(batch);
    // Asynchronous sends bring no answer, so this synchronous question ends the iteration and
    // checks that the count matches what was sent so far.
    HLXPipePacket total("child.total", nullptr, HLXPipe::Synchronous);
    if (session->send(&total, &reply) != 0 || reply.attributeAsInt("COUNT") != expected) {
      state.SkipWithError("packets lost");
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  session->release();
  conduit->close(true, true, true);
  conduit->release();
}

}  // namespace

// Wall-clock time is used because much of a round trip is spent waiting for the child, which this
// process's CPU time would not show.
BENCHMARK(BM_PlainPipePingPong)->UseRealTime();
BENCHMARK(BM_ConduitSyncRoundTrip)->UseRealTime();
BENCHMARK(BM_SyncRoundTripAgainstPlain)->UseRealTime();
BENCHMARK(BM_PlainPipeOneWay)->Arg(1000)->UseRealTime();
BENCHMARK(BM_ConduitAsyncOneWay)->Arg(1000)->UseRealTime();
BENCHMARK_MAIN();
