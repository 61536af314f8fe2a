// Output that a peer does not read, over real pipes: the write that never
// waits, its wait for room and the write it may leave held; a conduit whose
// writes inside a poll return at once to a stalled peer, queue behind it
// and drop it after its bound (time or bytes) with one log line while its
// other writers keep flowing; a program's own send that is held for room
// instead and fails only when the peer takes nothing for the time-out;
// send results that never count an unsent packet as sent; every line whole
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
#include "hlxpipe/conduit/HLXPipeInternalConduit.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "hlxpipe/device/HLXPipeEndpoint.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "conduit/writer_output.h"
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

// ---------------------------------------------------------------- the flusher's pause

// A flusher pauses before its wait for room only for a device that said it
// had room and then took nothing (which would make it spin). Each case is a
// run of events: R the wait said room, T it timed out, w a write took
// bytes, 0 a write took none; pauses holds, for each write, whether the
// flusher pauses after it ('p') or not ('.').
TEST(FlusherPause, OnlyARoomThatTakesNothingEarnsAPause) {
  struct Case {
    const char* events;
    const char* pauses;
  };
  const Case cases[] = {
      {"0", "."},          // the first write finds the pipe full: wait for room
      {"R0", "p"},         // room said, nothing taken: the spin a pause breaks
      {"R0R0R0", "ppp"},   // and so on at every turn of such a device
      {"Rw0", ".."},       // a block filled the pipe: the next write waits, no pause
      {"Rwww0", "...."},   // the same after several blocks
      {"Rw0Rw0", "...."},  // a steady stream on one CPU: never a pause
      {"T0", "."},         // the wait timed out: look again at once
      {"R0Rw0", "p.."},    // a device that takes again is waited for again
  };
  for (const Case& c : cases) {
    hlxpipe::detail::RoomPause pause;
    std::string got;
    for (const char* e = c.events; *e != '\0'; ++e) {
      if (*e == 'R' || *e == 'T') {
        pause.waited(*e == 'R');
      } else {
        got += pause.wrote(*e == '0') ? 'p' : '.';
      }
    }
    EXPECT_EQ(got, c.pauses) << c.events;
  }
}

