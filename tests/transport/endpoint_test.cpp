// Endpoints over real pipe pairs: cutting lines (with tails kept back until
// their line feed arrives), value semantics, fromFD and configuration.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/transport/HLXPipeConfiguration.h"
#include "hlxpipe/device/HLXPipeEndpoint.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"
#include "support/conduit_fixture.h"

namespace platform = hlxpipe::platform;
using hlxtest::waitUntil;

namespace {

// A pipe pair with a read endpoint on its read end and a write endpoint on
// its write end, as a conduit holds them.
struct LinePipe {
  HLXPipeReadEndpoint in;
  HLXPipeWriteEndpoint out;
  LinePipe() {
    TList<HLXPipeIODevice*> pair = createPipeDevicePair();
    EXPECT_EQ(pair.count(), 2);
    in = HLXPipeReadEndpoint(pair[0]);
    out = HLXPipeWriteEndpoint(pair[1]);
  }
  ~LinePipe() {
    in.close();
    out.close();
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(out.write(bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
  }
  HLXPipeFile* readDevice() { return static_cast<HLXPipeFile*>(in.device()); }
  // Closes the writer and waits until the reader has seen the end of data.
  void finish() {
    out.close();
    ASSERT_TRUE(waitUntil([&] { return readDevice()->readerState() == HLXPipeFile::kReaderEnded; }));
  }
  std::vector<std::string> drainLines() {
    std::vector<std::string> lines;
    while (in.canReadLine()) lines.emplace_back(in.readLine().view());
    return lines;
  }
};

struct ProbeFile : HLXPipeFile {
  explicit ProbeFile(bool* gone) : HLXPipeFile(nullptr, kHLXPipeOpenWrite, false), gone_(gone) {}
  ~ProbeFile() override { *gone_ = true; }
  bool* gone_;
};

class LogCapture {
 public:
  LogCapture() { HLXBase::setLogSink(&LogCapture::sink, this); }
  ~LogCapture() { HLXBase::setLogSink(nullptr, nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  static void sink(void* context, HLXLogLevel, int32_t, const TStr& text) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->lines_.emplace_back(text.view());
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace

TEST(ReadEndpoint, CutsCompleteLines) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nb\n", {"a", "b"}},
      {"\n", {""}},
      {"a\r\n", {"a\r"}},                          // a carriage return stays
      {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},  // zero bytes stay
      {std::string(4096, 'x') + "\n", {std::string(4096, 'x')}},
      {std::string(4095, 'y') + "\n\n", {std::string(4095, 'y'), ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 8));
    LinePipe pipe;
    pipe.send(c.bytes);
    pipe.finish();
    int32_t total = 0;
    for (const std::string& line : c.lines) total += static_cast<int32_t>(line.size());
    EXPECT_EQ(pipe.in.bytesAvailable(), total);
    EXPECT_TRUE(pipe.in.canReadLine());
    EXPECT_EQ(pipe.drainLines(), c.lines);
    EXPECT_EQ(pipe.in.bytesAvailable(), 0);
    EXPECT_EQ(pipe.in.readLine(), TStr(""));
  }
}

TEST(ReadEndpoint, KeepsTailBackUntilItsLineFeedArrives) {
  LinePipe pipe;
  pipe.send("a\nbc");  // one write: the reader gets it in one block
  ASSERT_TRUE(waitUntil([&] { return pipe.in.canReadLine(); }));
  EXPECT_EQ(pipe.in.bytesAvailable(), 1);
  EXPECT_EQ(pipe.in.readLine(), TStr("a"));
  EXPECT_FALSE(pipe.in.canReadLine());  // "bc" has no line feed yet
  EXPECT_EQ(pipe.in.bytesAvailable(), 0);
  EXPECT_EQ(pipe.in.read(), TStr(""));

  pipe.send("d\n");
  ASSERT_TRUE(waitUntil([&] { return pipe.in.canReadLine(); }));
  EXPECT_EQ(pipe.in.bytesAvailable(), 3);
  EXPECT_EQ(pipe.in.readLine(), TStr("bcd"));
  EXPECT_FALSE(pipe.in.canReadLine());
}

TEST(ReadEndpoint, LineWrittenInTwoWritesIsOneLine) {
  LinePipe pipe;
  pipe.send("first half ");
  // Polling drains the first half into the endpoint, where it must wait.
  EXPECT_FALSE(waitUntil([&] { return pipe.in.canReadLine(); }, 100));
  pipe.send("second half\nnext\n");
  ASSERT_TRUE(waitUntil([&] { return pipe.in.bytesAvailable() == 26; }));
  EXPECT_EQ(pipe.drainLines(), (std::vector<std::string>{"first half second half", "next"}));
}

TEST(ReadEndpoint, LongLineAcrossManyReadsIsOneLine) {
  // A line of about ten 4096-byte reads, written in pieces that the endpoint
  // polls between, followed by a short line.
  LinePipe pipe;
  std::string line;
  for (int i = 0; i < 41000; ++i) line += static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    for (size_t at = 0; at < line.size(); at += 4096) {
      pipe.send(line.substr(at, 4096));
      platform::sleepEx(2, false);
    }
    pipe.send("\nshort\n");
  });
  std::vector<std::string> lines;
  ASSERT_TRUE(waitUntil([&] {
    while (pipe.in.canReadLine()) lines.emplace_back(pipe.in.readLine().view());
    return lines.size() >= 2;
  }));
  writer.join();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], line);
  EXPECT_EQ(lines[1], "short");
}

