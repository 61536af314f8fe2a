// Threads of a program that used the library end while the library's own
// threads end: no thread's end waits for another's. Each program thread
// goes through the calls that keep state per thread (a read of a device,
// an alertable sleep, a connect that fails) and ends at the moment the
// reader threads of those devices end. (On Windows a per-thread object
// with a destructor, ended at a std::thread's exit, once deadlocked there
// against a reader thread ending at the same moment.)
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/device/HLXPipeFile.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "platform/platform.h"
#include "server/named_fixture.h"
#include "support/conduit_fixture.h"

namespace platform = hlxpipe::platform;

namespace {

// A pipe whose read end is a device with a running reader, and one line in it.
struct FilledPipe {
  void* writeHandle = nullptr;
  std::unique_ptr<HLXPipeFile> device;
  FilledPipe() {
    void* readHandle = nullptr;
    EXPECT_TRUE(createPipeFDPair(readHandle, writeHandle));
    device = std::make_unique<HLXPipeFile>(readHandle, kHLXPipeOpenRead, true);
    const std::string line = "a line\n";
    uint32_t written = 0;
    EXPECT_TRUE(platform::writeFile(writeHandle, line.data(), static_cast<uint32_t>(line.size()),
                                    &written));
  }
  ~FilledPipe() { endWriter(); }
  // The reader meets the end of data and its thread ends.
  void endWriter() {
    if (writeHandle != nullptr) (void)platform::closeHandle(writeHandle);
    writeHandle = nullptr;
  }
};

// Reads the device until its line has come (bounded), as a program does.
bool readLine(HLXPipeFile& device) {
  char buffer[64];
  int32_t got = 0;
  const uint64_t deadline = platform::monotonicMs() + 10000;
  while (got < 7 && platform::monotonicMs() < deadline) {
    got += device.read(buffer, static_cast<int32_t>(sizeof buffer));
    if (got < 7) platform::sleepEx(1, true);
  }
  return got == 7;
}

TEST(ThreadExit, ProgramThreadsEndBesideReaderThreads) {
  hlxtest::LogCapture log;  // the failed connects log their reason
  const std::string prefix = hlxtest::uniquePrefix();
  constexpr int32_t kRounds = 30;
  constexpr int32_t kThreads = 4;
  for (int32_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<FilledPipe>> pipes;
    for (int32_t i = 0; i < kThreads; ++i) pipes.push_back(std::make_unique<FilledPipe>());
    std::atomic<int32_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int32_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        EXPECT_TRUE(readLine(*pipes[static_cast<size_t>(i)]->device));
        EXPECT_EQ(
            HLXPipeNamedConduit::connect(TStr("/nonexistent/server"), TStr(prefix.c_str()), 0),
            nullptr);
        TStr reason;
        EXPECT_NE(HLXPipeNamedConduit::lastConnectFailure(&reason),
                  HLXPipeNamedConduit::kConnectOk);
        EXPECT_FALSE(reason.isEmpty());
        ready.fetch_add(1);
        EXPECT_TRUE(hlxtest::waitUntil([&] { return go.load(); }));
      });
    }
    EXPECT_TRUE(hlxtest::waitUntil([&] { return ready.load() == kThreads; }));
    // Now every thread ends at once: the program's and the readers'.
    go = true;
    for (auto& pipe : pipes) pipe->endWriter();
    // A thread whose end deadlocks is never joined: the run's time-out
    // reports it.
    for (auto& thread : threads) thread.join();
    pipes.clear();  // the devices wait for their reader threads
  }
}

}  // namespace