// What real pipes say while a flusher writes blocks into them unread: after
// a wait that finds room, blocks go until one finds the pipe full, and that
// write (which took nothing because the ones before it filled the pipe) is
// followed by a wait for the reader, not by a pause.
TEST(FlusherPause, FillingARealPipeIsNoCauseForAPause) {
  for (RawLink link : {anonymousLink(), namedLink()}) {
    SCOPED_TRACE(link.kind);
    const std::string block(64 * 1024, 'x');
    const auto blockBytes = static_cast<uint32_t>(block.size());
    hlxpipe::detail::RoomPause pause;
    pause.waited(platform::waitForWritable(link.write, 1000));
    uint64_t total = 0;
    bool paused = false;
    bool tookNone = false;
    while (!tookNone && total < kMore) {
      uint32_t written = 0;
      ASSERT_TRUE(platform::writeFileNow(link.write, block.data(), blockBytes, &written));
      total += written;
      tookNone = written == 0;
      paused = pause.wrote(tookNone) || paused;
    }
    EXPECT_TRUE(tookNone) << "the pipe never filled";
    EXPECT_GT(total, 0u);
    EXPECT_FALSE(paused);
    (void)platform::closeHandle(link.write);
    (void)platform::closeHandle(link.read);
  }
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

// "out.send" sends, from inside the poll that dispatches it (as a server's
// answers are sent), the packet its request describes: BYTES of data to
// writer KEY, numbered T and N. The send's result is kept for the test.
class OutFacility : public HLXPipeFacility {
 public:
  OutFacility() { registerFunction("send", &sendOut); }
  TStr facility() override { return TStr("out"); }
  static std::atomic<int32_t> result;

 private:
  static int32_t sendOut(HLXPipeSession* session, HLXPipePacket* request, HLXPipePacket*) {
    HLXPipePacket packet = bigPacket(request->attributeAsInt(TStr("BYTES")),
                                     request->attributeAsInt(TStr("T")),
                                     request->attributeAsInt(TStr("N")));
    result = session->conduit()->send(packet, request->attributeAsInt(TStr("KEY")));
    return 3;  // no answer
  }
};
std::atomic<int32_t> OutFacility::result{-100};

class ConduitOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    conduit = new HLXPipeConduit(true, HLXPipe::Asynchronous, false);
    EXPECT_TRUE(platform::createPipe(&requestsRead, &requestsWrite));
    conduit->addReader(1, HLXPipeReadEndpoint(HLXPipeFileFromFD(requestsRead, 17)));
  }
  void TearDown() override {
    conduit->close(false, true, true);
    conduit->release();
    (void)platform::closeHandle(requestsWrite);
  }
  // As sendPromptly, but the packet is sent from inside a poll of the
  // conduit, by a facility function: such writes never wait for room.
  int32_t sendFromPoll(int32_t bytes, int32_t key, PeerPipe& peer, int32_t thread = 0,
                       int32_t number = 0) {
    const std::string line = "65536;out.send;0;0;0;1;KEY=i" + std::to_string(key) + ";BYTES=i" +
                             std::to_string(bytes) + ";T=i" + std::to_string(thread) + ";N=i" +
                             std::to_string(number) + "\n";
    uint32_t written = 0;
    EXPECT_TRUE(platform::writeFile(requestsWrite, line.data(),
                                    static_cast<uint32_t>(line.size()), &written));
    OutFacility::result = -100;
    std::atomic<bool> done{false};
    std::thread poller([&] {
      const uint64_t end = platform::monotonicMs() + 5000;
      while (OutFacility::result.load() == -100 && platform::monotonicMs() < end) {
        if (conduit->poll() == 0) platform::sleepEx(1, false);
      }
      done = true;
    });
    const bool returned = waitUntil([&] { return done.load(); }, 3000);
    if (!returned) (void)platform::closeHandle(peer.readEnd);  // the blocked write then fails
    poller.join();
    EXPECT_TRUE(returned) << "a write inside a poll to writer " << key << " waited for its peer";
    EXPECT_NE(OutFacility::result.load(), -100) << "the request was not dispatched";
    return OutFacility::result.load();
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
  platform::Handle requestsRead = nullptr;  // the conduit's reader 1
  platform::Handle requestsWrite = nullptr;
  hlxtest::ScopedFacility out{new OutFacility};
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

  // Far more than the pipe holds, written inside a poll: every send returns
  // at once, the rest queues.
  for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(sendFromPoll(1 << 20, 7, stalled, 7, i), 0);
  // Meanwhile the other writer of the same conduit is served at once.
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(sendPromptly(bigPacket(100, 8, i), 8, healthy), 0);
  EXPECT_TRUE(waitUntil([&] { return healthy.lines().size() == 5; }, 3000));
  EXPECT_EQ(log.count("Dropped writer"), 0) << "dropped before its bound";

  // The bound runs out: dropped once, with one line, and later sends fail.
  EXPECT_TRUE(waitUntil([&] { return log.count("Dropped writer 7") == 1; }, 5000));
  EXPECT_EQ(sendPromptly(bigPacket(10, 7, 99), 7, stalled), 1);
  EXPECT_EQ(log.count("Dropped writer"), 1);
  EXPECT_EQ(log.count("Attempt to write to unknown writer"), 0);

  // Ending it (the poll does so first): its session ends and its writer
  // goes; the other stays.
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
    if (sendFromPoll(100 << 10, 7, stalled) != 0) failedAt = i;
  }
  EXPECT_GE(failedAt, 2) << "dropped before its queue reached the limit";
  EXPECT_EQ(log.count("Dropped writer 7"), 1);
  EXPECT_EQ(sendFromPoll(10, 7, stalled), 1);
  EXPECT_EQ(log.count("Dropped writer"), 1);
  // The peer finds what had gone out, then the end of its pipe.
  stalled.startReading();
  EXPECT_TRUE(waitUntil([&] { return stalled.ended.load(); }, 3000));
}

