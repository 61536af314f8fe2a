// Tests of HLXBase: reference counts across threads, the per-object lock and
// the log with its sink and level.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/foundation/HLXBase.h"
#include "hlxpipe/foundation/HLXPipeBase.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "support/blocking_thread.h"

namespace {

// Adds one to a counter outside the object when it is destroyed, so a test can still read the
// number of deletions once the object is gone. A copy shares the counter of its source.
class Counted : public HLXBase {
 public:
  explicit Counted(std::atomic<int32_t>* deletions) : deletions_(deletions) {}
  ~Counted() override { deletions_->fetch_add(1); }

 private:
  std::atomic<int32_t>* deletions_;
};

TEST(BaseTest, ReferenceCountHoldsAcrossThreads) {
  std::atomic<int32_t> deletions{0};
  auto* object = new Counted(&deletions);
  EXPECT_EQ(object->refCount(), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Every round gives back just what it took, so the count cannot fall below the creator's own
    // reference while the threads run. A lost update would show as a count other than 1 or as an
    // early deletion.
    threads.emplace_back([object] {
      for (int i = 0; i < 20000; ++i) {
        object->retain();
        object->retain();
        object->release();
        object->release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(object->refCount(), 1);
  EXPECT_EQ(deletions.load(), 0);

  // The last of several concurrent releases deletes the object, once.
  for (int t = 0; t < 4; ++t) object->retain();
  threads.clear();
  // The creator's reference plus the four just added make 5, matched by five releases. The object
  // must not be touched after this loop starts.
  for (int t = 0; t < 5; ++t) threads.emplace_back([object] { object->release(); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(deletions.load(), 1);
}

TEST(BaseTest, CopyIsANewObject) {
  std::atomic<int32_t> deletions{0};
  Counted a(&deletions);
  // Raises the count of a to 2, so a copy or an assignment that took the count along would show 2
  // instead of 1.
  a.retain();
  const Counted b(a);
  EXPECT_EQ(b.refCount(), 1);
  Counted c(&deletions);
  c = a;
  EXPECT_EQ(c.refCount(), 1);
  // Brings a back to 1 and not to 0, because a lives on the stack and must not be deleted by its
  // last release.
  a.release();

  const HLXPipeBase pipeBase;
  const HLXPipeBase pipeCopy(pipeBase);
  EXPECT_EQ(pipeCopy.refCount(), 1);
}

TEST(BaseTest, LockIsRecursiveAndExcludesOtherThreads) {
  HLXBase object;
  EXPECT_EQ(object.lock(0), 0);
  EXPECT_EQ(object.lock(0), 0);  // the holder may take it again
  std::atomic<bool> entered{false};
  hlxtest::BlockingThread other([&] {
    object.lock(0);
    entered = true;
    object.unlock();
  });
  // Without this wait the next check could pass merely because the other thread had not started
  // yet.
  EXPECT_TRUE(other.waitUntilBlocked());  // waits for the lock
  EXPECT_FALSE(entered.load());
  object.unlock();
  // Gives the other thread time to get in, should one unlock wrongly undo both locks.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered.load());  // still held once
  object.unlock();
  other.join();
  EXPECT_TRUE(entered.load());
}

// Objects made, locked and freed one after another, as a server makes one
// for every packet it gets: what the threads library keeps for a lock goes
// with its object, so a million of them leave the process's memory where it
// was (a few dozen bytes kept per object would be tens of megabytes).
TEST(BaseTest, ObjectsThatWereLockedLeaveNothingBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep freed memory aside";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizers keep freed memory aside";
#endif
#endif
  auto cycle = [](int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      auto* object = new HLXBase;
      (void)object->lock(0);
      (void)object->lock(0);
      object->unlock();
      object->unlock();
      (void)object->release();
    }
  };
  const uint32_t self = hlxpipe::platform::currentProcessId();
  cycle(10000);  // the heap settles first
  const int32_t before = hlxpipe::platform::testing::residentKb(self);
  ASSERT_GT(before, 0) << "the process's memory could not be read";
  cycle(1000000);
  const int32_t after = hlxpipe::platform::testing::residentKb(self);
  EXPECT_LT(after - before, 4096) << "resident " << before << " kB before, " << after << " kB after";
}

// Collects what the log lets through, and restores the log's defaults.
class LogTest : public ::testing::Test {
 protected:
  struct Line {
    HLXLogLevel level;
    int32_t code;
    std::string text;
  };

  void SetUp() override { HLXBase::setLogSink(&collect, this); }
  // The sink's context is this fixture, so the sink has to go before the fixture is destroyed. The
  // level goes back to Error, which the next test may expect at its start.
  void TearDown() override {
    HLXBase::setLogSink(nullptr, nullptr);
    HLXBase::setLogLevel(HLXLogLevel::Error);
  }

  static void collect(void* context, HLXLogLevel level, int32_t code, const TStr& text) {
    auto* self = static_cast<LogTest*>(context);
    // The vector has no lock of its own and relies on the log calling its sink from one thread at
    // a time.
    self->lines.push_back({level, code, std::string(text.view())});
    // A sink that logs again must not deadlock; the nested line is dropped.
    HLXBase::logError(TStr("nested"));
  }

  std::vector<Line> lines;
  std::atomic<int32_t> concurrent_{0};
};

TEST_F(LogTest, LevelDecidesWhatReachesTheSink) {
  EXPECT_EQ(HLXBase::logLevel(), HLXLogLevel::Error);
  EXPECT_FALSE(HLXBase::isDebugEnabled());
  HLXBase::logDebug("hidden");
  HLXBase::logError("plain");
  HLXBase::logError(HLXErrorCode::NoSystemFacility, "coded");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, HLXLogLevel::Error);
  EXPECT_EQ(lines[0].code, 0);
  EXPECT_EQ(lines[0].text, "plain");
  EXPECT_EQ(lines[1].code, HLXErrorCode::NoSystemFacility);

  lines.clear();
  HLXBase::setLogLevel(HLXLogLevel::Debug);
  EXPECT_TRUE(HLXBase::isDebugEnabled());
  HLXBase::logDebug(TStr("Packet Marshalled:%1").arg("65536;a.b;0;0;0;0"));
  HLXBase::logError("err");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, HLXLogLevel::Debug);
  EXPECT_EQ(lines[0].text, "Packet Marshalled:65536;a.b;0;0;0;0");

  lines.clear();
  HLXBase::setLogLevel(HLXLogLevel::Off);
  HLXBase::logError("dropped");
  HLXBase::logDebug("dropped");
  EXPECT_TRUE(lines.empty());
}

TEST_F(LogTest, DebugMacroBuildsNoTextWhenOff) {
  int built = 0;
  auto text = [&built] {
    ++built;
    return TStr("line %1").arg(int64_t{built});
  };
  HLX_LOG_DEBUG(text());
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(lines.empty());

  HLXBase::setLogLevel(HLXLogLevel::Debug);
  HLX_LOG_DEBUG(text());
  EXPECT_EQ(built, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "line 1");
}

TEST_F(LogTest, SinkCallsAreSerialized) {
  HLXBase::setLogSink(
      [](void* context, HLXLogLevel, int32_t, const TStr&) {
        auto* inside = static_cast<std::atomic<int32_t>*>(context);
        // fetch_add returns the value from before the addition, so anything but 0 means another
        // thread is inside the sink. The yield that follows widens the window for such an overlap.
        EXPECT_EQ(inside->fetch_add(1), 0);
        std::this_thread::yield();
        inside->fetch_sub(1);
      },
      &concurrent_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 300; ++i) HLXBase::logError("x");
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(concurrent_.load(), 0);
}

TEST_F(LogTest, BackendDiagnosticsReachTheErrorLog) {
  // A pipe name with a ".." level is refused by the backend, which says why
  // through its diagnostic hook.
  const hlxpipe::platform::Handle h = hlxpipe::platform::openNamedPipeForWrite("\\\\.\\pipe\\..\\x");
  EXPECT_FALSE(hlxpipe::platform::isUsable(h));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].level, HLXLogLevel::Error);
  EXPECT_NE(lines[0].text.find("refused"), std::string::npos) << lines[0].text;
}

TEST(DefaultLogTest, WritesOneLineToStandardError) {
  HLXBase::setLogSink(nullptr, nullptr);
  ::testing::internal::CaptureStderr();
  HLXBase::logError(HLXErrorCode::NoSystemFacility, "Bad\npacket\x01");
  HLXBase::logError("plain \x9b" "2J \xc2\x9b" "2J gr\xc3\xbc\xc3\x9f");
  const std::string out = ::testing::internal::GetCapturedStderr();
  const std::string pid = std::to_string(hlxpipe::platform::currentProcessId());
  EXPECT_EQ(out, "hlxpipe[" + pid + "] error 0xF0000006: Bad\\x0Apacket\\x01\n" + "hlxpipe[" + pid +
                     "] error: plain \\x9B2J \\xC2\\x9B2J gr\xc3\xbc\xc3\x9f\n");
}

}  // namespace
