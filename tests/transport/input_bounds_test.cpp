// Input bounds over real pipes: a line longer than the maximum is dropped up
// to its line feed, the reader thread queues at most its cap ahead of the
// reads, and a read endpoint buffers only so many lines ahead. A sender that
// outruns its reader is held up in the pipe and loses nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/device/HLXPipeEndpoint.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"
#include "support/blocking_thread.h"
#include "support/conduit_fixture.h"

namespace platform = hlxpipe::platform;
using hlxtest::LogCapture;
using hlxtest::waitUntil;

namespace {

constexpr int32_t kBlock = 4096;  // the most one device read takes

// An anonymous pipe with a read endpoint (and its reader thread) on the read
// end. The test writes raw bytes to the write end, from a thread of its own
// when they are more than the pipe holds, and sees how far that thread got.
struct BoundedPipe {
  void* writeHandle = nullptr;
  HLXPipeReadEndpoint in;
  std::atomic<int64_t> written{0};
  std::atomic<bool> writerDone{false};
  std::thread writer;

  BoundedPipe() {
    void* readHandle = nullptr;
    EXPECT_TRUE(createPipeFDPair(readHandle, writeHandle));
    in = HLXPipeReadEndpoint(HLXPipeFileFromFD(readHandle, kHLXPipeOpenRead));
  }
  ~BoundedPipe() {
    in.close();  // a writer still blocked on a full pipe now fails
    if (writer.joinable()) writer.join();
    closeWriter();
  }
  HLXPipeFile* device() { return static_cast<HLXPipeFile*>(in.device()); }
  void send(const std::string& bytes) {
    uint32_t count = 0;
    ASSERT_TRUE(platform::writeFile(writeHandle, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                    &count));
  }
  // Writes bytes in 64 KiB pieces on a thread, counting what went.
  void sendInBackground(std::string bytes) {
    writer = std::thread([this, all = std::move(bytes)] {
      for (size_t at = 0; at < all.size(); at += 65536) {
        const size_t piece = std::min<size_t>(65536, all.size() - at);
        uint32_t count = 0;
        if (!platform::writeFile(writeHandle, all.data() + at, static_cast<uint32_t>(piece),
                                 &count)) {
          break;
        }
        written += count;
      }
      writerDone = true;
    });
  }
  void closeWriter() {
    if (writeHandle != nullptr) (void)platform::closeHandle(writeHandle);
    writeHandle = nullptr;
  }
  // Closes the writer and waits until the reader has seen the end of data.
  void finish() {
    if (writer.joinable()) writer.join();
    closeWriter();
    ASSERT_TRUE(waitUntil([&] { return device()->readerState() == HLXPipeFile::kReaderEnded; }));
  }
  // Drains the device into the endpoint (without taking lines) until the
  // writer has made no progress for 200 ms: everything that could be stored
  // is stored. False when the writer finished instead.
  bool stallWriter() {
    int64_t seen = -1;
    uint64_t since = platform::monotonicMs();
    return waitUntil([&] {
      (void)in.canReadLine();
      if (writerDone) return true;
      if (written != seen) {
        seen = written;
        since = platform::monotonicMs();
      }
      return platform::monotonicMs() - since >= 200;
    }) && !writerDone;
  }
  std::vector<std::string> takeLines() {
    std::vector<std::string> lines;
    while (in.canReadLine()) lines.emplace_back(in.readLine().view());
    return lines;
  }
};

// Line i of a flood: its number, padded with dots to size bytes.
std::string floodLine(int32_t i, size_t size) {
  std::string line = std::to_string(i);
  line.resize(size, '.');
  return line;
}

}  // namespace

