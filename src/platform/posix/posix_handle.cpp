// The POSIX side of the handle objects: the wait on a descriptor that a
// close ends. The calls that work on any handle and the table of handle
// values are the shared ones of src/platform/common.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {

namespace posix {
namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Object::~Object() {
  if (wakeFd_ >= 0) closeDescriptor(wakeFd_);
}

int Object::wakeDescriptor() {
  if (wakeFd_ < 0) wakeFd_ = moveAboveStandard(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return wakeFd_;
}

void Object::closedUnderLock() {
  if (wakeFd_ >= 0) {
    // The counter stays non-zero from now on: every later wait wakes too.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

Object::Wait Object::waitFor(int fd, short events, int32_t timeoutMs) {
  int wake = -1;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) {
      fail(kErrorInvalidHandle);
      return Wait::kClosed;
    }
    wake = wakeDescriptor();
    if (wake < 0) {
      failErrno(errno);
      return Wait::kFailed;
    }
  }
  const int64_t deadline = timeoutMs < 0 ? 0 : nowMs() + timeoutMs;
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int wait = -1;
    if (timeoutMs >= 0) {
      const int64_t left = deadline - nowMs();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    const int r = ::poll(fds, 2, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      failErrno(errno);
      return Wait::kFailed;
    }
    if (fds[1].revents != 0) {
      fail(kErrorInvalidHandle);
      return Wait::kClosed;
    }
    if (r == 0) {
      fail(kWaitTimeout);
      return Wait::kTimedOut;
    }
    if ((fds[0].revents & POLLNVAL) != 0) {
      fail(kErrorInvalidHandle);
      return Wait::kFailed;
    }
    return Wait::kReady;
  }
}

}  // namespace posix

}  // namespace hlxpipe::platform