// A program's own send (outside every poll) to a peer that has stopped
// reading is held once the writer's queue passes its bound, and goes on as
// soon as the peer reads again: nothing lost, nothing dropped.
TEST_F(ConduitOutput, OwnSendToAStalledPeerWaitsForRoomAndLosesNothing) {
  LogCapture log;
  PeerPipe stalled;
  conduit->setWriteTimeout(3000);
  conduit->addWriter(7, stalled.endpoint());
  constexpr int32_t kLines = 8;
  std::atomic<int32_t> sent{0};
  std::atomic<int32_t> failed{0};
  std::thread sender([&] {
    for (int32_t i = 0; i < kLines; ++i) {
      HLXPipePacket packet = bigPacket(1 << 20, 7, i);
      if (conduit->send(packet, 7) != 0) ++failed;
      ++sent;
    }
  });
  platform::sleepEx(1000, false);
  EXPECT_LT(sent.load(), kLines) << "the sender was not held";
  EXPECT_EQ(log.count("Dropped writer"), 0);
  stalled.startReading();
  EXPECT_TRUE(waitUntil([&] { return sent.load() == kLines; }, 10000));
  sender.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(waitUntil([&] { return stalled.lines().size() == kLines; }, 10000))
      << stalled.lines().size() << " lines arrived";
  const std::vector<std::string> lines = stalled.lines();
  for (int32_t i = 0; i < kLines; ++i) {
    HLXPipePacket packet;
    packet.unmarshal(TStr(lines[static_cast<size_t>(i)].c_str()));
    EXPECT_EQ(packet.attributeAsInt(TStr("N")), i);
    EXPECT_EQ(packet.attributeAsString(TStr("DATA")).length(), 1 << 20);
  }
  EXPECT_EQ(log.count("Dropped writer"), 0);
}

// A peer that takes nothing for the write time-out is dropped while the
// sender waits: that send reports the failure (it is not counted as sent),
// one line is logged, and every later send fails at once.
TEST_F(ConduitOutput, OwnSendToAPeerThatTakesNothingFailsAfterTheTimeOut) {
  LogCapture log;
  PeerPipe stalled;
  conduit->setWriteTimeout(1000);
  conduit->addWriter(7, stalled.endpoint());
  int32_t result = 0;
  int32_t sends = 0;
  const uint64_t start = platform::monotonicMs();
  while (result == 0 && sends < 20) {
    HLXPipePacket packet = bigPacket(1 << 20, 7, sends);
    result = conduit->send(packet, 7);
    ++sends;
  }
  const uint64_t took = platform::monotonicMs() - start;
  EXPECT_EQ(result, 1);
  EXPECT_GE(took, 900u) << "failed before the time-out";
  EXPECT_LT(sends, 20);
  EXPECT_EQ(log.count("Dropped writer 7: its peer has taken no queued bytes for 1000 ms"), 1);
  EXPECT_EQ(sendPromptly(bigPacket(10), 7, stalled), 1);
  EXPECT_EQ(log.count("Dropped writer"), 1);
}

// A reader that keeps reading, however slowly, is not dropped: with a byte
// limit below the flow bound the sender is held at the limit, and with a
// time-out shorter than the queue takes to drain only the time the peer
// takes nothing counts.
TEST_F(ConduitOutput, OwnSendToASlowReaderIsSlowedNeverDropped) {
  struct Case {
    const char* what;
    int32_t maxQueued;
    int32_t timeoutMs;
  };
  const Case cases[] = {{"a byte limit below the flow bound", 256 << 10, 5000},
                        {"a time-out shorter than the queue takes to drain", 0, 150}};
  int32_t key = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    PeerPipe slow;
    slow.startReading(4096, 2);  // about 2 MB/s at most
    conduit->setMaxQueuedOutput(c.maxQueued);
    conduit->setWriteTimeout(c.timeoutMs);
    conduit->addWriter(++key, slow.endpoint());
    constexpr int32_t kLines = 16;
    for (int32_t i = 0; i < kLines; ++i) {
      HLXPipePacket packet = bigPacket(100 << 10, 0, i);
      EXPECT_EQ(conduit->send(packet, key), 0) << i;
    }
    EXPECT_TRUE(waitUntil([&] { return slow.lines().size() == kLines; }, 15000))
        << slow.lines().size() << " lines arrived";
    EXPECT_EQ(log.count("Dropped writer"), 0);
    conduit->removeWriter(key);
  }
}

