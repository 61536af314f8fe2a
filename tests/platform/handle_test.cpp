// Contract tests for handles, anonymous pipes, files and the standard streams.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "hlxpipe/foundation/HLXStdHandles.h"
#include "platform/platform.h"
#include "support/blocking_thread.h"

namespace platform = hlxpipe::platform;

namespace {

// Owns both ends of one anonymous pipe. A test that closes an end itself must set that member to
// null afterwards, or the destructor would close the same handle a second time.
struct PipePair {
  platform::Handle r = nullptr;
  platform::Handle w = nullptr;
  // A fatal ASSERT_ returns from the function, which a constructor does not allow, so a failed
  // creation is only recorded here and the test body still runs.
  PipePair() { EXPECT_TRUE(platform::createPipe(&r, &w)); }
  ~PipePair() {
    if (r != nullptr) (void)platform::closeHandle(r);
    if (w != nullptr) (void)platform::closeHandle(w);
  }
};

// The process id keeps test programs that run in parallel apart. Within one process the same tag
// gives the same path, and nothing is created here.
std::string scratchPath(const char* tag) {
  return (std::filesystem::temp_directory_path() /
          ("hlx_platform_" + std::string(tag) + "_" + std::to_string(platform::currentProcessId())))
      .string();
}

}  // namespace

TEST(Handle, PipeRoundTrip) {
  PipePair p;
  ASSERT_TRUE(platform::isUsable(p.r));
  ASSERT_TRUE(platform::isUsable(p.w));
  // The zero in the middle shows that the given size and not a terminator decides how much
  // travels: 5 + 1 + 5 characters and the closing zero make 12 bytes.
  const char text[] = "hello\0world";
  uint32_t n = 0;
  ASSERT_TRUE(platform::writeFile(p.w, text, sizeof text, &n));
  EXPECT_EQ(n, sizeof text);
  EXPECT_TRUE(platform::flushFileBuffers(p.w));
  char buf[64] = {};
  uint32_t got = 0;
  ASSERT_TRUE(platform::readFile(p.r, buf, sizeof buf, &got));
  EXPECT_EQ(got, sizeof text);
  EXPECT_EQ(std::memcmp(buf, text, sizeof text), 0);
}

// One call has to deliver 1 MiB. The reader starts before the write because a pipe holds far less,
// and a full pipe blocks its writer until somebody drains it.
TEST(Handle, LargeWriteCrossesPipeBuffer) {
  PipePair p;
  std::string big(1 << 20, 'x');
  // 4096 is no multiple of 26 (it leaves 14), so a lost, repeated or swapped buffer of that size
  // would shift the letters and fail the final comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    uint32_t got = 0;
    // The size is checked before the read: the write end stays open, so one more read after the
    // last byte would block for good and the join with it.
    while (received.size() < big.size() && platform::readFile(p.r, buf, sizeof buf, &got)) {
      received.append(buf, got);
    }
  });
  uint32_t n = 0;
  EXPECT_TRUE(platform::writeFile(p.w, big.data(), static_cast<uint32_t>(big.size()), &n));
  EXPECT_EQ(n, big.size());
  reader.join();
  EXPECT_EQ(received, big);
}

TEST(Handle, CloseWakesBlockedReader) {
  PipePair p;
  std::atomic<bool> returned{false};
  std::atomic<uint32_t> error{0};
  hlxtest::BlockingThread reader([&] {
    char buf[16];
    uint32_t got = 0;
    const bool ok = platform::readFile(p.r, buf, sizeof buf, &got);
    // The error is fetched in the thread whose call failed and handed over through the atomic. A
    // read that succeeds leaves 0, which fails the check below.
    error = ok ? 0u : platform::lastError();
    returned = true;
  });
  // Without this wait the close could come before the read, which would then be refused with the
  // same error, and the test would pass without waking anybody.
  EXPECT_TRUE(reader.waitUntilBlocked());
  EXPECT_FALSE(returned.load());
  const uint64_t start = platform::monotonicMs();
  ASSERT_TRUE(platform::closeHandle(p.r));
  reader.join();
  EXPECT_LT(platform::monotonicMs() - start, 1000u);
  EXPECT_EQ(error.load(), platform::kErrorInvalidHandle);
  p.r = nullptr;
}

