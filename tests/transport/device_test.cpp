// Devices: the open-mode tables, the share count, and HLXPipeFile over real
// pipes and files with its reader thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "hlxpipe/device/HLXPipeEndpoint.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"
#include "support/conduit_fixture.h"

namespace platform = hlxpipe::platform;
using hlxtest::LogCapture;
using hlxtest::waitUntil;

namespace {

// A pipe whose read end is a device with a running reader.
struct ReadPipe {
  void* writeHandle = nullptr;
  HLXPipeFile* device = nullptr;
  ReadPipe() {
    void* readHandle = nullptr;
    EXPECT_TRUE(createPipeFDPair(readHandle, writeHandle));
    device = new HLXPipeFile(readHandle, kHLXPipeOpenRead, true);
  }
  ~ReadPipe() {
    delete device;
    closeWriter();
  }
  void send(const std::string& bytes) {
    uint32_t written = 0;
    ASSERT_TRUE(platform::writeFile(writeHandle, bytes.data(),
                                    static_cast<uint32_t>(bytes.size()), &written));
  }
  void closeWriter() {
    if (writeHandle != nullptr) (void)platform::closeHandle(writeHandle);
    writeHandle = nullptr;
  }
  // Closes the writer and waits until the reader has queued everything.
  void finish() {
    closeWriter();
    ASSERT_TRUE(waitUntil([&] { return device->readerState() == HLXPipeFile::kReaderEnded; }));
  }
  std::string take(int32_t length) {
    std::string out(static_cast<size_t>(length), '\0');
    out.resize(static_cast<size_t>(device->read(out.data(), length)));
    return out;
  }
};

std::filesystem::path scratchFile(const char* tag) {
  static std::atomic<int> counter{0};
  return std::filesystem::path(HLXPIPE_TEST_BIN_DIR) /
         ("device_test_" + std::string(tag) + "_" + std::to_string(platform::currentProcessId()) +
          "_" + std::to_string(counter++) + ".tmp");
}

// A real pipe file that reports its own deletion.
struct ProbeFile : HLXPipeFile {
  explicit ProbeFile(bool* gone) : HLXPipeFile(nullptr, kHLXPipeOpenWrite, false), gone_(gone) {}
  ~ProbeFile() override { *gone_ = true; }
  bool* gone_;
};

}  // namespace

TEST(DeviceModes, TablesForEveryModeCombination) {
  struct Row {
    int32_t mode;
    const char* fopen;
    int32_t flags;
    int32_t share;
  };
  const Row rows[] = {
      {0, "r", 0, 0},        {1, "r", 0x120089, 3}, {2, "w", 0x120112, 1}, {3, "w", 0x12019B, 3},
      {4, "r", 4, 0},        {5, "r", 0x12008D, 3}, {6, "w", 0x120116, 1}, {7, "w", 0x12019F, 3},
  };
  for (const Row& row : rows) {
    for (int32_t extra : {0, 16}) {  // bit 16 changes nothing
      const int32_t mode = row.mode | extra;
      SCOPED_TRACE(mode);
      EXPECT_STREQ(HLXPipeIODevice::fopenModeOf(mode), row.fopen);
      EXPECT_EQ(HLXPipeIODevice::openFlagsOf(mode), row.flags);
      EXPECT_EQ(HLXPipeIODevice::shareModeOf(mode), row.share);
    }
  }
}

TEST(DeviceShares, LastDereferenceDeletesAndNothingElseDoes) {
  bool gone = false;
  auto* device = new ProbeFile(&gone);
  EXPECT_EQ(device->referenceCount(), 0);
  device->reference();
  device->reference();
  EXPECT_EQ(device->dereference(), 1);
  EXPECT_FALSE(gone);
  EXPECT_EQ(device->dereference(), 0);
  EXPECT_TRUE(gone);

  // Dereferencing a device nobody took goes negative and deletes nothing.
  gone = false;
  auto* unowned = new ProbeFile(&gone);
  EXPECT_EQ(unowned->dereference(), -1);
  EXPECT_FALSE(gone);
  delete unowned;
}