// Results that never report an unsent packet as sent.
TEST(SendResults, APacketThatNoWriterTookIsNeverReportedSent) {
  LogCapture log;
  // A refused address leaves the packet null: not written, result 1, on
  // the conduit, through a session and on the in-process conduit.
  PeerPipe peer;
  peer.startReading();
  auto* conduit = new HLXPipeConduit(true, HLXPipe::Asynchronous, false);
  conduit->addWriter(5, peer.endpoint());
  HLXPipeSession* session = conduit->newSession();
  ASSERT_TRUE(session->connectClient(5));
  HLXPipePacket bad(TStr("test.ping"), nullptr, HLXPipe::Asynchronous);
  bad.setFacilityAndCode(TStr("test.pi\nng"));
  ASSERT_TRUE(bad.isNull());
  EXPECT_EQ(conduit->send(bad, 5), 1);
  EXPECT_EQ(session->send(&bad), 1);
  HLXPipeInternalConduit* internal = HLXPipeInternalConduit::server(HLXPipe::Asynchronous);
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(internal->send(bad, 0), 1);
  internal->release();
  // An empty code alone is a request for the facility's index: sent.
  HLXPipePacket index(TStr("test."), nullptr, HLXPipe::Asynchronous);
  EXPECT_EQ(conduit->send(index, 5), 0);
  EXPECT_TRUE(waitUntil([&] { return peer.lines().size() == 1; }, 3000));
  EXPECT_EQ(peer.lines().size(), 1u);
  // Every writer (key 0) of a conduit that has none: result 1, and a
  // synchronous packet without a reply packet does not count as sent.
  conduit->removeWriter(5);
  HLXPipePacket oneWay(TStr("test.ping"), nullptr, HLXPipe::Asynchronous);
  EXPECT_EQ(conduit->send(oneWay, 0), 1);
  HLXPipePacket request(TStr("test.ping"), nullptr, HLXPipe::Synchronous);
  EXPECT_EQ(conduit->send(&request, nullptr, 0), 1);
  session->close(false);
  session->release();
  conduit->close(false, true, true);
  conduit->release();
}

