// Hostile peers on both systems, all real processes started without a
// shell: a guarded_server child serves a prefix while rogue_peer and
// stalled_client children attack it and honest named_child clients must be
// served all along, each checking that every answer it gets is its own.
// Shown here: a client that stops reading is dropped after the write
// time-out while others are served; an endless line is cut off at the line
// cap and a flood is slowed, not stored (the server's resident memory stays
// bounded); a peer that lies about session ids and process ids never gets
// an answer to anybody but itself, nor its forgeries to a client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "load/raw_peer.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "server/named_fixture.h"
#include "server/sanitizer_memory.h"
#include "support/child_program.h"

namespace {

namespace platform = hlxpipe::platform;

// How much the server's resident memory may grow while it is attacked. A
// bounded server queues about 1 MiB per reader and cuts lines at the cap
// (4 MiB); one that stored the flood would keep tens of megabytes of lines
// (hundreds as packets). The sanitizers add shadow memory for what is used.
// Under Wine each pipe instance and reader thread costs the server more.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
constexpr int32_t kGrowthBoundKb = 64 * 1024;
#else
constexpr int32_t kGrowthBoundKb = 32 * 1024;
#endif

// Whether a child's resident memory shows what its heap holds: the thread
// sanitizer's allocator keeps what is freed, and its shadow multiplies
// every page touched. (The address sanitizer gives large blocks back.)
#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentShowsHeap = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kResidentShowsHeap = false;
#else
constexpr bool kResidentShowsHeap = true;
#endif
#else
constexpr bool kResidentShowsHeap = true;
#endif

// Set before any child starts: the children inherit it.
[[maybe_unused]] const bool kSmallQuarantine = hlxtest::keepSanitizerQuarantineSmall();

constexpr int32_t kMaxLine = 4 << 20;
constexpr int32_t kChildBoundMs = 60000;  // only keeps a hung child from holding the run

using Child = hlxtest::ChildProgram;

int32_t countOf(const std::string& text, const std::string& needle) {
  int32_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Waits up to boundMs for done().
template <class Done>
bool waitUntil(Done done, int32_t boundMs) {
  const uint64_t end = platform::monotonicMs() + static_cast<uint64_t>(boundMs);
  while (!done()) {
    if (platform::monotonicMs() >= end) return done();
    platform::sleepEx(10, false);
  }
  return true;
}

// The highest resident set of a process, sampled every 20 ms on a thread
// of its own while the sampler lives.
class PeakMemory {
 public:
  explicit PeakMemory(uint32_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), platform::testing::residentKb(pid));
            platform::sleepEx(20, false);
          }
        }) {}
  ~PeakMemory() { stop(); }
  PeakMemory(const PeakMemory&) = delete;
  PeakMemory& operator=(const PeakMemory&) = delete;
  int32_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int32_t> peak_{-1};
  std::thread thread_;
};

// A guarded_server on a fresh prefix, with honest clients to start.
class HostileProcess : public ::testing::Test {
 protected:
  // budget 0 keeps the conduit's default input budget.
  void startServer(int32_t writeMs, int32_t budget = 0) {
    server_ = std::make_unique<Child>(
        "guarded_server", prefix_ + ":" + std::to_string(kMaxLine) + ":" + std::to_string(writeMs) +
                              (budget > 0 ? ":" + std::to_string(budget) : std::string()));
    ASSERT_TRUE(server_->started());
    const std::string pipe0 = pipeName(0);
    ASSERT_TRUE(waitUntil([&] { return platform::waitNamedPipe(pipe0.c_str(), 0); }, 20000))
        << server_->output();
  }
  void TearDown() override {
    if (server_ == nullptr) return;
    server_->closeInput();
    EXPECT_EQ(server_->finish(20000), 0) << "the server did not end cleanly";
  }

  std::string pipeName(int32_t key) const {
    const TStr name = HLXPipeNamedConduit::pipeName(TStr(prefix_.c_str()), key);
    return std::string(name.data(), static_cast<size_t>(name.length()));
  }
  // Honest clients, each sending `echoes` synchronous echoes and checking
  // that every answer carries its own token.
  std::vector<std::unique_ptr<Child>> clients(int32_t count, int32_t echoes) {
    std::vector<std::unique_ptr<Child>> started;
    for (int32_t i = 0; i < count; ++i) {
      started.push_back(std::make_unique<Child>(
          "named_child", "client:" + std::to_string(echoes) + ":" + prefix_));
    }
    return started;
  }
  // Every client ended with 0 (all its answers its own) within the bound.
  static void expectServed(std::vector<std::unique_ptr<Child>>& started, const char* when) {
    for (auto& client : started) {
      ASSERT_TRUE(client->started());
      EXPECT_EQ(client->finish(kChildBoundMs), 0) << "client " << client->pid() << " " << when;
    }
  }
  std::string serverLog() { return server_->output(); }