TEST(PipeFile, ReadTakesQueuedBytesAcrossChunks) {
  ReadPipe pipe;
  pipe.send("ab");
  // The reader queues "ab" as a chunk of its own before "cde" comes.
  ASSERT_TRUE(waitUntil([&] { return pipe.device->queuedBytes() == 2; }));
  pipe.send("cde");
  pipe.finish();

  char unused = 'x';
  EXPECT_EQ(pipe.device->read(&unused, 0), 0);  // changes nothing
  EXPECT_EQ(pipe.device->read(nullptr, 3), 0);
  EXPECT_EQ(pipe.take(3), "abc");                // splits a chunk when needed
  EXPECT_EQ(pipe.take(10), "de");
  EXPECT_EQ(pipe.take(10), "");
}

TEST(PipeFile, EndOfDataEndsReaderAndKeepsQueuedBytes) {
  ReadPipe pipe;
  std::string bytes("zero\0inside", 11);
  pipe.send(bytes);
  EXPECT_FALSE(pipe.device->atEnd());
  pipe.finish();
  EXPECT_TRUE(pipe.device->atEnd());
  EXPECT_EQ(pipe.take(100), bytes);
  pipe.device->close();
  EXPECT_EQ(pipe.device->readerState(), HLXPipeFile::kReaderEnded);
}

TEST(PipeFile, CloseEndsBlockedReaderPromptly) {
  LogCapture log;
  ReadPipe pipe;
  pipe.send("queued");
  // Once it has queued what came, the reader goes back to wait in its read.
  ASSERT_TRUE(waitUntil([&] {
    return pipe.device->readerState() == HLXPipeFile::kReaderRunning &&
           pipe.device->queuedBytes() == 6;
  }));

  const uint64_t start = platform::monotonicMs();
  pipe.device->close();
  const uint64_t took = platform::monotonicMs() - start;
  EXPECT_LT(took, 1000u);
  EXPECT_EQ(pipe.device->readerState(), HLXPipeFile::kReaderEnded);
  EXPECT_EQ(pipe.device->handle(), nullptr);
  EXPECT_TRUE(pipe.device->atEnd());
  EXPECT_EQ(log.count("reader thread"), 0) << "the reader had to be let go";
  EXPECT_EQ(pipe.take(100), "queued");  // queued chunks survive close()
  EXPECT_TRUE(pipe.device->isOpen());
}

namespace {
// A log sink that holds the reader thread inside its error line for a while.
struct SlowSink {
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  static void sink(void* context, HLXLogLevel, int32_t, const TStr& text) {
    auto* self = static_cast<SlowSink*>(context);
    if (text.view().rfind("pipe read returned false with error: ", 0) != 0) return;
    if (self->entered++ == 0) platform::sleepEx(400, false);
    ++self->left;
  }
};
}  // namespace

TEST(PipeFile, CloseLetsGoOfReaderThatDoesNotEndInTime) {
  // A read device on a pipe's write end: every read fails with an odd error,
  // which the reader logs and retries. The first log line keeps the reader
  // away for 400 ms, so close() gives up waiting and lets it go; the device
  // is then freed while the thread still runs, which must touch nothing.
  SlowSink slow;
  HLXBase::setLogSink(&SlowSink::sink, &slow);
  void* readHandle = nullptr;
  void* writeHandle = nullptr;
  ASSERT_TRUE(createPipeFDPair(readHandle, writeHandle));
  auto* device = new HLXPipeFile(writeHandle, kHLXPipeOpenRead, true);
  ASSERT_TRUE(waitUntil([&] { return slow.entered.load() > 0; }));
  const uint64_t start = platform::monotonicMs();
  device->close();
  EXPECT_LT(platform::monotonicMs() - start, 350u);
  EXPECT_EQ(slow.left.load(), 0) << "the reader should still be held";
  EXPECT_EQ(device->readerState(), HLXPipeFile::kReaderEnded);
  delete device;
  ASSERT_TRUE(waitUntil([&] { return slow.left.load() > 0; }));
  platform::sleepEx(50, false);  // the freed thread sees the device gone and ends
  HLXBase::setLogSink(nullptr, nullptr);
  EXPECT_EQ(slow.entered.load(), 1);
  (void)platform::closeHandle(readHandle);
}