// A one-way line to a peer that has gone fails in that send, on the only
// writer (key 0) as on a keyed one: over an anonymous pipe whose reader
// has closed, and over a named pipe whose server end has closed.
TEST(SendResults, OneWaySendToAGonePeerFails) {
  LogCapture log;
  {
    PeerPipe peer;
    auto* conduit = new HLXPipeConduit(false, HLXPipe::Asynchronous, false);
    conduit->addWriter(0, peer.endpoint());
    (void)platform::closeHandle(peer.readEnd);
    HLXPipePacket packet(TStr("test.ping"), nullptr, HLXPipe::Asynchronous);
    // The first line goes to the flusher, which finds the pipe broken; at
    // the latest the next send hears of it.
    const int32_t first = conduit->send(packet, 0);
    platform::sleepEx(100, false);
    EXPECT_EQ(conduit->send(packet, 0), 1) << "first result " << first;
    EXPECT_EQ(conduit->send(packet, 0), 1);
    EXPECT_EQ(log.count("Dropped writer 0: its peer has gone"), 1);
    conduit->close(false, true, true);
    conduit->release();
  }
  log.clear();
  {
    RawLink link = namedLink();
    auto* conduit = new HLXPipeConduit(false, HLXPipe::Asynchronous, false);
    conduit->addWriter(0, HLXPipeWriteEndpoint(HLXPipeFileFromFD(link.write, kHLXPipeOpenWrite)));
    ASSERT_TRUE(platform::closeHandle(link.read));
    ASSERT_TRUE(waitUntil([&] { return platform::pipePeerClosed(link.write); }, 3000));
    HLXPipePacket packet(TStr("test.ping"), nullptr, HLXPipe::Asynchronous);
    EXPECT_EQ(conduit->send(packet, 0), 1);  // this very send, not a later one
    EXPECT_EQ(conduit->send(packet, 0), 1);
    EXPECT_EQ(log.count("Dropped writer 0: its peer has gone"), 1);
    conduit->close(false, true, true);
    conduit->release();
  }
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

// Large lines leave what the pipe does not take at once queued in their own
// buffers, between blocks of small lines gathered around them: from two
// threads, each line arrives whole, with its own bytes, in its thread's
// order, also when a line was partly written before the rest was queued.
TEST_F(ConduitOutput, LargeLinesAmongSmallOnesArriveWholeAndInOrder) {
  PeerPipe slow;
  slow.startReading(65536, 1);
  conduit->addWriter(5, slow.endpoint());
  // Sizes around the blocks and the pipe buffer, and well past both.
  const int32_t sizes[] = {100, 70000, 3000, 1 << 20, 65536, 20, 300000, 64 * 1024 - 100, 2 << 20, 5};
  constexpr int32_t kLines = static_cast<int32_t>(sizeof sizes / sizeof sizes[0]);
  const auto dataOf = [](int32_t t, int32_t n, int32_t bytes) {
    return std::string(static_cast<size_t>(bytes), static_cast<char>('a' + (t * 7 + n) % 26));
  };
  // The first goes out in part at once, into the empty pipe.
  const std::string first = dataOf(0, 0, 8 << 20);
  HLXPipePacket opening(TStr("test.echo"), nullptr, HLXPipe::Asynchronous);
  opening.setAttribute(TStr("DATA"), TStr(first));
  ASSERT_EQ(conduit->send(opening, 5), 0);
  std::vector<std::thread> senders;
  for (int32_t t = 1; t <= 2; ++t) {
    senders.emplace_back([&, t] {
      for (int32_t n = 0; n < kLines; ++n) {
        HLXPipePacket packet(TStr("test.echo"), nullptr, HLXPipe::Asynchronous);
        packet.setAttribute(TStr("DATA"), TStr(dataOf(t, n, sizes[(n + t) % kLines])));
        packet.setAttribute(TStr("T"), t);
        packet.setAttribute(TStr("N"), n);
        EXPECT_EQ(conduit->send(packet, 5), 0);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  ASSERT_TRUE(waitUntil([&] { return slow.lines().size() == 2 * kLines + 1; }, 20000))
      << slow.lines().size() << " lines arrived";
  std::vector<std::string> lines = slow.lines();
  // Byte for byte: a line read back could hide a repeated piece (a later
  // item of the same name wins).
  EXPECT_TRUE(TStr(std::string_view(lines.front())) == opening.marshal(true));
  lines.erase(lines.begin());
  std::map<int32_t, int32_t> next{{1, 0}, {2, 0}};
  for (const std::string& line : lines) {
    HLXPipePacket packet;
    packet.unmarshal(TStr(std::string_view(line)));
    const int32_t t = packet.attributeAsInt(TStr("T"));
    const int32_t n = packet.attributeAsInt(TStr("N"));
    ASSERT_TRUE(t == 1 || t == 2) << line.substr(0, 80);
    EXPECT_EQ(n, next[t]) << "thread " << t;
    EXPECT_TRUE(packet.attributeAsString(TStr("DATA")) == TStr(dataOf(t, n, sizes[(n + t) % kLines])))
        << "thread " << t << " line " << n;
    EXPECT_TRUE(TStr(std::string_view(line)) == packet.marshal(true)) << "thread " << t << " line " << n;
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
  EXPECT_EQ(sendFromPoll(2 << 20, 9, late, 0, 1), 0);
  EXPECT_EQ(sendFromPoll(10, 9, late, 0, 2), 0);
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
