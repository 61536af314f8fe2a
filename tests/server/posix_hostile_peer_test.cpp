// Hostile peers, all real processes. A running hlxpipe-server meets a raw
// client that sends one endless line and one that floods requests as fast
// as it can and never reads: its resident memory stays bounded, the sender
// of the endless line is cut off, and other clients are answered meanwhile
// and afterwards. hlxpipe-send meets a server that answers with an endless
// line: it stays bounded too, cuts the line off and ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "load/load_support.h"
#include "platform/platform.h"
#include "server/named_fixture.h"
#include "server/sanitizer_memory.h"

namespace {

namespace platform = hlxpipe::platform;

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer adds several bytes of shadow memory for each byte
// used; twice the bound still tells a bounded server from one that stores
// what it is sent (gigabytes within seconds).
constexpr int32_t kRssBoundKb = 2 * 256 * 1024;
#else
constexpr int32_t kRssBoundKb = 256 * 1024;
#endif

// Set before any program starts: the programs inherit it.
[[maybe_unused]] const bool kSmallQuarantine = hlxtest::keepSanitizerQuarantineSmall();

// A peer that writes by hand, on a thread of its own, whatever the test
// gives it, until it is stopped, has written `limit` bytes, or a write fails
// (the reading side closed the connection). It opens the server pipe of a
// prefix, or writes to a handle that it does not own.
class RawClient {
 public:
  explicit RawClient(const std::string& prefix) : owned_(true) {
    const TStr name = HLXPipeNamedConduit::pipeName(TStr(prefix.c_str()), 0);
    pipe_ = platform::openNamedPipeForWrite(name.data());
  }
  explicit RawClient(platform::Handle handle) : pipe_(handle), owned_(false) {}
  ~RawClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (owned_ && platform::isUsable(pipe_)) (void)platform::closeHandle(pipe_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return platform::isUsable(pipe_); }
  void start(std::string block, int64_t limit) {
    thread_ = std::thread([this, block = std::move(block), limit] {
      while (!stop_ && written_ < limit) {
        uint32_t count = 0;
        if (!platform::writeFile(pipe_, block.data(), static_cast<uint32_t>(block.size()),
                                 &count)) {
          refused_ = true;
          break;
        }
        written_ += count;
      }
      done_ = true;
    });
  }
  // Ends the writing; a write blocked on a full pipe ends when the handle
  // is closed.
  void stop() {
    stop_ = true;
    if (owned_ && platform::isUsable(pipe_)) (void)platform::closeHandle(pipe_);
    pipe_ = nullptr;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] bool refused() const { return refused_; }
  [[nodiscard]] int64_t written() const { return written_; }

 private:
  platform::Handle pipe_ = nullptr;
  bool owned_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> refused_{false};
  std::atomic<int64_t> written_{0};
};

// The highest resident set of a process, sampled every 20 ms while busy()
// holds (at most boundMs).
int32_t peakResidentKb(int32_t pid, const std::function<bool()>& busy, int32_t boundMs) {
  int32_t peak = 0;
  const uint64_t end = platform::monotonicMs() + static_cast<uint64_t>(boundMs);
  while (busy() && platform::monotonicMs() < end) {
    peak = std::max(peak, hlxload::residentKb(pid));
    platform::sleepEx(20, false);
  }
  return std::max(peak, hlxload::residentKb(pid));
}

// A server of its own on a fresh prefix, stopped at the end of the test. It
// has no idle time: a poll that finds only part of a line is idle, so the
// endless line alone would use an idle time up.
struct RunningServer {
  hlxload::Scratch scratch;
  std::string prefix = hlxtest::uniquePrefix();
  std::string log = scratch.file("server.log");
  int32_t pid = hlxload::startServer(scratch, prefix, 0, log);
  ~RunningServer() {
    hlxload::signalProcess(pid, "TERM");
    (void)hlxload::waitFor([&] { return !hlxload::processAlive(pid); }, 5000);
  }
  // One hlxpipe-send test.ping; true when the server answered it.
  bool answersPing() const {
    const hlxload::Outcome outcome =
        hlxload::runOne(scratch, hlxload::sendCommand(prefix, 5000, "test.ping"), 10000);
    return outcome.status == 0 && outcome.out.find("REPL=pong") != std::string::npos;
  }
};

}  // namespace

TEST(HostilePeer, EndlessLineIsCutOffAndMemoryStaysBounded) {
  RunningServer server;
  ASSERT_GT(server.pid, 0);
  RawClient endless(server.prefix);
  ASSERT_TRUE(endless.connected());
  constexpr int64_t kLimit = int64_t{512} << 20;  // far beyond the maximum line
  endless.start(std::string(1 << 20, 'x'), kLimit);
  const int32_t peak = peakResidentKb(server.pid, [&] { return !endless.done(); }, 15000);
  hlxload::figure("endless line: server peak RSS " + std::to_string(peak / 1024) + " MB, cut off after " +
                  std::to_string(endless.written() >> 20) + " MB");

  EXPECT_TRUE(endless.refused()) << "the server took " << endless.written() << " bytes";
  EXPECT_GE(endless.written(), int64_t{HLXPipeReadEndpoint::kDefaultMaxLineSize});
  EXPECT_LT(peak, kRssBoundKb);
  const std::string log = hlxload::slurp(server.log);
  EXPECT_EQ(hlxload::countLines(log, "Refused a line longer than 67108864 bytes"), 1) << log;
  EXPECT_TRUE(server.answersPing());
}