TEST(LineLimit, OverlongLinesAreDroppedUpToTheirLineFeed) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
    int32_t overlong;
  };
  const std::string ten(10, 'x');
  const Case cases[] = {
      {"ok\n" + ten + "\nnext\n", {"ok", "next"}, 1},
      {"12345678\n", {"12345678"}, 0},           // exactly the maximum
      {"1234567\r\n", {"1234567\r"}, 0},         // a carriage return counts
      {"12345678\r\n", {}, 1},
      {ten + "\n" + ten + ten + "\nc\n", {"c"}, 2},
      {"x\n" + ten + ten, {"x"}, 1},             // no last line at end of data
      {std::string(3 * kBlock, 'y') + "\nz\n", {"z"}, 1},  // across many reads
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 12));
    BoundedPipe pipe;
    pipe.in.setMaxLineSize(8);
    pipe.sendInBackground(c.bytes);
    pipe.finish();
    EXPECT_EQ(pipe.takeLines(), c.lines);
    EXPECT_EQ(pipe.in.overlongLines(), c.overlong);
  }
}

TEST(LineLimit, SettingTheMaximum) {
  BoundedPipe pipe;
  EXPECT_EQ(pipe.in.maxLineSize(), HLXPipeReadEndpoint::kDefaultMaxLineSize);
  pipe.in.setMaxLineSize(0);
  EXPECT_EQ(pipe.in.maxLineSize(), 1);
  pipe.in.setMaxLineSize(100);
  const HLXPipeReadEndpoint copy(pipe.in);  // as a conduit's table stores it
  EXPECT_EQ(copy.maxLineSize(), 100);
  HLXPipeReadEndpoint assigned;
  assigned = pipe.in;
  EXPECT_EQ(assigned.maxLineSize(), 100);

  // The overflow shows as soon as the line passes the maximum; lowering the
  // maximum below a line being received drops it too.
  pipe.send("a\n" + std::string(150, 'x'));
  ASSERT_TRUE(waitUntil([&] { return pipe.in.canReadLine() && pipe.in.overlongLines() == 1; }));
  EXPECT_EQ(pipe.takeLines(), std::vector<std::string>{"a"});
  pipe.send(std::string(5000, 'x') + "\nb\n" + std::string(60, 'p'));
  ASSERT_TRUE(waitUntil([&] { return pipe.in.canReadLine(); }));
  EXPECT_EQ(pipe.takeLines(), std::vector<std::string>{"b"});
  pipe.in.setMaxLineSize(50);
  EXPECT_EQ(pipe.in.overlongLines(), 2);
  pipe.send("q\nc\n");  // the rest of the dropped line, then a line
  ASSERT_TRUE(waitUntil([&] { return pipe.in.canReadLine(); }));
  EXPECT_EQ(pipe.takeLines(), std::vector<std::string>{"c"});
}

