// Output that a peer does not read, over real pipes: the write that never
// waits, its wait for room and the write it may leave held; a conduit whose send returns at once to a
// stalled peer, queues behind it, drops it after its bound (time or bytes)
// with one log line while its other writers keep flowing; every line whole
// and in order under a slow reader with two sending threads, and so for
// small one-way lines gathered among answers; and the last lines still
// delivered after their writer was removed or their conduit ended.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "hlxpipe/transport/HLXPipeEndpoint.h"
#include "hlxpipe/transport/HLXPipeFile.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "platform/platform.h"
#include "support/blocking_thread.h"
#include "support/conduit_fixture.h"

namespace platform = hlxpipe::platform;
using hlxtest::LogCapture;
using hlxtest::waitUntil;

namespace {

constexpr uint32_t kMore = 16u << 20;  // more than any pipe or socket buffer holds

// ---------------------------------------------------------------- the platform primitive

// A writable handle whose other end the test reads (or not) by hand.
struct RawLink {
  const char* kind;
  platform::Handle write = nullptr;
  platform::Handle read = nullptr;
};

RawLink anonymousLink() {
  RawLink link{"anonymous pipe"};
  EXPECT_TRUE(platform::createPipe(&link.read, &link.write));
  return link;
}

RawLink namedLink() {
  RawLink link{"named pipe"};
  const std::string prefix = "hlxtest/out" + std::to_string(platform::currentProcessId());
  const TStr name = HLXPipeNamedConduit::pipeName(TStr(prefix.c_str()), 0);
  link.read = platform::createNamedPipeInbound(name.data());
  EXPECT_TRUE(platform::isUsable(link.read));
  link.write = platform::openNamedPipeForWrite(name.data());
  EXPECT_TRUE(platform::isUsable(link.write));
  return link;
}

TEST(WriteNow, TakesWhatFitsWaitsForRoomAndWakesOnClose) {
  for (RawLink link : {anonymousLink(), namedLink()}) {
    SCOPED_TRACE(link.kind);
    std::string big(kMore, 'x');
    uint32_t written = 0;
    ASSERT_TRUE(platform::writeFileNow(link.write, big.data(), kMore, &written));
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, kMore);
    // Full now: nothing more goes, and the wait for room runs out.
    ASSERT_TRUE(platform::writeFileNow(link.write, big.data(), kMore, &written));
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(platform::waitForWritable(link.write, 50));
    EXPECT_EQ(platform::lastError(), platform::kWaitTimeout);
    // A close from another thread ends a long wait at once.
    std::atomic<bool> returned{false};
    hlxtest::BlockingThread waiter([&] {
      EXPECT_FALSE(platform::waitForWritable(link.write, 20000));
      returned = true;
    });
    EXPECT_TRUE(waiter.waitUntilBlocked());
    EXPECT_FALSE(returned.load());
    ASSERT_TRUE(platform::closeHandle(link.write));
    EXPECT_TRUE(waitUntil([&] { return returned.load(); }, 3000));
    waiter.join();
    EXPECT_FALSE(platform::writeFileNow(link.write, big.data(), 1, &written));
    EXPECT_EQ(platform::lastError(), platform::kErrorInvalidHandle);
    (void)platform::closeHandle(link.read);
  }
}

TEST(WriteNow, ReportsAGoneReaderAsBrokenPipe) {
  RawLink link = anonymousLink();
  ASSERT_TRUE(platform::closeHandle(link.read));
  uint32_t written = 0;
  EXPECT_TRUE(platform::waitForWritable(link.write, 1000));  // it would fail, so it is "ready"
  EXPECT_FALSE(platform::writeFileNow(link.write, "a\n", 2, &written));
  EXPECT_EQ(platform::lastError(), platform::kErrorBrokenPipe);
  (void)platform::closeHandle(link.write);
}

// Everything a write counted as taken reaches the reader when the handle is
// closed once no write is reported held (after waitForWritable if one was).
TEST(WriteNow, ClosingOnceNoWriteIsHeldLosesNothing) {
  RawLink link = anonymousLink();
  std::string big(kMore, 'x');
  uint32_t written = 0;
  ASSERT_TRUE(platform::writeFileNow(link.write, big.data(), kMore, &written));
  ASSERT_GT(written, 0u);
  std::atomic<uint64_t> got{0};
  std::thread reader([&] {
    std::vector<char> buffer(65536);
    uint32_t n = 0;
    while (platform::readFile(link.read, buffer.data(), 65536, &n) && n > 0) got += n;
  });
  if (platform::writeMayBePending(link.write)) {
    EXPECT_TRUE(platform::waitForWritable(link.write, 10000));
  }
  EXPECT_FALSE(platform::writeMayBePending(link.write));
  ASSERT_TRUE(platform::closeHandle(link.write));
  EXPECT_FALSE(platform::writeMayBePending(link.write));  // closed: nothing to hold
  reader.join();
  EXPECT_EQ(got.load(), written);
  (void)platform::closeHandle(link.read);
}

