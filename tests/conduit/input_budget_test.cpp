// A conduit's budget for the input its readers hold, and the limit on a
// peer that stops in the middle of a line: a server conduit reads several
// real pipes, each written by hand from the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "hlxpipe/device/HLXPipeEndpoint.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"
#include "support/conduit_fixture.h"

namespace platform = hlxpipe::platform;
using hlxtest::LogCapture;
using hlxtest::waitUntil;

namespace {

constexpr int64_t kLeastTake = 4096;  // a reader holding nothing may take this past the budget

// A server conduit whose writer 0 is a pipe nobody needs to read (the
// answers are few and small), with readers added one pipe each.
class BudgetConduit {
 public:
  BudgetConduit() {
    void* answersRead = nullptr;
    void* answersWrite = nullptr;
    EXPECT_TRUE(createPipeFDPair(answersRead, answersWrite));
    answers_ = answersRead;
    HLXPipeWriteEndpoint writer(HLXPipeFileFromFD(answersWrite, kHLXPipeOpenWrite));
    conduit_ = HLXPipeAnonymousConduit::connect(HLXPipeReadEndpoint(), writer, true);
    conduit_->removeReader(0);
  }
  ~BudgetConduit() {
    conduit_->close(false, true, true);
    conduit_->release();
    for (void* h : writers_) {
      if (h != nullptr) (void)platform::closeHandle(h);
    }
    (void)platform::closeHandle(answers_);
  }
  BudgetConduit(const BudgetConduit&) = delete;
  BudgetConduit& operator=(const BudgetConduit&) = delete;

  HLXPipeConduit& conduit() { return *conduit_; }
  // A new reader under key; returns the index of its pipe's write end.
  size_t addPeer(int32_t key) {
    void* readHandle = nullptr;
    void* writeHandle = nullptr;
    EXPECT_TRUE(createPipeFDPair(readHandle, writeHandle));
    conduit_->addReader(key, HLXPipeReadEndpoint(HLXPipeFileFromFD(readHandle, kHLXPipeOpenRead)));
    writers_.push_back(writeHandle);
    return writers_.size() - 1;
  }
  // Writes what the pipe takes now (its buffer), never waiting.
  int64_t send(size_t peer, const std::string& bytes) {
    uint32_t written = 0;
    if (!platform::writeFileNow(writers_[peer], bytes.data(), static_cast<uint32_t>(bytes.size()),
                                &written)) {
      return -1;
    }
    return written;
  }
  bool hasReader(int32_t key) {
    HLXPipeReadEndpoint reader;
    return conduit_->readerForKey(key, reader);
  }
  // Polls until done(), checking on every pass that the budget holds.
  bool pollUntil(const std::function<bool()>& done, int32_t boundMs = 10000) {
    return waitUntil(
        [&] {
          conduit_->poll();
          const int32_t budget = conduit_->inputBudget();
          EXPECT_LE(conduit_->heldInput(), budget + kLeastTake);
          return done();
        },
        boundMs);
  }

 private:
  HLXPipeAnonymousConduit* conduit_ = nullptr;
  void* answers_ = nullptr;
  std::vector<void*> writers_;
};

// Feeds `bytes` of an unfinished line to a peer as fast as its pipe takes
// them, polling, until all went in or the peer's reader is gone.
bool feedHalfLine(BudgetConduit& c, size_t peer, int32_t key, int64_t bytes) {
  const std::string head = "65536;test.echo;0;0;1;2;DATA=s";
  int64_t sent = c.send(peer, head);
  const std::string piece(16 * 1024, 'x');
  return c.pollUntil([&] {
    if (!c.hasReader(key)) return true;
    if (sent < bytes) {
      const int64_t got = c.send(peer, piece.substr(0, static_cast<size_t>(std::min<int64_t>(
                                                          bytes - sent, static_cast<int64_t>(piece.size())))));
      if (got > 0) sent += got;
    }
    return sent >= bytes && c.conduit().heldInput() >= bytes - static_cast<int64_t>(piece.size());
  });
}

}  // namespace

TEST(InputBudget, TheDefaultAndSettingIt) {
  BudgetConduit c;
  EXPECT_EQ(c.conduit().inputBudget(), HLXPipeConduit::kDefaultInputBudget);
  EXPECT_EQ(HLXPipeConduit::kDefaultInputBudget, 256 * 1024 * 1024);
  c.conduit().setInputBudget(-5);
  EXPECT_EQ(c.conduit().inputBudget(), 0);
  c.conduit().setInputBudget(1 << 20);
  EXPECT_EQ(c.conduit().inputBudget(), 1 << 20);
  EXPECT_EQ(c.conduit().heldInput(), 0);
}