TEST(Handle, BrokenPipeBothDirectionsWithoutSignal) {
  {
    PipePair p;  // the writer goes: the reader sees 109
    ASSERT_TRUE(platform::closeHandle(p.w));
    p.w = nullptr;
    char buf[8];
    // Starts at 7 so that the 0 expected below can only come from the failing call, which resets
    // the count.
    uint32_t got = 7;
    EXPECT_FALSE(platform::readFile(p.r, buf, sizeof buf, &got));
    EXPECT_EQ(platform::lastError(), platform::kErrorBrokenPipe);
    EXPECT_EQ(got, 0u);
  }
  {
    PipePair p;  // the reader goes: the writer sees 109 and the process lives on
    ASSERT_TRUE(platform::closeHandle(p.r));
    p.r = nullptr;
    uint32_t n = 9;
    // On POSIX a write to a pipe without a reader raises SIGPIPE, which ends the process by
    // default, so merely reaching the next line is part of the test.
    EXPECT_FALSE(platform::writeFile(p.w, "x", 1, &n));
    EXPECT_EQ(platform::lastError(), platform::kErrorBrokenPipe);
    EXPECT_FALSE(platform::writeFile(p.w, "y", 1, &n));
    EXPECT_EQ(platform::lastError(), platform::kErrorBrokenPipe);
  }
}

TEST(Handle, BytesQueuedBeforeWriterLeftStayReadable) {
  PipePair p;
  uint32_t n = 0;
  ASSERT_TRUE(platform::writeFile(p.w, "abc", 3, &n));
  (void)platform::closeHandle(p.w);
  p.w = nullptr;
  char buf[8];
  uint32_t got = 0;
  ASSERT_TRUE(platform::readFile(p.r, buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "abc");
  // Only once the three queued bytes are drained does the reader learn that the writer has gone.
  EXPECT_FALSE(platform::readFile(p.r, buf, sizeof buf, &got));
  EXPECT_EQ(platform::lastError(), platform::kErrorBrokenPipe);
}

TEST(Handle, CloseRules) {
  PipePair p;
  EXPECT_FALSE(platform::closeHandle(nullptr));
  EXPECT_EQ(platform::lastError(), platform::kErrorInvalidHandle);
  EXPECT_FALSE(platform::closeHandle(platform::invalidHandle()));
  EXPECT_EQ(platform::lastError(), platform::kErrorInvalidHandle);
  // A copy of the value outlives the close, to show that a stale handle is refused by a second
  // close and by a read alike.
  platform::Handle r = p.r;
  EXPECT_TRUE(platform::closeHandle(r));
  p.r = nullptr;
  EXPECT_FALSE(platform::closeHandle(r));  // closed twice
  EXPECT_EQ(platform::lastError(), platform::kErrorInvalidHandle);
  char c;
  uint32_t got = 0;
  EXPECT_FALSE(platform::readFile(r, &c, 1, &got));
  EXPECT_EQ(platform::lastError(), platform::kErrorInvalidHandle);
  // The wrong direction is refused.
  EXPECT_FALSE(platform::readFile(p.w, &c, 1, &got));
  EXPECT_EQ(platform::lastError(), platform::kErrorAccessDenied);
}

TEST(Handle, ValuesNeverNullNorReusedAndLowBitsUnique) {
  // Standard input is descriptor 0 on POSIX; its handle must not be null.
  EXPECT_NE(platform::standardInput(), nullptr);
  EXPECT_NE(platform::standardOutput(), nullptr);
  EXPECT_EQ(platform::standardInput(), platform::standardInput());
  EXPECT_EQ(HLXStandardInputHandle(), platform::standardInput());
  EXPECT_EQ(HLXStandardOutputHandle(), platform::standardOutput());
  EXPECT_NE(platform::standardInput(), platform::standardOutput());

  PipePair a;
  // POSIX gives out the lowest free descriptor number, so the next pipe is likely to get the one
  // just freed. Handle values must differ all the same, or a stale copy would name the new pipe.
  const platform::Handle oldRead = a.r;
  (void)platform::closeHandle(a.r);
  a.r = nullptr;
  PipePair b;
  EXPECT_NE(b.r, oldRead);
  EXPECT_NE(b.w, oldRead);
  // Keeps the low 32 bits of the handle, which must tell open handles apart on their own and, read
  // as signed, lie between 1 and 2147483647.
  const auto low = [](platform::Handle h) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
  };
  EXPECT_NE(low(b.r), low(b.w));
  EXPECT_NE(low(b.r), low(a.w));
  EXPECT_GT(static_cast<int32_t>(low(b.r)), 0);  // shown as a positive number in log lines
}

