// Lines through a pipe pair's endpoints (reader thread, chunk queue, line
// cutting) against a plain write/read loop on a pipe, and the cost of taking
// one line as the number of buffered lines grows.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/device/HLXPipeEndpoint.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"

namespace platform = hlxpipe::platform;

namespace {

constexpr int kLineBytes = 200;
constexpr int kBatch = 200;  // 40 KB a batch: fits in the pipe, so one thread can write it all

std::string makeLine() {
  std::string line(kLineBytes - 1, 'p');
  line += '\n';
  return line;
}

struct EndpointPair {
  HLXPipeReadEndpoint in;
  HLXPipeWriteEndpoint out;
  EndpointPair() {
    TList<HLXPipeIODevice*> pair = createPipeDevicePair();
    in = HLXPipeReadEndpoint(pair[0]);
    out = HLXPipeWriteEndpoint(pair[1]);
  }
  ~EndpointPair() {
    in.close();
    out.close();
  }
};

// The way a conduit polls: bytesAvailable, canReadLine, readLine, and an
// alertable sleep when nothing is there (the reader's alert ends it).
void BM_EndpointLines(benchmark::State& state) {
  EndpointPair pair;
  const std::string line = makeLine();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) pair.out.write(line.data(), kLineBytes);
    int taken = 0;
    while (taken < kBatch) {
      if (pair.in.bytesAvailable() > 0 || pair.in.canReadLine()) {
        benchmark::DoNotOptimize(pair.in.readLine());
        ++taken;
      } else {
        platform::sleepEx(100, true);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * kLineBytes);
}
BENCHMARK(BM_EndpointLines)->UseRealTime();

// Baseline: the same writes, read back with plain 4096-byte reads.
void BM_PlainPipe(benchmark::State& state) {
  void* readEnd = nullptr;
  void* writeEnd = nullptr;
  if (!platform::createPipe(&readEnd, &writeEnd)) {
    state.SkipWithError("no pipe");
    return;
  }
  const std::string line = makeLine();
  char buffer[4096];
  for (auto _ : state) {
    uint32_t n = 0;
    for (int i = 0; i < kBatch; ++i) (void)platform::writeFile(writeEnd, line.data(), kLineBytes, &n);
    int64_t left = int64_t{kBatch} * kLineBytes;
    while (left > 0 && platform::readFile(readEnd, buffer, sizeof buffer, &n) && n > 0) {
      left -= n;
    }
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * kLineBytes);
  (void)platform::closeHandle(readEnd);
  (void)platform::closeHandle(writeEnd);
}
BENCHMARK(BM_PlainPipe)->UseRealTime();

// Taking one line (with the bytesAvailable and canReadLine a poll asks
// first) while state.range(0) lines are buffered: should not grow with it.
void BM_TakeLineWithBuffered(benchmark::State& state) {
  const auto buffered = static_cast<int>(state.range(0));
  EndpointPair pair;
  const std::string line(19, 's');
  std::string block;
  for (int i = 0; i < buffered; ++i) block += line + "\n";
  auto fill = [&] {
    std::thread writer([&] { pair.out.write(block.data(), static_cast<int32_t>(block.size())); });
    const int32_t want = buffered * 19;
    while (pair.in.bytesAvailable() < want) platform::sleepEx(100, true);
    writer.join();
  };
  fill();
  int left = buffered;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      fill();
      left = buffered;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(pair.in.bytesAvailable());
    benchmark::DoNotOptimize(pair.in.canReadLine());
    benchmark::DoNotOptimize(pair.in.readLine());
    --left;
  }
}
BENCHMARK(BM_TakeLineWithBuffered)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
