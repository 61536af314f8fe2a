// A write to a pipe whose reader has gone fails with kErrorBrokenPipe and
// leaves the thread's signals as they were: no SIGPIPE kills the process or
// stays pending because of the library, and one that was pending before
// stays pending. Checked for both write forms, on the non-blocking ends the
// backend makes and on a blocking pipe wrapped as a standard stream, with
// SIGPIPE at its default action (a raised one would end this test program).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/platform.h"

namespace platform = hlxpipe::platform;

namespace {

bool sigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// The thread's SIGPIPE state for one case; the mask and any pending SIGPIPE
// are cleared again when the case ends.
class SignalState {
 public:
  SignalState(bool blocked, bool pendingBefore) {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipeSet_, &old_);
    if (pendingBefore) pthread_kill(pthread_self(), SIGPIPE);
  }
  SignalState(const SignalState&) = delete;
  SignalState& operator=(const SignalState&) = delete;
  ~SignalState() {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet_, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipeSet_;
  sigset_t old_;
};

struct Case {
  const char* name;
  bool blocked;
  bool pendingBefore;
};
constexpr Case kCases[] = {
    {"unblocked", false, false},
    {"blocked, none pending", true, false},
    {"blocked, one pending before", true, true},
};

using Write = std::function<bool(platform::Handle)>;

bool writeWhole(platform::Handle h) {
  uint32_t n = 0;
  return platform::writeFile(h, "line\n", 5, &n);
}
bool writeWithoutWaiting(platform::Handle h) {
  uint32_t n = 0;
  return platform::writeFileNow(h, "line\n", 5, &n);
}

// Writes twice to `writeEnd` (whose reader is gone) in every signal state.
void expectQuietBrokenPipe(platform::Handle writeEnd, const Write& write, const std::string& form) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(form + ", " + c.name);
    SignalState state(c.blocked, c.pendingBefore);
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(write(writeEnd));
      EXPECT_EQ(platform::lastError(), platform::kErrorBrokenPipe);
    }
    EXPECT_EQ(sigpipePending(), c.pendingBefore);
  }
}

}  // namespace

TEST(Sigpipe, BrokenPipeOnBackendPipe) {
  const std::pair<const char*, Write> forms[] = {{"writeFile", &writeWhole},
                                                 {"writeFileNow", &writeWithoutWaiting}};
  for (const auto& [form, write] : forms) {
    platform::Handle r = nullptr;
    platform::Handle w = nullptr;
    ASSERT_TRUE(platform::createPipe(&r, &w));
    ASSERT_TRUE(platform::closeHandle(r));
    expectQuietBrokenPipe(w, write, form);
    (void)platform::closeHandle(w);
  }
}

// Standard output is a blocking pipe here, the way a spawned child gets it.
TEST(Sigpipe, BrokenPipeOnBlockingStandardStream) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[1], 1), 1);
  platform::Handle out = platform::standardOutput();  // copies descriptor 1 now
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fds[1]);
  ASSERT_TRUE(platform::isUsable(out));
  uint32_t n = 0;
  ASSERT_TRUE(platform::writeFile(out, "x", 1, &n));  // the copy reaches the pipe
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  expectQuietBrokenPipe(out, &writeWhole, "writeFile");
  expectQuietBrokenPipe(out, &writeWithoutWaiting, "writeFileNow");
}