// The three flags of openFile ask for reading, writing and appending, in this order. Each step
// closes its handle before the next one opens the same path.
TEST(Handle, FileOpenAppendAndEnd) {
  const std::string path = scratchPath("file");
  // A leftover from an earlier process with the same id would spoil the expected content; removing
  // a file that is not there is no error.
  std::filesystem::remove(path);
  platform::Handle h = platform::openFile(path.c_str(), false, true, false);
  ASSERT_TRUE(platform::isUsable(h));
  uint32_t n = 0;
  ASSERT_TRUE(platform::writeFile(h, "first\n", 6, &n));
  (void)platform::closeHandle(h);

  h = platform::openFile(path.c_str(), false, true, true);  // append
  ASSERT_TRUE(platform::isUsable(h));
  ASSERT_TRUE(platform::writeFile(h, "second\n", 7, &n));
  (void)platform::closeHandle(h);

  h = platform::openFile(path.c_str(), true, false, false);
  ASSERT_TRUE(platform::isUsable(h));
  char buf[64];
  uint32_t got = 0;
  ASSERT_TRUE(platform::readFile(h, buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "first\nsecond\n");
  // The end of a file is a success with 0 bytes, unlike a pipe without a writer, where the read
  // fails with kErrorBrokenPipe.
  ASSERT_TRUE(platform::readFile(h, buf, sizeof buf, &got));  // end of a file
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(platform::writeFile(h, "x", 1, &n));
  EXPECT_EQ(platform::lastError(), platform::kErrorAccessDenied);
  (void)platform::closeHandle(h);

  // A file in a directory that does not exist cannot be opened.
  EXPECT_EQ(platform::openFile((path + "/no/such").c_str(), true, false, false),
            platform::invalidHandle());
  EXPECT_NE(platform::lastError(), platform::kErrorSuccess);
  std::filesystem::remove(path);
}

TEST(Handle, ManyThreadsCloseWhileOthersRead) {
  // Readers blocked on many pipes, closed from another thread at once.
  constexpr int kPipes = 16;
  platform::Handle r[kPipes];
  platform::Handle w[kPipes];
  for (int i = 0; i < kPipes; ++i) ASSERT_TRUE(platform::createPipe(&r[i], &w[i]));
  std::atomic<int> ended{0};
  std::thread readers[kPipes];
  for (int i = 0; i < kPipes; ++i) {
    // The index is captured by value, since the loop changes its own copy while the threads run.
    readers[i] = std::thread([&, i] {
      char buf[8];
      uint32_t got = 0;
      // Whether a thread gets its two bytes or is overtaken by the close, its loop ends with a
      // failing read, so the count does not depend on timing.
      while (platform::readFile(r[i], buf, sizeof buf, &got)) {
      }
      ++ended;
    });
  }
  for (int i = 0; i < kPipes; ++i) {
    uint32_t n = 0;
    (void)platform::writeFile(w[i], "ab", 2, &n);
  }
  // The write ends are still open here, so no reader can end because of a broken pipe; the close
  // of its own handle has to do it.
  for (int i = 0; i < kPipes; ++i) (void)platform::closeHandle(r[i]);
  for (auto& t : readers) t.join();
  EXPECT_EQ(ended.load(), kPipes);
  for (int i = 0; i < kPipes; ++i) (void)platform::closeHandle(w[i]);
}
