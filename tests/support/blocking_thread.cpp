// BlockingThread and waitUntilOtherThreadsSleep. A thread finds its own
// /proc entry through /proc/thread-self, so no system header is needed.
#include "support/blocking_thread.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/platform.h"

namespace hlxtest {
namespace {

namespace platform = hlxpipe::platform;

// How long a thread gets to settle where its state cannot be seen.
constexpr uint32_t kSettleMs = 50;

// The /proc stat file of the calling thread, or "" where there is none.
std::string ownStatPath() {
  std::error_code error;
  const std::filesystem::path task = std::filesystem::read_symlink("/proc/thread-self", error);
  return error ? std::string() : "/proc/" + task.string() + "/stat";
}

// The state letter in a /proc stat file ('S' sleeping, 'D' in an
// uninterruptible wait, 'R' running), or 0 when it cannot be read (the
// thread has ended). The command name in parentheses may hold anything; the
// state follows the last closing parenthesis.
char stateIn(const std::string& statPath) {
  std::ifstream in(statPath);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? 0 : all[close + 2];
}

bool asleep(char state) { return state == 'S' || state == 'D'; }

// Repeats check every millisecond until it holds or timeoutMs pass.
template <typename Check>
bool within(int32_t timeoutMs, Check check) {
  const uint64_t end = platform::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    if (check()) return true;
    if (platform::monotonicMs() >= end) return false;
    platform::sleepEx(1, false);
  }
}

}  // namespace

BlockingThread::BlockingThread(std::function<void()> call)
    : thread_([this, call = std::move(call)] {
        statPath_ = ownStatPath();
        entered_ = true;
        call();
        returned_ = true;
      }) {}

BlockingThread::~BlockingThread() { join(); }

void BlockingThread::join() {
  if (!thread_.joinable()) return;
  // A test that stopped early (a failed assertion) may leave the call
  // blocked for good: the run then ends with a message instead of hanging.
  if (!within(kJoinBoundMs, [this] { return returned_.load(); })) {
    std::fprintf(stderr, "BlockingThread: the call has not returned within %d ms\n", kJoinBoundMs);
    std::abort();
  }
  thread_.join();
}

bool BlockingThread::waitUntilBlocked(int32_t timeoutMs) {
  if (!within(timeoutMs, [this] { return entered_.load(); })) return false;
  if (statPath_.empty()) {
    platform::sleepEx(kSettleMs, false);
    return true;
  }
  return within(timeoutMs, [this] { return returned_ || asleep(stateIn(statPath_)); });
}

bool waitUntilOtherThreadsSleep(int32_t timeoutMs) {
  const std::string own = ownStatPath();
  if (own.empty()) {
    platform::sleepEx(kSettleMs, false);
    return true;
  }
  const std::filesystem::path tasks = std::filesystem::path(own).parent_path().parent_path();
  return within(timeoutMs, [&] {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      const std::string stat = (task.path() / "stat").string();
      // A thread that has ended meanwhile (no state to read) waits for nothing.
      const char state = stateIn(stat);
      if (stat != own && state != 0 && !asleep(state)) return false;
    }
    return !error;
  });
}

}  // namespace hlxtest
