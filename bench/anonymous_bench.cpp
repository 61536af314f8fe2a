// Anonymous conduit speed: a synchronous request and its answer between a
// parent and a spawned child, and asynchronous packets one way, each next
// to a plain pipe baseline between the same two programs in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "hlxpipe/foundation/TProcess.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "platform/platform.h"

namespace {

std::string childPath() { return std::string(HLXPIPE_TEST_BIN_DIR) + "/facility_child"; }

const std::string kPayload(180, 'x');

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

void BM_PlainPipePingPong(benchmark::State& state) {
  TProcess child(TStr(childPath().c_str()), "raw");
  if (child.execute(true, true) != -1) {
    state.SkipWithError("cannot start the child");
    return;
  }
  void* toChild = child.fromDescriptor("stdin");
  void* fromChild = child.fromDescriptor("stdout");
  char message[200];
  std::memset(message, 'x', sizeof message);
  char back[200];
  for (auto _ : state) {
    uint32_t written = 0;
    hlxpipe::platform::writeFile(toChild, message, sizeof message, &written);
    if (!readExactly(fromChild, back, sizeof back)) state.SkipWithError("child gone");
  }
  hlxpipe::platform::closeHandle(toChild);
  hlxpipe::platform::closeHandle(fromChild);
}

void BM_ConduitSyncRoundTrip(benchmark::State& state) {
  HLXPipeAnonymousConduit* conduit = HLXPipeAnonymousConduit::spawn(TStr(childPath().c_str()));
  if (conduit == nullptr) {
    state.SkipWithError("cannot start the child");
    return;
  }
  HLXPipeSession* session = conduit->newSession();
  for (auto _ : state) {
    HLXPipePacket request("child.echo", nullptr, HLXPipe::Synchronous);
    request.setAttribute("DATA", TStr(kPayload.c_str()));
    HLXPipePacket reply;
    if (session->send(&request, &reply) != 0) state.SkipWithError("no reply");
  }
  session->release();
  conduit->close(true, true, true);
  conduit->release();
}

void BM_PlainPipeOneWay(benchmark::State& state) {
  TProcess child(TStr(childPath().c_str()), "sink");
  if (child.execute(true, true) != -1) {
    state.SkipWithError("cannot start the child");
    return;
  }
  void* toChild = child.fromDescriptor("stdin");
  void* fromChild = child.fromDescriptor("stdout");
  std::string line(199, 'x');
  line += "\n";
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    uint32_t written = 0;
    for (int64_t i = 0; i < batch; ++i) {
      hlxpipe::platform::writeFile(toChild, line.data(), static_cast<uint32_t>(line.size()), &written);
    }
    hlxpipe::platform::writeFile(toChild, "done\n", 5, &written);
    char ok[3];
    if (!readExactly(fromChild, ok, sizeof ok)) state.SkipWithError("child gone");
  }
  state.SetItemsProcessed(state.iterations() * batch);
  hlxpipe::platform::closeHandle(toChild);
  hlxpipe::platform::closeHandle(fromChild);
}

void BM_ConduitAsyncOneWay(benchmark::State& state) {
  HLXPipeAnonymousConduit* conduit = HLXPipeAnonymousConduit::spawn(TStr(childPath().c_str()));
  if (conduit == nullptr) {
    state.SkipWithError("cannot start the child");
    return;
  }
  HLXPipeSession* session = conduit->newSession();
  HLXPipePacket first("child.total", nullptr, HLXPipe::Synchronous);
  HLXPipePacket reply;
  session->send(&first, &reply);  // learns the child's session
  const int64_t batch = state.range(0);
  int32_t expected = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) {
      HLXPipePacket packet("child.count", nullptr, HLXPipe::Asynchronous);
      packet.setAttribute("DATA", TStr(kPayload.c_str()));
      session->send(&packet);
    }
    expected += static_cast<int32_t>(batch);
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

BENCHMARK(BM_PlainPipePingPong)->UseRealTime();
BENCHMARK(BM_ConduitSyncRoundTrip)->UseRealTime();
BENCHMARK(BM_PlainPipeOneWay)->Arg(1000)->UseRealTime();
BENCHMARK(BM_ConduitAsyncOneWay)->Arg(1000)->UseRealTime();
BENCHMARK_MAIN();