TEST(HostilePeer, FlooderIsSlowedNotStoredAndOthersAreServed) {
  RunningServer server;
  ASSERT_GT(server.pid, 0);
  // Small requests, sent far faster than any server serves them, one
  // after the other without a pause; the flooder never reads anything.
  HLXPipePacket request(TStr("test.ping"), nullptr, HLXPipe::Asynchronous);
  std::string block;
  while (block.size() < 65536) block += std::string(request.marshal(true).view()) + "\n";
  RawClient flooder(server.prefix);
  ASSERT_TRUE(flooder.connected());
  flooder.start(block, int64_t{1} << 40);

  // Other clients ask meanwhile, for two seconds: long enough for a server
  // that stored what it cannot serve yet to pass the bound many times over.
  std::atomic<int32_t> asked{0};
  std::atomic<int32_t> answered{0};
  std::atomic<bool> asking{true};
  std::thread others([&] {
    const uint64_t end = platform::monotonicMs() + 2000;
    while (platform::monotonicMs() < end || asked < 3) {
      ++asked;
      answered += server.answersPing() ? 1 : 0;
    }
    asking = false;
  });
  const int32_t peak = peakResidentKb(server.pid, [&] { return asking.load(); }, 20000);
  others.join();
  EXPECT_FALSE(flooder.done()) << "the flooder was cut off";
  const int64_t flooded = flooder.written();
  flooder.stop();
  hlxload::figure("flooder: server peak RSS " + std::to_string(peak / 1024) + " MB while " +
                  std::to_string(flooded >> 20) + " MB were taken");

  EXPECT_EQ(answered.load(), asked.load());
  EXPECT_LT(peak, kRssBoundKb);
  // After the flooder has gone the server serves on and gives memory back
  // rather than growing.
  EXPECT_TRUE(server.answersPing());
  EXPECT_LT(hlxload::residentKb(server.pid), kRssBoundKb);
}

namespace {
// The facility "test" of a hostile server: "ping" answers with an endless
// line, written straight to the handle of the caller's writer, and watches
// the caller's resident memory meanwhile.
class EndlessAnswer : public HLXPipeFacility {
 public:
  EndlessAnswer() { registerFunction(TStr("ping"), &ping); }
  ~EndlessAnswer() override {
    if (watcher_.joinable()) watcher_.join();
    sender_.reset();
    writer_ = HLXPipeWriteEndpoint();
  }
  TStr facility() override { return TStr("test"); }

  static inline std::string prefix;
  static inline std::atomic<int32_t> peakKb{0};
  // Set on the polling thread before `started`; used by the test after it.
  static inline std::unique_ptr<RawClient> sender_;
  static inline std::thread watcher_;
  static inline std::atomic<bool> started{false};
  static inline HLXPipeWriteEndpoint writer_;  // keeps the handle's device alive

 private:
  static int32_t ping(HLXPipeSession* session, HLXPipePacket* request, HLXPipePacket*) {
    const int32_t caller = request->attributeAsInt(TStr("CPID"));
    if (sender_ != nullptr ||
        !session->conduit()->writerForKey(session->writerIndex(), writer_)) {
      return 3;
    }
    sender_ = std::make_unique<RawClient>(writer_.device()->handle());
    sender_->start(std::string(1 << 20, 'x'), int64_t{512} << 20);
    RawClient* sender = sender_.get();
    watcher_ = std::thread([caller, sender] {
      while (!sender->done()) {
        peakKb = std::max(peakKb.load(), hlxload::residentKb(caller));
        platform::sleepEx(20, false);
      }
    });
    started = true;
    return 3;  // "answered already": the endless line is all the answer
  }
};
}  // namespace

TEST(HostilePeer, ClientFacingAnEndlessAnswerStaysBoundedAndEnds) {
  hlxload::Scratch scratch;
  EndlessAnswer::prefix = hlxtest::uniquePrefix();
  auto* facility = new EndlessAnswer;
  HLXPipeConduit::registerFacility(facility, TStr::null);
  HLXPipeNamedConduit* server = HLXPipeNamedConduit::server(TStr(EndlessAnswer::prefix.c_str()));
  ASSERT_NE(server, nullptr);
  {
    hlxtest::Poller poller(hlxtest::polling(server));
    const hlxload::Outcome outcome = hlxload::runOne(
        scratch, hlxload::sendCommand(EndlessAnswer::prefix, 2000, "test.ping"), 20000);
    ASSERT_TRUE(EndlessAnswer::started.load()) << "the request never came";
    ASSERT_TRUE(hlxload::waitFor([] { return EndlessAnswer::sender_->done(); }, 10000));
    hlxload::figure("endless answer: client peak RSS " +
                    std::to_string(EndlessAnswer::peakKb / 1024) + " MB, cut off after " +
                    std::to_string(EndlessAnswer::sender_->written() >> 20) + " MB, ended in " +
                    std::to_string(outcome.elapsedMs) + " ms");
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_LT(outcome.elapsedMs, 10000);
    EXPECT_TRUE(EndlessAnswer::sender_->refused());
    EXPECT_LT(EndlessAnswer::sender_->written(), int64_t{512} << 20);
    EXPECT_GT(EndlessAnswer::peakKb.load(), 0);
    EXPECT_LT(EndlessAnswer::peakKb.load(), kRssBoundKb);
    EXPECT_EQ(hlxload::countLines(outcome.err, "Refused a line longer than 67108864 bytes"), 1)
        << outcome.err;
  }
  server->close(false, true, true);
  server->release();
  HLXPipeConduit::unregisterFacility(TStr("test"));
  facility->release();
}