// ---------------------------------------------------------------- conduit output

// A writer of the conduit over an anonymous pipe whose read end the test
// holds: read by a thread of its own (at a chosen pace), or never.
struct PeerPipe {
  platform::Handle readEnd = nullptr;
  platform::Handle writeEnd = nullptr;
  std::mutex mutex;
  std::string received;  // guarded by mutex
  std::atomic<bool> ended{false};
  std::thread reader;

  PeerPipe() { EXPECT_TRUE(platform::createPipe(&readEnd, &writeEnd)); }
  ~PeerPipe() {
    (void)platform::closeHandle(readEnd);
    if (reader.joinable()) reader.join();
  }
  HLXPipeWriteEndpoint endpoint() {
    return HLXPipeWriteEndpoint(HLXPipeFileFromFD(writeEnd, kHLXPipeOpenWrite));
  }
  // Reads everything, `block` bytes at a time with a pause of pauseMs.
  void startReading(uint32_t block = 65536, uint32_t pauseMs = 0) {
    reader = std::thread([this, block, pauseMs] {
      std::vector<char> buffer(block);
      uint32_t got = 0;
      while (platform::readFile(readEnd, buffer.data(), block, &got) && got > 0) {
        {
          std::lock_guard<std::mutex> hold(mutex);
          received.append(buffer.data(), got);
        }
        if (pauseMs > 0) platform::sleepEx(pauseMs, false);
      }
      ended = true;
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<std::string> all;
    size_t start = 0;
    for (size_t end = received.find('\n'); end != std::string::npos;
         end = received.find('\n', start)) {
      all.push_back(received.substr(start, end - start));
      start = end + 1;
    }
    return all;
  }
};

HLXPipePacket bigPacket(int32_t bytes, int32_t thread = 0, int32_t number = 0) {
  HLXPipePacket packet(TStr("test.echo"), nullptr, HLXPipe::Asynchronous);
  packet.setAttribute(TStr("DATA"), TStr(std::string(static_cast<size_t>(bytes), 'd')));
  packet.setAttribute(TStr("T"), thread);
  packet.setAttribute(TStr("N"), number);
  return packet;
}

class ConduitOutput : public ::testing::Test {
 protected:
  void SetUp() override { conduit = new HLXPipeConduit(true, HLXPipe::Asynchronous, false); }
  void TearDown() override {
    conduit->close(false, true, true);
    conduit->release();
  }
  // Sends on a thread of its own and waits, with a generous bound, for the
  // send to return: a send that waits for the peer would never return here.
  int32_t sendPromptly(HLXPipePacket packet, int32_t key, PeerPipe& peer) {
    std::atomic<int32_t> result{-100};
    std::thread sender([&] { result = conduit->send(packet, key); });
    const bool returned = waitUntil([&] { return result.load() != -100; }, 3000);
    if (!returned) (void)platform::closeHandle(peer.readEnd);  // the blocked write then fails
    sender.join();
    EXPECT_TRUE(returned) << "send to writer " << key << " waited for its peer";
    return result;
  }

  HLXPipeConduit* conduit = nullptr;
};

TEST_F(ConduitOutput, StalledPeerQueuesThenIsDroppedOnceWhileAnotherWriterFlows) {
  LogCapture log;
  PeerPipe stalled;
  PeerPipe healthy;
  healthy.startReading();
  EXPECT_EQ(conduit->writeTimeout(), 5000);  // the documented default
  conduit->setWriteTimeout(1500);
  conduit->addWriter(7, stalled.endpoint());
  conduit->addWriter(8, healthy.endpoint());
  HLXPipeSession* bound7 = conduit->newSession();
  ASSERT_TRUE(bound7->connectClient(7));
  HLXPipeSession* bound8 = conduit->newSession();
  ASSERT_TRUE(bound8->connectClient(8));

  // Far more than the pipe holds: every send returns at once, the rest queues.
  for (int32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(sendPromptly(bigPacket(1 << 20, 7, i), 7, stalled), 0);
  }
  // Meanwhile the other writer of the same conduit is served at once.
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(sendPromptly(bigPacket(100, 8, i), 8, healthy), 0);
  EXPECT_TRUE(waitUntil([&] { return healthy.lines().size() == 5; }, 3000));
  EXPECT_EQ(log.count("Dropped writer"), 0) << "dropped before its bound";

  // The bound runs out: dropped once, with one line, and later sends fail.
  EXPECT_TRUE(waitUntil([&] { return log.count("Dropped writer 7") == 1; }, 5000));
  EXPECT_EQ(sendPromptly(bigPacket(10, 7, 99), 7, stalled), 1);
  EXPECT_EQ(log.count("Dropped writer"), 1);
  EXPECT_EQ(log.count("Attempt to write to unknown writer"), 0);

  // Ending it: its session ends and its writer goes; the other stays.
  conduit->dropFailedWriters();
  EXPECT_EQ(bound7->status(), HLXPipe::Terminated);
  EXPECT_FALSE(conduit->hasWriter(7));
  EXPECT_EQ(bound8->status(), HLXPipe::Initialized);
  EXPECT_EQ(sendPromptly(bigPacket(100, 8, 5), 8, healthy), 0);
  EXPECT_TRUE(waitUntil([&] { return healthy.lines().size() == 6; }, 3000));
  bound7->release();
  bound8->release();
}

TEST_F(ConduitOutput, QueuePastItsByteLimitIsDroppedAtOnceAndItsPipeClosed) {
  LogCapture log;
  PeerPipe stalled;
  conduit->setMaxQueuedOutput(256 << 10);
  EXPECT_EQ(conduit->maxQueuedOutput(), 256 << 10);
  conduit->addWriter(7, stalled.endpoint());
  int32_t failedAt = -1;
  for (int32_t i = 0; i < 10 && failedAt < 0; ++i) {
    if (sendPromptly(bigPacket(100 << 10), 7, stalled) != 0) failedAt = i;
  }
  EXPECT_GE(failedAt, 2) << "dropped before its queue reached the limit";
  EXPECT_EQ(log.count("Dropped writer 7"), 1);
  EXPECT_EQ(sendPromptly(bigPacket(10), 7, stalled), 1);
  EXPECT_EQ(log.count("Dropped writer"), 1);
  // The peer finds what had gone out, then the end of its pipe.
  stalled.startReading();
  EXPECT_TRUE(waitUntil([&] { return stalled.ended.load(); }, 3000));
}

// Two threads send numbered lines of varying sizes to one writer whose
// reader takes 4 KiB per millisecond: every line arrives whole, and each
// thread's lines arrive in the order it sent them.
TEST_F(ConduitOutput, SlowReaderGetsEveryLineWholeAndInOrder) {
  PeerPipe slow;
  slow.startReading(4096, 1);
  conduit->addWriter(5, slow.endpoint());
  constexpr int32_t kLines = 60;
  std::vector<std::thread> senders;
  for (int32_t t = 1; t <= 2; ++t) {
    senders.emplace_back([this, t] {
      for (int32_t n = 0; n < kLines; ++n) {
        HLXPipePacket packet = bigPacket(1000 + (n * 7919) % 30000, t, n);
        EXPECT_EQ(conduit->send(packet, 5), 0);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  ASSERT_TRUE(waitUntil([&] { return slow.lines().size() == 2 * kLines; }, 15000))
      << slow.lines().size() << " lines arrived";
  std::map<int32_t, int32_t> next{{1, 0}, {2, 0}};
  for (const std::string& line : slow.lines()) {
    HLXPipePacket packet;
    packet.unmarshal(TStr(line.c_str()));
    const int32_t t = packet.attributeAsInt(TStr("T"));
    const int32_t n = packet.attributeAsInt(TStr("N"));
    ASSERT_TRUE(t == 1 || t == 2) << line.substr(0, 80);
    EXPECT_EQ(n, next[t]) << "thread " << t;
    EXPECT_EQ(packet.attributeAsString(TStr("DATA")).length(), 1000 + (n * 7919) % 30000);
    next[t] = n + 1;
  }
}

// Small one-way lines are gathered and written by another thread, while
// answers among them go out on the sender's thread and take the gathered
// lines with them: from two threads, every line arrives whole, each
// thread's in the order it sent them, and the last ones before the writer
// leaves still reach the peer ahead of the end of its pipe.
TEST_F(ConduitOutput, GatheredOneWayLinesKeepTheirOrderAmongAnswers) {
  PeerPipe peer;
  peer.startReading(16384, 1);  // behind the senders: lines queue and gather
  conduit->addWriter(5, peer.endpoint());
  constexpr int32_t kLines = 3000;
  const auto size = [](int32_t n) { return 40 + (n * 37) % 400; };
  std::vector<std::thread> senders;
  for (int32_t t = 1; t <= 2; ++t) {
    senders.emplace_back([this, t, size] {
      for (int32_t n = 0; n < kLines; ++n) {
        HLXPipePacket packet = bigPacket(size(n), t, n);
        if (n % 7 == 3) packet.setCode(TStr("RESP"));
        EXPECT_EQ(conduit->send(packet, 5), 0);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  conduit->removeWriter(5);
  ASSERT_TRUE(waitUntil([&] { return peer.ended.load(); }, 10000));
  const std::vector<std::string> lines = peer.lines();
  ASSERT_EQ(lines.size(), 2u * kLines);
  std::map<int32_t, int32_t> next{{1, 0}, {2, 0}};
  for (const std::string& line : lines) {
    HLXPipePacket packet;
    packet.unmarshal(TStr(line.c_str()));
    const int32_t t = packet.attributeAsInt(TStr("T"));
    const int32_t n = packet.attributeAsInt(TStr("N"));
    ASSERT_TRUE(t == 1 || t == 2) << line.substr(0, 80);
    ASSERT_EQ(n, next[t]) << "thread " << t;
    EXPECT_EQ(packet.attributeAsString(TStr("DATA")).length(), size(n));
    next[t] = n + 1;
  }
}

// One-way lines sent just before their conduit ends, most of them still
// queued for a slow reader then, are written before its end, not lost with
// the thread that gathered them.
TEST(ConduitOutputEnd, OneWayLinesSentJustBeforeTheConduitEndsReachThePeer) {
  PeerPipe peer;
  peer.startReading(4096, 1);
  auto* conduit = new HLXPipeConduit(true, HLXPipe::Asynchronous, false);
  conduit->addWriter(5, peer.endpoint());
  constexpr int32_t kLines = 2000;
  for (int32_t n = 0; n < kLines; ++n) {
    HLXPipePacket packet = bigPacket(100, 1, n);
    EXPECT_EQ(conduit->send(packet, 5), 0);
  }
  conduit->close(false, true, true);
  conduit->release();
  ASSERT_TRUE(waitUntil([&] { return peer.lines().size() == kLines; }, 10000))
      << peer.lines().size() << " lines arrived";
  HLXPipePacket last;
  last.unmarshal(TStr(peer.lines().back().c_str()));
  EXPECT_EQ(last.attributeAsInt(TStr("N")), kLines - 1);
}

// The answer to a peer's goodbye is often the last line before its writer
// is removed: what was queued still reaches the peer, then its pipe ends.
TEST_F(ConduitOutput, RemovedWriterStillDeliversWhatWasQueued) {
  PeerPipe late;
  conduit->addWriter(9, late.endpoint());
  EXPECT_EQ(sendPromptly(bigPacket(2 << 20, 0, 1), 9, late), 0);
  EXPECT_EQ(sendPromptly(bigPacket(10, 0, 2), 9, late), 0);
  conduit->removeWriter(9);
  late.startReading();
  ASSERT_TRUE(waitUntil([&] { return late.ended.load(); }, 5000));
  const std::vector<std::string> lines = late.lines();
  ASSERT_EQ(lines.size(), 2u);
  HLXPipePacket first;
  first.unmarshal(TStr(lines[0].c_str()));
  EXPECT_EQ(first.attributeAsString(TStr("DATA")).length(), 2 << 20);
}

// A spawned server writes its answers to a blocking pipe (its standard
// output, which it never switches): answers far larger than the pipe holds
// still arrive whole, in order, while its parent reads them in its own time.
TEST(ChildOutput, LargeAnswersOverABlockingStandardOutputArriveWhole) {
  const std::string server = std::string(HLXPIPE_TOOLS_DIR) + "/hlxpipe-server" HLXPIPE_EXE_SUFFIX;
  HLXPipeAnonymousConduit* child = HLXPipeAnonymousConduit::spawn(TStr(server.c_str()));
  ASSERT_NE(child, nullptr);
  child->setReplyTimeout(10000);
  for (int32_t i = 0; i < 3; ++i) {
    HLXPipePacket request = bigPacket(3 << 20, 0, i);
    request.setSynchronicity(HLXPipe::Synchronous);
    HLXPipePacket answer;
    ASSERT_EQ(child->send(&request, &answer, 0), 0) << "request " << i;
    EXPECT_EQ(answer.attributeAsInt(TStr("N")), i);
    EXPECT_EQ(answer.attributeAsString(TStr("DATA")).length(), 3 << 20);
  }
  child->close(true, true, true);
  child->release();
}

}  // namespace