TEST(PipeFile, CloseWithoutReaderLogsEachCallAndWritesFail) {
  LogCapture log;
  void* readHandle = nullptr;
  void* writeHandle = nullptr;
  ASSERT_TRUE(createPipeFDPair(readHandle, writeHandle));
  HLXPipeFile* device = HLXPipeFileFromFD(writeHandle, kHLXPipeOpenWrite);
  EXPECT_EQ(device->write("hi"), 2);
  device->close();
  EXPECT_EQ(device->handle(), nullptr);
  device->close();
  const std::string fd = std::to_string(
      static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(writeHandle))));
  EXPECT_EQ(log.count("closing file  with fd " + fd), 1);
  EXPECT_EQ(log.count("closing file  with fd 0"), 1);
  EXPECT_EQ(device->write("more"), 0);
  EXPECT_EQ(log.count("Error writing"), 1);
  EXPECT_TRUE(device->isOpen());
  delete device;

  // The writer was really closed: the read end sees the end after "hi".
  char buffer[8];
  uint32_t got = 0;
  ASSERT_TRUE(platform::readFile(readHandle, buffer, sizeof buffer, &got));
  EXPECT_EQ(std::string(buffer, got), "hi");
  const bool ok = platform::readFile(readHandle, buffer, sizeof buffer, &got);
  EXPECT_TRUE(ok ? got == 0 : platform::lastError() == platform::kErrorBrokenPipe);
  (void)platform::closeHandle(readHandle);
}

TEST(PipeFile, WriteToPipeWithoutReaderFailsQuietly) {
  void* readHandle = nullptr;
  void* writeHandle = nullptr;
  ASSERT_TRUE(createPipeFDPair(readHandle, writeHandle));
  (void)platform::closeHandle(readHandle);
  HLXPipeFile device(writeHandle, kHLXPipeOpenWrite, true);
  EXPECT_EQ(device.write("lost"), 0);
  EXPECT_EQ(device.write(nullptr, -1), 0);
}

TEST(PipeFile, DeviceFromHandleLeavesHandleOpenWhenDeleted) {
  void* readHandle = nullptr;
  void* writeHandle = nullptr;
  ASSERT_TRUE(createPipeFDPair(readHandle, writeHandle));
  delete HLXPipeFileFromFD(writeHandle, kHLXPipeOpenWrite);
  uint32_t written = 0;
  EXPECT_TRUE(platform::writeFile(writeHandle, "ok", 2, &written));
  (void)platform::closeHandle(writeHandle);
  (void)platform::closeHandle(readHandle);
}

TEST(PipeFile, DestroyingDeviceWithRunningReaderStopsIt) {
  // closeOnDestroy is false, yet the reader must not outlive the device.
  void* readHandle = nullptr;
  void* writeHandle = nullptr;
  ASSERT_TRUE(createPipeFDPair(readHandle, writeHandle));
  {
    HLXPipeReadEndpoint endpoint(HLXPipeFileFromFD(readHandle, 17));
    ASSERT_TRUE(waitUntil([&] {
      return static_cast<HLXPipeFile*>(endpoint.device())->readerState() ==
             HLXPipeFile::kReaderRunning;
    }));
  }
  // The read end is gone, so the writer now sees a broken pipe.
  uint32_t written = 0;
  EXPECT_FALSE(platform::writeFile(writeHandle, "x", 1, &written));
  (void)platform::closeHandle(writeHandle);
}

