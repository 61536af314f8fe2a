// Stop requests on POSIX: SIGTERM and SIGINT only set a flag and wake a
// small thread through an eventfd (the two things a handler may safely do);
// that thread alerts the process, so a serving loop asleep in an alertable
// wait sees the request at once and ends normally, running its destructors.
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {
namespace posix {
namespace {

std::atomic<bool> gStopRequested{false};
std::atomic<int> gStopEvent{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "used inside a signal handler");

void onStopSignal(int) {
  const int saved = errno;
  gStopRequested.store(true);
  const int fd = gStopEvent.load();
  const uint64_t one = 1;
  if (fd >= 0) [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  errno = saved;
}

void* alertOnStop(void*) {
  const int fd = gStopEvent.load();
  uint64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &count, sizeof count);
    if (n < 0 && errno != EINTR) return nullptr;
    if (n > 0) alertProcess();
  }
}

bool startAlerter() {
  const int fd = moveAboveStandard(::eventfd(0, EFD_CLOEXEC));
  if (fd < 0) return failErrno(errno);
  gStopEvent.store(fd);
  // The thread blocks every signal, so a stop signal never lands on it
  // while it is the only one able to alert.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_t thread;
  const int err = pthread_create(&thread, nullptr, &alertOnStop, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return failErrno(err);
  pthread_detach(thread);
  return true;
}

}  // namespace
}  // namespace posix

bool catchStopRequests() {
  using namespace posix;
  static const bool started = startAlerter();
  if (!started) return false;
  struct sigaction action {};
  action.sa_handler = &onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) {
    return failErrno(errno);
  }
  setLastError(kErrorSuccess);
  return true;
}

bool stopRequested() { return posix::gStopRequested.load(); }

}  // namespace hlxpipe::platform