  const std::string prefix_ = hlxtest::uniquePrefix();
  std::unique_ptr<Child> server_;
};

}  // namespace

TEST_F(HostileProcess, AClientThatStopsReadingIsDroppedWhileOthersAreServed) {
  constexpr int32_t kWriteMs = 1500;
  startServer(kWriteMs);
  // Its answers (echoes of 4 MB in all, far beyond what a pipe holds) pile up in front of a pipe that
  // nobody reads.
  Child stalled("stalled_client", prefix_ + ":8:524288");
  ASSERT_TRUE(stalled.started());
  auto during = clients(3, 20);
  expectServed(during, "while a client stalled");
  const std::string dropped = "Dropped writer " + std::to_string(stalled.pid());
  EXPECT_TRUE(waitUntil([&] { return countOf(serverLog(), dropped) > 0; }, kWriteMs + 20000))
      << serverLog();
  auto after = clients(1, 5);
  expectServed(after, "after the stalled client was dropped");

  // It has ended its writing either way: all its requests were taken
  // ("sent"), or the drop, which closes its connection, came first ("cut
  // off"; on a loaded machine under Wine the server reads slowly enough).
  stalled.closeInput();
  EXPECT_EQ(stalled.finish(10000), 0);
  const std::string said = stalled.allOutput();
  EXPECT_TRUE(said == "sent\n" || said == "cut off\n") << said;
  EXPECT_EQ(countOf(serverLog(), "Dropped writer"), 1) << serverLog();
}

TEST_F(HostileProcess, AnEndlessLineIsCutOffAtTheCapAndAFloodIsNotStored) {
  startServer(5000);
  const int32_t before = platform::testing::residentKb(server_->pid());
  PeakMemory memory(server_->pid());
  Child endless("rogue_peer", "endless:" + prefix_ + ":256");
  Child flood("rogue_peer", "flood:" + prefix_ + ":2000");
  ASSERT_TRUE(endless.started() && flood.started());
  auto during = clients(3, 20);
  expectServed(during, "during the attack");

  EXPECT_EQ(endless.finish(kChildBoundMs), 0);
  const std::string cut = endless.allOutput();
  EXPECT_NE(cut.find("refused=1"), std::string::npos) << cut;
  EXPECT_EQ(flood.finish(kChildBoundMs), 0);
  const std::string flooded = flood.allOutput();
  EXPECT_NE(flooded.find("refused=0"), std::string::npos) << "the flooder was cut off: " << flooded;
  const int32_t peak = memory.stop();
  std::printf("endless line: %sflood: %sserver resident %d kB at the start, %d kB at the peak\n",
              cut.c_str(), flooded.c_str(), before, peak);
  ASSERT_GT(before, 0) << "the server's memory could not be read";
  EXPECT_LT(peak - before, kGrowthBoundKb);
  EXPECT_EQ(countOf(serverLog(), "Refused a line longer than " + std::to_string(kMaxLine)), 1)
      << serverLog();
  auto after = clients(1, 5);
  expectServed(after, "after the attack");
}

TEST_F(HostileProcess, APeerThatLiesAboutIdsNeverGetsOrGivesAnotherClientsAnswer) {
  startServer(5000);
  // The attack runs first; each honest client joins it as a victim.
  Child liar("rogue_peer", "lie:" + prefix_ + ":" + std::to_string(kChildBoundMs));
  ASSERT_TRUE(liar.started());
  ASSERT_TRUE(waitUntil([&] { return liar.output().find("attacking") != std::string::npos; },
                        20000));
  auto honest = clients(4, 150);
  for (auto& client : honest) liar.send(std::to_string(client->pid()) + "\n");
  expectServed(honest, "among forged ids");
  liar.closeInput();
  EXPECT_EQ(liar.finish(10000), 0);
  const std::string attack = liar.allOutput();
  std::printf("liar: %s", attack.c_str());
  EXPECT_EQ(attack.find("rounds=1 "), std::string::npos) << "the liar hardly attacked: " << attack;
  auto after = clients(1, 5);
  expectServed(after, "after the liar");
}