TEST(PipeFile, DevicePairCarriesBytes) {
  TList<HLXPipeIODevice*> pair = createPipeDevicePair();
  ASSERT_EQ(pair.count(), 2);
  HLXPipeIODevice* reader = pair[0];
  HLXPipeIODevice* writer = pair[1];
  EXPECT_EQ(reader->referenceCount(), 0);
  EXPECT_EQ(writer->referenceCount(), 0);
  EXPECT_EQ(writer->write("pair"), 4);
  char buffer[8];
  int32_t got = 0;
  ASSERT_TRUE(waitUntil([&] { return (got = reader->read(buffer, sizeof buffer)) > 0; }));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "pair");
  EXPECT_EQ(static_cast<HLXPipeFile*>(writer)->readerState(), HLXPipeFile::kReaderNotStarted);
  reader->close();
  writer->close();
  delete static_cast<HLXPipeFile*>(reader);
  delete static_cast<HLXPipeFile*>(writer);
}

TEST(PipeFile, ReaderAgainstConcurrentReadsAndClose) {
  // A writer streams numbered bytes while the owner reads and then closes
  // mid-stream: every byte taken is in order, and close() is prompt.
  ReadPipe pipe;
  std::atomic<bool> stop{false};
  void* writeHandle = pipe.writeHandle;
  std::thread writer([&] {
    std::string block(1000, '\0');
    for (uint32_t n = 0; !stop.load(); ++n) {
      for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>((n * block.size() + i) % 251);
      }
      uint32_t written = 0;
      if (!platform::writeFile(writeHandle, block.data(), 1000, &written)) break;
    }
  });
  size_t position = 0;
  char buffer[777];
  // Bounded, so that a writer that gave up cannot keep the loop waiting.
  const uint64_t deadline = platform::monotonicMs() + 10000;
  while (position < 200000 && platform::monotonicMs() < deadline) {
    const int32_t got = pipe.device->read(buffer, sizeof buffer);
    for (int32_t i = 0; i < got; ++i, ++position) {
      ASSERT_EQ(static_cast<unsigned char>(buffer[i]), position % 251);
    }
    if (got == 0) platform::sleepEx(1, true);
  }
  EXPECT_GE(position, 200000u);
  const uint64_t start = platform::monotonicMs();
  pipe.device->close();
  EXPECT_LT(platform::monotonicMs() - start, 1000u);
  stop = true;
  writer.join();
}

// A thread that reads a device takes its pipe over from the reader thread;
// when that thread ends, or stops reading (it may be blocked writing into
// this very pipe), the reader thread queues the data again by itself.
TEST(PipeFile, PipeGoesBackToTheReaderWhenItsReadingThreadEndsOrStops) {
  for (const bool threadEnds : {true, false}) {
    SCOPED_TRACE(threadEnds ? "the reading thread ends" : "the reading thread stops reading");
    ReadPipe pipe;
    pipe.send("a");
    ASSERT_TRUE(waitUntil([&] { return pipe.device->queuedBytes() > 0; }));
    std::atomic<bool> release{false};
    std::thread reading([&] {
      std::string seen;
      for (const char* next : {"b", "c"}) {
        pipe.send(next);
        const uint64_t end = platform::monotonicMs() + 5000;
        while (seen.find(next) == std::string::npos && platform::monotonicMs() < end) {
          seen += pipe.take(16);
          platform::sleepEx(20, true);
        }
      }
      EXPECT_EQ(seen, "abc");
      while (!threadEnds && !release.load()) platform::sleepEx(5, false);
    });
    if (threadEnds) reading.join();
    if (!threadEnds) {
      EXPECT_TRUE(waitUntil([&] { return pipe.device->queuedBytes() == 0; }));
    }
    platform::sleepEx(threadEnds ? 0 : 100, false);
    pipe.send("d");
    EXPECT_TRUE(waitUntil([&] { return pipe.device->queuedBytes() > 0; }, 5000));
    EXPECT_EQ(pipe.take(16), "d");
    release = true;
    if (!threadEnds) reading.join();
  }
}

