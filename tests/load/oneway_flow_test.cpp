// One-way packets between real processes: a client of the library in this
// process sends "flow.add" packets, as fast as it can, to a counting_server
// process that counts them in its facility and answers none of them. Every
// packet arrives and every send says so; a server that stops reading (it is
// stopped with SIGSTOP) slows the sender down without a loss, until it has
// taken nothing for the write time-out: then a send fails, with one log
// line. A one-way send to a server that has been killed fails.
//
// The stream runs 10^6 packets (200 000 under a sanitizer), 10^7 with
// HLXPIPE_LOAD_FULL=1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "load/load_support.h"
#include "platform/platform.h"
#include "server/named_fixture.h"
#include "support/conduit_fixture.h"

namespace platform = hlxpipe::platform;

namespace {

const std::string kData(60, 'f');  // a packet line of about 100 bytes

// A counting_server on a prefix of its own, stopped (and reaped by the
// system: it is not this process's child) when the test ends. workUs slows
// its facility down per packet.
class CountingServer {
 public:
  explicit CountingServer(const hlxload::Scratch& scratch, int32_t workUs = 0)
      : prefix_(hlxtest::uniquePrefix()), log_(scratch.file("server.log")) {
    const std::string pidFile = scratch.file("server.pid");
    const std::string command = hlxload::quote(hlxload::childProgram("counting_server")) + " " +
                                hlxload::quote(prefix_) + " " + std::to_string(workUs) +
                                " </dev/null >/dev/null 2>>" +
                                hlxload::quote(log_) + " & echo $! > " + hlxload::quote(pidFile);
    if (std::system(command.c_str()) != 0) return;
    pid_ = std::atoi(hlxload::slurp(pidFile).c_str());
    if (pid_ > 0 && !hlxload::waitFor([&] { return hlxload::serverReady(prefix_); }, 10000)) {
      pid_ = 0;
    }
  }
  ~CountingServer() {
    hlxload::signalProcess(pid_, "CONT");
    hlxload::signalProcess(pid_, "KILL");
  }
  CountingServer(const CountingServer&) = delete;
  CountingServer& operator=(const CountingServer&) = delete;

  [[nodiscard]] int32_t pid() const { return pid_; }
  [[nodiscard]] std::string log() const { return hlxload::slurp(log_); }
  // A client of it, or null.
  [[nodiscard]] HLXPipeConduit* connect() const {
    HLXPipeConduit* client = HLXPipeNamedConduit::connect(
        TStr(hlxload::childProgram("counting_server").c_str()), TStr(prefix_.c_str()), 5000);
    if (client != nullptr) client->setReplyTimeout(60000);
    return client;
  }

 private:
  std::string prefix_;
  std::string log_;
  int32_t pid_ = 0;
};

// Sends packet number n; the send's result.
int32_t add(HLXPipeConduit* client, int32_t n) {
  HLXPipePacket packet(TStr("flow.add"), nullptr, HLXPipe::Asynchronous);
  packet.setAttribute(TStr("N"), n);
  packet.setAttribute(TStr("DATA"), TStr(kData.c_str()));
  return client->send(packet, 0);
}

struct Total {
  int32_t count = -1;
  bool ordered = false;
};

Total total(HLXPipeConduit* client) {
  HLXPipePacket request(TStr("flow.total"), nullptr, HLXPipe::Synchronous);
  HLXPipePacket reply;
  Total got;
  if (client->send(&request, &reply, 0) != 0) return got;
  got.count = reply.attributeAsInt(TStr("COUNT"));
  got.ordered = reply.attributeAsInt(TStr("ORDERED")) == 1;
  return got;
}

void closeClient(HLXPipeConduit* client) {
  client->close(true, true, true);
  client->release();
}

// The server's facility takes a microsecond per packet: the sender, which
// sends as fast as it can, outruns it and is slowed to its pace.
TEST(OneWayFlow, EveryPacketOfAStreamArrivesAndEverySendSaysSo) {
  hlxload::Scratch scratch;
  CountingServer server(scratch, 1);
  ASSERT_GT(server.pid(), 0);
  HLXPipeConduit* client = server.connect();
  ASSERT_NE(client, nullptr);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizers cost some ten times per packet: a shorter stream shows
  // the same, within the suite's time on two cores.
  const int32_t packets = hlxload::scaled(200000, 10000000);
#else
  const int32_t packets = hlxload::scaled(1000000, 10000000);
#endif
  int32_t failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int32_t n = 0; n < packets; ++n) {
    if (add(client, n) != 0) ++failed;
  }
  const Total counted = total(client);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(counted.count, packets);
  EXPECT_TRUE(counted.ordered);
  hlxload::figure("one-way stream: " + std::to_string(counted.count) + " of " +
                  std::to_string(packets) + " packets counted, " + std::to_string(failed) +
                  " sends failed, " + std::to_string(seconds) + " s (" +
                  std::to_string(packets / seconds / 1e6) + " M/s)");
  closeClient(client);
  EXPECT_EQ(server.log().find("Dropped writer"), std::string::npos) << server.log();
}