TEST(InputBudget, TheLargestHalfLineIsDroppedWhileOthersAreServed) {
  LogCapture log;
  BudgetConduit c;
  constexpr int32_t kBudget = 256 * 1024;
  c.conduit().setInputBudget(kBudget);
  c.conduit().setWriteTimeout(0);  // only the budget drops here
  const size_t big = c.addPeer(101);
  const size_t small = c.addPeer(102);
  const size_t honest = c.addPeer(103);
  // 200 KiB and 40 KiB of unfinished lines fit; more for the big one does not.
  ASSERT_TRUE(feedHalfLine(c, big, 101, 200 * 1024));
  ASSERT_TRUE(feedHalfLine(c, small, 102, 40 * 1024));
  ASSERT_TRUE(c.hasReader(101));
  const std::string piece(16 * 1024, 'x');
  ASSERT_TRUE(c.pollUntil([&] {
    (void)c.send(big, piece);
    return !c.hasReader(101);
  }));
  EXPECT_TRUE(c.hasReader(102)) << "the smaller half line is kept";
  EXPECT_EQ(log.count("Dropped reader 101 "), 1);
  EXPECT_EQ(log.count("Dropped reader"), 1);
  EXPECT_LT(c.conduit().heldInput(), 64 * 1024) << "the dropped reader's input was freed";
  // A complete request from the third peer is read and answered.
  const int32_t before = c.conduit().totalConnections();
  ASSERT_GT(c.send(honest, "65536;system.listFacilities;0;0;1;2\n"), 0);
  EXPECT_TRUE(c.pollUntil([&] { return c.conduit().totalConnections() > before; }));
  EXPECT_EQ(log.count("Dropped reader"), 1);
}

TEST(InputBudget, CompleteLinesCountOnlyWhileTheyWait) {
  BudgetConduit c;
  c.conduit().setInputBudget(64 * 1024);
  c.addPeer(7);
  std::string lines;
  for (int32_t i = 0; i < 20; ++i) lines += "65536;nobody.here;0;0;0;1;DATA=s" + std::string(1000, 'y') + "\n";
  ASSERT_EQ(c.send(0, lines), static_cast<int64_t>(lines.size()));
  ASSERT_TRUE(c.pollUntil([&] {
    return c.conduit().heldInput() == 0 && c.conduit().totalConnections() >= 20;
  }));
  EXPECT_TRUE(c.hasReader(7)) << "waiting complete lines are never a reason to drop";
  // What a removed reader held goes with it.
  ASSERT_GT(c.send(0, std::string(3000, 'z')), 0);
  ASSERT_TRUE(c.pollUntil([&] { return c.conduit().heldInput() >= 3000; }));
  c.conduit().removeReader(7);
  EXPECT_EQ(c.conduit().heldInput(), 0);
}

TEST(IdleHalfLine, APeerSilentInsideALineIsDroppedOnceAndAnActiveOneIsNot) {
  LogCapture log;
  BudgetConduit c;
  constexpr int32_t kWriteMs = 300;
  c.conduit().setWriteTimeout(kWriteMs);
  const size_t silent = c.addPeer(201);
  const size_t trickling = c.addPeer(202);
  const size_t between = c.addPeer(203);
  ASSERT_GT(c.send(silent, "65536;test.echo;0;0;1;2;DATA=sabc"), 0);
  ASSERT_GT(c.send(between, "65536;nobody.here;0;0;0;1\n"), 0);  // complete: nothing held after
  const uint64_t start = platform::monotonicMs();
  ASSERT_TRUE(c.pollUntil([&] {
    (void)c.send(trickling, "t");  // a byte every pass: slow, never silent
    platform::sleepEx(20, false);
    return !c.hasReader(201);
  }));
  EXPECT_GE(platform::monotonicMs() - start, static_cast<uint64_t>(kWriteMs) - 20);
  // More passes: the active peer and the one between lines stay.
  ASSERT_FALSE(c.pollUntil(
      [&] {
        (void)c.send(trickling, "t");
        platform::sleepEx(20, false);
        return !c.hasReader(202) || !c.hasReader(203);
      },
      3 * kWriteMs));
  EXPECT_EQ(log.count("Dropped reader 201 "), 1);
  EXPECT_EQ(log.count("sent nothing for"), 1);
  EXPECT_EQ(log.count("Dropped reader"), 1);
}