// A thread that reads the pipe itself, a few bytes per call, gets a whole
// block from the system at once and the rest from the queue: every byte
// arrives once and in order, across many blocks, and the queue stays
// within its bound.
TEST(PipeFile, SmallReadsOfATakenOverPipeKeepEveryByteInOrder) {
  ReadPipe pipe;
  pipe.send("a");
  ASSERT_TRUE(waitUntil([&] { return pipe.device->queuedBytes() > 0; }));
  ASSERT_EQ(pipe.take(1), "a");  // the reader has delivered: the next reads are this thread's
  constexpr size_t kTotal = 300 * 1000;
  std::string bytes(kTotal, '\0');
  for (size_t i = 0; i < kTotal; ++i) bytes[i] = static_cast<char>(i % 253);
  std::thread writer([&] { pipe.send(bytes); });
  std::string seen;
  int32_t mostQueued = 0;
  const uint64_t end = platform::monotonicMs() + 10000;
  while (seen.size() < kTotal && platform::monotonicMs() < end) {
    const std::string got = pipe.take(7);
    seen += got;
    mostQueued = std::max(mostQueued, pipe.device->queuedBytes());
    if (got.empty()) platform::sleepEx(5, true);
  }
  writer.join();
  EXPECT_TRUE(seen == bytes) << "got " << seen.size() << " of " << kTotal << " bytes";
  EXPECT_LE(mostQueued, HLXPipeFile::kMaxQueuedBytes);
}

TEST(PipeFile, PathDeviceWritesRealFileAndNeverReads) {
  const std::filesystem::path path = scratchFile("path");
  {
    HLXPipeFile file(TStr(path.string().c_str()), kHLXPipeOpenWrite, true);
    EXPECT_FALSE(file.open(kHLXPipeOpenWrite));  // false even though it opened
    EXPECT_TRUE(platform::isUsable(file.handle()));
    EXPECT_EQ(file.write("line one\n"), 9);
    char buffer[4];
    EXPECT_EQ(file.read(buffer, sizeof buffer), 0);
    EXPECT_EQ(file.readerState(), HLXPipeFile::kReaderNotStarted);
  }
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "line one\n");
  in.close();  // Windows refuses to remove a file the C runtime still has open
  std::filesystem::remove(path);

  // A path that cannot be opened leaves the invalid handle; writes fail.
  LogCapture log;
  HLXPipeFile missing(TStr((scratchFile("dir").string() + "/no/such/file").c_str()),
                      kHLXPipeOpenWrite, false);
  EXPECT_EQ(missing.handle(), platform::invalidHandle());
  EXPECT_EQ(missing.write("x"), 0);
  missing.close();
  EXPECT_EQ(log.count("closing file"), 1);
  EXPECT_NE(log.lines().back().find("with fd -1"), std::string::npos);
}

TEST(PipeFile, ListeningNamedPipeWaitsQuietlyForItsClient) {
  LogCapture log;
  const std::string name = "\\\\.\\pipe\\hlxtest\\device" +
                           std::to_string(platform::currentProcessId());
  void* instance = platform::createNamedPipeInbound(name.c_str());
  ASSERT_TRUE(platform::isUsable(instance));
  HLXPipeFile device(instance, kHLXPipeOpenRead, true);
  platform::sleepEx(50, false);  // several retries without a client
  EXPECT_EQ(device.readerState(), HLXPipeFile::kReaderRunning);

  void* client = platform::openNamedPipeForWrite(name.c_str());
  ASSERT_TRUE(platform::isUsable(client));
  uint32_t written = 0;
  ASSERT_TRUE(platform::writeFile(client, "hello", 5, &written));
  char buffer[8];
  int32_t got = 0;
  ASSERT_TRUE(waitUntil([&] { return (got = device.read(buffer, sizeof buffer)) > 0; }));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "hello");
  (void)platform::closeHandle(client);
  EXPECT_EQ(log.count("pipe read returned false"), 0);
}