// The sender runs on a thread of its own while the server is stopped for
// stopMs: with the write time-out longer than that it is held meanwhile
// and loses nothing; with a shorter one a send fails (and is not counted
// as sent), once, with one log line.
TEST(OneWayFlow, AStoppedReaderSlowsTheSenderUntilTheWriteTimeOut) {
  struct Case {
    const char* what;
    int32_t timeoutMs;
    int32_t stopMs;
    bool dropped;
  };
  const Case cases[] = {{"resumed within the time-out", 3000, 1500, false},
                        {"stopped past the time-out", 1000, 4000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hlxtest::LogCapture log;
    hlxload::Scratch scratch;
    CountingServer server(scratch);
    ASSERT_GT(server.pid(), 0);
    HLXPipeConduit* client = server.connect();
    ASSERT_NE(client, nullptr);
    client->setWriteTimeout(c.timeoutMs);
    constexpr int32_t kPackets = 300000;
    std::atomic<int32_t> sent{0};
    std::atomic<int32_t> firstFailure{-1};
    std::atomic<uint64_t> failedAt{0};
    std::thread sender([&] {
      for (int32_t n = 0; n < kPackets; ++n) {
        if (add(client, n) != 0) {
          firstFailure = n;
          failedAt = platform::monotonicMs();
          break;
        }
        ++sent;
      }
    });
    ASSERT_TRUE(hlxload::waitFor([&] { return sent.load() >= 20000; }, 10000));
    hlxload::signalProcess(server.pid(), "STOP");
    const uint64_t stoppedAt = platform::monotonicMs();
    // Held: a sender that is not counts on through the stop.
    platform::sleepEx(static_cast<uint32_t>(std::min(c.stopMs, c.timeoutMs) / 2), false);
    const int32_t heldAt = sent.load();
    platform::sleepEx(static_cast<uint32_t>(std::min(c.stopMs, c.timeoutMs) / 4), false);
    EXPECT_EQ(sent.load(), heldAt) << "the sender was not held while the server was stopped";
    EXPECT_LT(heldAt, kPackets);
    const uint64_t resumeAt = stoppedAt + static_cast<uint64_t>(c.stopMs);
    const uint64_t now = platform::monotonicMs();
    if (resumeAt > now) platform::sleepEx(static_cast<uint32_t>(resumeAt - now), false);
    hlxload::signalProcess(server.pid(), "CONT");
    sender.join();
    if (c.dropped) {
      EXPECT_GE(firstFailure.load(), 0) << "no send failed";
      EXPECT_GE(failedAt.load(), stoppedAt + static_cast<uint64_t>(c.timeoutMs) - 100);
      EXPECT_EQ(add(client, sent.load()), 1);  // and so does every later send
      EXPECT_EQ(log.count("Dropped writer 0: its peer has taken no queued bytes"), 1);
      EXPECT_EQ(log.count("Dropped writer"), 1);
    } else {
      EXPECT_EQ(firstFailure.load(), -1);
      EXPECT_EQ(sent.load(), kPackets);
      const Total counted = total(client);
      EXPECT_EQ(counted.count, kPackets);
      EXPECT_TRUE(counted.ordered);
      EXPECT_EQ(log.count("Dropped writer"), 0);
    }
    closeClient(client);
  }
}

TEST(OneWayFlow, AOneWaySendToAKilledServerFails) {
  hlxload::Scratch scratch;
  CountingServer server(scratch);
  ASSERT_GT(server.pid(), 0);
  HLXPipeConduit* client = server.connect();
  ASSERT_NE(client, nullptr);
  for (int32_t n = 0; n < 1000; ++n) EXPECT_EQ(add(client, n), 0);
  EXPECT_EQ(total(client).count, 1000);
  hlxload::signalProcess(server.pid(), "KILL");
  ASSERT_TRUE(hlxload::waitFor([&] { return !hlxload::processAlive(server.pid()); }, 5000));
  // Its last threads end a moment after the process shows as ended; then
  // the system closes its end of the pipe.
  ASSERT_TRUE(hlxload::waitFor([&] { return client->writerHasEnded(0); }, 5000));
  EXPECT_EQ(add(client, 1000), 1);  // this send, not a later one
  EXPECT_EQ(add(client, 1001), 1);
  closeClient(client);
}

}  // namespace