// Many raw peers that each send 4 MB of a line and then sit idle, the line
// never ended: the server holds no more of them than its input budget
// (dropping the peer that holds the most whenever the budget is reached)
// while an honest client is served, drops each idle half line after the
// write time-out, once, and gives the memory back. HLXPIPE_LOAD_FULL=1 runs
// the same with the default budget, for the figure.
TEST_F(HostileProcess, HalfLinesStayWithinTheInputBudgetAndIdleOnesAreDropped) {
  const char* fullValue = std::getenv("HLXPIPE_LOAD_FULL");
  const bool full = fullValue != nullptr && std::string(fullValue) == "1";
#if defined(_WIN32)
  const int32_t peers = 24;  // each pipe instance costs much more under Wine
#else
  const int32_t peers = 200;
#endif
  constexpr int32_t kLineBytes = 4000000;  // within the line cap (4 MiB)
  constexpr int32_t kWriteMs = 2000;
  const int32_t budget = full ? HLXPipeConduit::kDefaultInputBudget : 64 << 20;
  startServer(kWriteMs, full ? 0 : budget);
  const int32_t before = platform::testing::residentKb(server_->pid());
  ASSERT_GT(before, 0) << "the server's memory could not be read";
  PeakMemory memory(server_->pid());

  std::atomic<int32_t> done{0};
  std::atomic<int32_t> sentAll{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> halfLines;
  const std::string pipe0 = pipeName(0);
  for (int32_t i = 0; i < peers; ++i) {
    halfLines.emplace_back([&, i] {
      hlxraw::Writer writer(pipe0);
      if (!waitUntil([&] { return writer.open(); }, 20000)) {
        ADD_FAILURE() << "half line " << i << " could not connect";
      } else {
        bool whole = writer.write("65536;test.echo;0;0;" + std::to_string(i + 1) + ";2;DATA=s");
        const std::string piece(64 * 1024, 'h');
        for (int32_t sent = 0; whole && sent < kLineBytes; sent += static_cast<int32_t>(piece.size())) {
          whole = writer.write(piece);
        }
        if (whole) sentAll.fetch_add(1);
      }
      done.fetch_add(1);
      // Connected and silent until the end: the server has to let go itself.
      (void)waitUntil([&] { return release.load(); }, 120000);
    });
  }
  auto during = clients(2, 5);
  expectServed(during, "while half lines filled the input budget");
  EXPECT_TRUE(waitUntil([&] { return done.load() == peers; }, 90000)) << serverLog();
  // Every peer is dropped once: for the budget while it grew, or for its
  // silence once its 4 MB were in.
  EXPECT_TRUE(waitUntil([&] { return countOf(serverLog(), "Dropped reader") >= peers; },
                        kWriteMs + 30000))
      << serverLog();
  platform::sleepEx(500, false);  // a second line for one peer would show now
  const std::string log = serverLog();
  EXPECT_EQ(countOf(log, "Dropped reader"), peers) << log;
  const int32_t forBudget = countOf(log, "input budget of " + std::to_string(budget) + " bytes");
  const int32_t forSilence = countOf(log, "sent nothing for");
  EXPECT_EQ(forBudget + forSilence, peers) << log;
  EXPECT_GT(forSilence, 0) << log;
  if (static_cast<int64_t>(peers) * kLineBytes > budget) {
    EXPECT_GT(forBudget, 0) << log;
  }
  const int32_t peak = memory.stop();
  // Given back once the half lines are gone (the heap keeps little).
  int32_t after = platform::testing::residentKb(server_->pid());
  EXPECT_TRUE(!kResidentShowsHeap || waitUntil(
      [&] {
        after = platform::testing::residentKb(server_->pid());
        return after - before < kGrowthBoundKb;
      },
      10000))
      << after << " kB resident after the drops, " << before << " kB before";
  std::printf("FIGURE %d half lines of %d bytes, input budget %d MiB: %d fully sent, server "
              "resident %d kB at the start, %d kB at the peak, %d kB after the drops\n",
              peers, kLineBytes, budget >> 20, sentAll.load(), before, peak, after);
  // Held input is at most the budget; what the peers' connections cost
  // besides comes on top: two read blocks of 64 KiB each (the reader
  // thread's and the endpoint's), a reader thread, and the heap's slack.
  if (kResidentShowsHeap) {
    EXPECT_LT(peak - before, budget / 1024 + peers * 128 + 2 * kGrowthBoundKb);
  }
  auto later = clients(1, 5);
  expectServed(later, "after the half lines were dropped");
  release = true;
  for (std::thread& peer : halfLines) peer.join();
}
