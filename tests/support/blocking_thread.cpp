// BlockingThread: a call on a thread of its own, and a wait until the call
// blocks. The thread finds its own /proc entry through /proc/thread-self, so
// no system header is needed; where that entry does not exist (Windows) the
// wait falls back to a short settling time.
#include "support/blocking_thread.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/platform.h"

namespace hlxtest {

BlockingThread::BlockingThread(std::function<void()> call)
    : thread_([this, call = std::move(call)] {
        std::error_code error;
        const std::filesystem::path task =
            std::filesystem::read_symlink("/proc/thread-self", error);
        if (!error) statPath_ = "/proc/" + task.string() + "/stat";
        entered_ = true;
        call();
        returned_ = true;
      }) {}

BlockingThread::~BlockingThread() { join(); }

void BlockingThread::join() {
  if (!thread_.joinable()) return;
  // A test that stopped early (a failed assertion) may leave the call
  // blocked for good: the run then ends with a message instead of hanging.
  const uint64_t end = hlxpipe::platform::monotonicMs() + kJoinBoundMs;
  while (!returned_ && hlxpipe::platform::monotonicMs() < end) hlxpipe::platform::sleepEx(1, false);
  if (!returned_) {
    std::fprintf(stderr, "BlockingThread: the call has not returned within %d ms\n", kJoinBoundMs);
    std::abort();
  }
  thread_.join();
}

char BlockingThread::kernelState() const {
  std::ifstream in(statPath_);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold anything; the state follows
  // the last closing parenthesis.
  const size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? 0 : all[close + 2];
}

bool BlockingThread::waitUntilBlocked(int32_t timeoutMs) {
  namespace platform = hlxpipe::platform;
  const uint64_t end = platform::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  while (!entered_) {
    if (platform::monotonicMs() >= end) return false;
    platform::sleepEx(1, false);
  }
  if (statPath_.empty()) {
    platform::sleepEx(50, false);
    return true;
  }
  for (;;) {
    if (returned_) return true;
    const char state = kernelState();
    // Sleeping, interruptibly or not: the thread waits in the call. A state
    // that cannot be read any more means the thread has ended.
    if (state == 'S' || state == 'D' || state == 0) return true;
    if (platform::monotonicMs() >= end) return false;
    platform::sleepEx(1, false);
  }
}

}  // namespace hlxtest