TEST(LineLimit, LongLineWithinTheMaximumPassesTheQueueCap) {
  // Lines of three reader queues' worth: the one of exactly the maximum
  // arrives whole and in order, the one a byte longer is dropped, and the
  // lines around them are intact.
  const int32_t limit = 3 * HLXPipeFile::kMaxQueuedBytes;
  std::string longest(static_cast<size_t>(limit), '\0');
  for (size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<char>('a' + i % 26);
  BoundedPipe pipe;
  pipe.in.setMaxLineSize(limit);
  pipe.sendInBackground("first\n" + longest + "\nafter\n" + longest + "+\nend\n");
  std::vector<std::string> lines;
  ASSERT_TRUE(waitUntil([&] {
    while (pipe.in.canReadLine()) lines.emplace_back(pipe.in.readLine().view());
    return lines.size() >= 4;
  }));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_TRUE(lines[1] == longest) << "a line of " << lines[1].size() << " bytes";
  EXPECT_EQ(lines[2], "after");
  EXPECT_EQ(lines[3], "end");
  EXPECT_EQ(pipe.in.overlongLines(), 1);
}

TEST(QueueCap, ReaderStopsAtTheCapAndGoesOnWhenRead) {
  // Nobody reads: the reader thread fills its queue up to the cap and then
  // leaves the rest in the pipe, where the writer is held up. Once reading
  // starts, every byte arrives, in order.
  const int32_t total = 6 * HLXPipeFile::kMaxQueuedBytes;
  std::string bytes(static_cast<size_t>(total), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  BoundedPipe pipe;
  HLXPipeFile* device = pipe.device();
  pipe.sendInBackground(bytes);
  ASSERT_TRUE(waitUntil([&] { return device->queuedBytes() >= HLXPipeFile::kMaxQueuedBytes; }));
  platform::sleepEx(200, false);  // time to read on, if it did
  EXPECT_LE(device->queuedBytes(), HLXPipeFile::kMaxQueuedBytes + kBlock);
  EXPECT_FALSE(pipe.writerDone.load());
  EXPECT_LT(pipe.written.load(), total / 2);

  char buffer[10000];
  int64_t position = 0;
  ASSERT_TRUE(waitUntil([&] {
    const int32_t got = device->read(buffer, sizeof buffer);
    for (int32_t i = 0; i < got; ++i, ++position) {
      if (static_cast<unsigned char>(buffer[i]) != position % 251) return true;
    }
    EXPECT_LE(device->queuedBytes(), HLXPipeFile::kMaxQueuedBytes + kBlock);
    return position == total;
  }));
  EXPECT_EQ(position, total);
  pipe.finish();
}

TEST(QueueCap, CloseWakesAReaderWaitingForRoom) {
  LogCapture log;
  BoundedPipe pipe;
  HLXPipeFile* device = pipe.device();
  pipe.sendInBackground(std::string(static_cast<size_t>(3 * HLXPipeFile::kMaxQueuedBytes), 'w'));
  ASSERT_TRUE(waitUntil([&] { return device->queuedBytes() >= HLXPipeFile::kMaxQueuedBytes; }));
  EXPECT_TRUE(hlxtest::waitUntilOtherThreadsSleep());  // the reader waits for room
  const uint64_t start = platform::monotonicMs();
  device->close();
  EXPECT_LT(platform::monotonicMs() - start, 1000u);
  EXPECT_EQ(device->readerState(), HLXPipeFile::kReaderEnded);
  EXPECT_EQ(log.count("reader thread"), 0) << "the reader had to be let go";
  EXPECT_GE(device->queuedBytes(), HLXPipeFile::kMaxQueuedBytes);  // still readable
}

TEST(LinesAhead, EndpointHoldsBoundedLinesAndLosesNone) {
  // Short lines meet the bound on the number of lines, long ones the bound
  // on bytes. Either way the writer is held up while nobody takes lines, and
  // then every line arrives in order.
  for (const size_t size : {size_t{7}, size_t{20000}}) {
    SCOPED_TRACE(size);
    const auto count = static_cast<int32_t>((6u << 20) / (size + 1));
    std::string bytes;
    for (int32_t i = 0; i < count; ++i) bytes += floodLine(i, size) + "\n";
    BoundedPipe pipe;
    pipe.sendInBackground(std::move(bytes));
    ASSERT_TRUE(pipe.stallWriter());
    // The bounds are checked once per device read, so one read's worth of
    // lines may come on top.
    const auto perRead = static_cast<int64_t>(kBlock / (size + 1) + 1);
    const int64_t lineBound = (HLXPipeReadEndpoint::kMaxLinesAhead + perRead) * int64_t(size);
    const int64_t byteBound = HLXPipeReadEndpoint::kMaxBytesAhead + kBlock + int64_t(size);
    EXPECT_LE(pipe.in.bytesAvailable(), std::min(lineBound, byteBound));
    EXPECT_LE(pipe.device()->queuedBytes(), HLXPipeFile::kMaxQueuedBytes + kBlock);

    int32_t next = 0;
    ASSERT_TRUE(waitUntil([&] {
      while (pipe.in.canReadLine()) {
        if (pipe.in.readLine().view() != floodLine(next, size)) return true;
        ++next;
      }
      return next == count;
    }));
    EXPECT_EQ(next, count);
  }
}

TEST(LinesAhead, BlankLinesDoNotHoldUpTheLinesBehindThem) {
  // Blank lines have no bytes, so a poll never takes them on their own; if
  // they counted towards the bound, a run of them would stop the draining
  // for good. Beyond the bound they are dropped instead.
  BoundedPipe pipe;
  pipe.sendInBackground(std::string(20000, '\n') + "x\n");
  ASSERT_TRUE(waitUntil([&] { return pipe.in.bytesAvailable() == 1; }));
  const std::vector<std::string> lines = pipe.takeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "x");
  EXPECT_LE(lines.size(), static_cast<size_t>(HLXPipeReadEndpoint::kMaxLinesAhead) + 1);
}