TEST(ReadEndpoint, LargeAndSmallLinesInOneStreamKeepTheirBytes) {
  // Lines around the sizes where the endpoint changes how it reads and
  // sizes its buffer (a block, the last large line), each filled with a
  // pattern that tells where its bytes came from; sent as one stream, so
  // that lines start and end anywhere inside the blocks read.
  const size_t sizes[] = {70000, 1, 300000, 0, 65536, 65537, 300001, 5, (1u << 20) + 3, 200000, 4095, 4096};
  std::vector<std::string> lines;
  std::string stream;
  for (const size_t size : sizes) {
    std::string line(size, '\0');
    for (size_t i = 0; i < size; ++i) line[i] = static_cast<char>('!' + (i * 7 + lines.size()) % 90);
    stream += line + "\n";
    lines.push_back(std::move(line));
  }
  LinePipe pipe;
  std::thread writer([&] { pipe.send(stream); });
  std::vector<std::string> got;
  ASSERT_TRUE(waitUntil([&] {
    while (pipe.in.canReadLine()) got.emplace_back(pipe.in.readLine().view());
    return got.size() >= lines.size();
  }));
  writer.join();
  ASSERT_EQ(got.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(got[i] == lines[i]) << "line " << i << " of " << got[i].size() << " bytes";
  EXPECT_EQ(pipe.in.bytesTaken(), static_cast<int64_t>(stream.size()));
}

TEST(ReadEndpoint, TailBecomesLastLineAtEndOfData) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"x\ny", {"x", "y"}},
      {std::string(4096, 'z'), {std::string(4096, 'z')}},  // exactly one full read
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 8));
    LinePipe pipe;
    if (!c.bytes.empty()) pipe.send(c.bytes);
    if (c.bytes.size() == 4096) {
      EXPECT_FALSE(waitUntil([&] { return pipe.in.canReadLine(); }, 100));  // kept back
    }
    pipe.finish();
    EXPECT_EQ(pipe.drainLines(), c.lines);
  }

  // Closing the device ends the data as well.
  LinePipe pipe;
  pipe.send("partial");
  EXPECT_FALSE(waitUntil([&] { return pipe.in.canReadLine(); }, 100));
  pipe.in.close();
  EXPECT_EQ(pipe.in.readLine(), TStr("partial"));
}

TEST(ReadEndpoint, ManyLinesKeepRunningByteCount) {
  // As many lines as the endpoint buffers ahead, so all of them arrive
  // before the first is taken.
  LinePipe pipe;
  std::string bytes;
  int32_t expected = 0;
  const int kLines = HLXPipeReadEndpoint::kMaxLinesAhead;
  for (int i = 0; i < kLines; ++i) {
    const std::string line(static_cast<size_t>(i % 17), 'q');
    bytes += line + "\n";
    expected += static_cast<int32_t>(line.size());
  }
  pipe.send(bytes);
  ASSERT_TRUE(waitUntil([&] { return pipe.in.bytesAvailable() == expected; }));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(pipe.in.bytesAvailable(), expected);
    const TStr line = pipe.in.readLine();
    ASSERT_EQ(line.length(), i % 17);
    expected -= line.length();
  }
  EXPECT_EQ(pipe.in.bytesAvailable(), 0);
  EXPECT_FALSE(pipe.in.canReadLine());
}

TEST(ReadEndpoint, ReadJoinsLinesAndRawReadBypassesThem) {
  LinePipe pipe;
  pipe.send("a\nb\n");
  ASSERT_TRUE(waitUntil([&] { return pipe.in.bytesAvailable() == 2; }));
  pipe.send("raw");
  unsigned char raw[8];
  int32_t got = 0;
  ASSERT_TRUE(waitUntil([&] { return (got = pipe.in.read(raw, sizeof raw)) > 0; }));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), static_cast<size_t>(got)), "raw");
  EXPECT_EQ(pipe.in.read(), TStr("a\nb"));
  EXPECT_FALSE(pipe.in.canReadLine());
  EXPECT_EQ(pipe.in.read(), TStr(""));
}

TEST(ReadEndpoint, WithoutDeviceHasNothing) {
  HLXPipeReadEndpoint endpoint;
  EXPECT_FALSE(endpoint.isValid());
  EXPECT_FALSE(endpoint.isOpen());
  EXPECT_EQ(endpoint.mode(), HLXPipeEndpoint::ReadMode);
  EXPECT_EQ(endpoint.readLine(), TStr(""));
  EXPECT_FALSE(endpoint.canReadLine());
  EXPECT_EQ(endpoint.bytesAvailable(), 0);
  unsigned char buffer[4];
  EXPECT_EQ(endpoint.read(buffer, 4), 0);
  endpoint.close();
  HLXPipeWriteEndpoint writer;
  EXPECT_FALSE(writer.open());
  EXPECT_EQ(writer.write(TStr("x")), 0);
}

TEST(Endpoint, CopiesShareTheDeviceButNotTheLines) {
  LinePipe pipe;
  pipe.send("one\ntwo\n");
  ASSERT_TRUE(waitUntil([&] { return pipe.in.bytesAvailable() == 6; }));
  HLXPipeReadEndpoint copy(pipe.in);
  EXPECT_EQ(copy.device(), pipe.in.device());
  EXPECT_EQ(pipe.in.device()->referenceCount(), 2);
  EXPECT_FALSE(copy == pipe.in);  // line lists differ
  EXPECT_FALSE(copy.canReadLine());
  EXPECT_EQ(pipe.in.readLine(), TStr("one"));

  // Assignment shares the device and leaves the target's lines alone.
  HLXPipeReadEndpoint other;
  other = pipe.in;
  EXPECT_EQ(pipe.in.device()->referenceCount(), 3);
  pipe.in = pipe.in;  // self-assignment keeps the device
  pipe.in = copy;     // and so does assignment on the same device
  EXPECT_EQ(pipe.in.device()->referenceCount(), 3);
  EXPECT_EQ(pipe.in.readLine(), TStr("two"));
  EXPECT_TRUE(copy == other);  // same device, both without lines

  HLXPipeWriteEndpoint second(pipe.out);
  EXPECT_TRUE(second == pipe.out);
  EXPECT_FALSE(HLXPipeEndpoint(pipe.out) == HLXPipeEndpoint(pipe.in.device(),
                                                               HLXPipeEndpoint::WriteMode));
}

TEST(Endpoint, DeviceLivesAsLongAsAnEndpointHoldsIt) {
  bool gone = false;
  auto* device = new ProbeFile(&gone);
  {
    HLXPipeWriteEndpoint first(device);
    {
      HLXPipeWriteEndpoint second(first);
      EXPECT_EQ(device->referenceCount(), 2);
    }
    EXPECT_FALSE(gone);
    HLXPipeWriteEndpoint empty;
    first = empty;  // letting go through assignment deletes it
    EXPECT_TRUE(gone);
  }
}

TEST(Endpoint, CloseOfOneClosesTheSharedDevice) {
  LinePipe pipe;
  HLXPipeWriteEndpoint twin(pipe.out);
  twin.close();
  EXPECT_EQ(pipe.out.device()->handle(), nullptr);
  EXPECT_TRUE(pipe.out.isValid());
  EXPECT_TRUE(pipe.out.isOpen());  // a pipe file always counts as open
  EXPECT_TRUE(pipe.out.open());
  EXPECT_EQ(pipe.out.write(TStr("lost\n")), 0);
}

TEST(Endpoint, FromFDBuildsByMode) {
  void* readHandle = nullptr;
  void* writeHandle = nullptr;
  ASSERT_TRUE(createPipeFDPair(readHandle, writeHandle));
  {
    HLXPipeReadEndpoint in = HLXPipeReadEndpoint::fromFD(readHandle);
    HLXPipeWriteEndpoint out = HLXPipeWriteEndpoint::fromFD(writeHandle);
    EXPECT_EQ(out.write(TStr("over fd\n")), 8);
    ASSERT_TRUE(waitUntil([&] { return in.canReadLine(); }));
    EXPECT_EQ(in.readLine(), TStr("over fd"));

    HLXPipeEndpoint plain = HLXPipeEndpoint::fromFD(writeHandle, 2);
    EXPECT_EQ(plain.mode(), HLXPipeEndpoint::WriteMode);
    EXPECT_TRUE(plain.isValid());
    in.close();
  }
  LogCapture log;
  HLXPipeEndpoint none = HLXPipeEndpoint::fromFD(writeHandle, 4);
  EXPECT_FALSE(none.isValid());
  EXPECT_EQ(none.mode(), HLXPipeEndpoint::NoMode);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "Could not determine Endpoint to use for mode 4");
  (void)platform::closeHandle(writeHandle);  // still open: nothing closed it
}

TEST(Configuration, ComparesDevicesAndDirection) {
  bool gone = false;
  ProbeFile first(&gone);
  ProbeFile second(&gone);
  const HLXPipeConfiguration empty;
  EXPECT_EQ(empty.first(), nullptr);
  EXPECT_EQ(empty.direction(), HLXPipeConfiguration::NoDirection);
  const HLXPipeConfiguration both(first, second, HLXPipeConfiguration::FirstToSecond);
  HLXPipeConfiguration copy(both);
  EXPECT_TRUE(copy == both);
  EXPECT_FALSE(HLXPipeConfiguration(&first, &second, HLXPipeConfiguration::BothWays) == both);
  EXPECT_FALSE(HLXPipeConfiguration(&first, HLXPipeConfiguration::FirstToSecond) == both);
  copy = HLXPipeConfiguration(first, HLXPipeConfiguration::SecondToFirst);
  EXPECT_EQ(copy.first(), &first);
  EXPECT_EQ(copy.second(), nullptr);
  EXPECT_EQ(first.referenceCount(), 0);  // no reference is taken
}
