// The POSIX side of handles: the object base with its close wake-up, and
// the calls that work on any handle: readFile, writeFile, flushFileBuffers,
// closeHandle, and the questions about a pipe's peer. The table of handle
// values is the shared one (src/platform/common/handle_table.h).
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

bool Object::read(void*, uint32_t, uint32_t*) { return fail(kErrorAccessDenied); }
bool Object::write(const void*, uint32_t, uint32_t*) { return fail(kErrorAccessDenied); }
bool Object::flush() { return true; }
bool Object::peerProcessId(uint32_t*) { return fail(kErrorInvalidHandle); }
bool Object::peerClosed() { return false; }

int Object::wakeDescriptor() {
  if (wakeFd_ < 0) wakeFd_ = moveAboveStandard(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return wakeFd_;
}

void Object::markClosed() {
  std::lock_guard<std::mutex> guard(mutex_);
  closed_ = true;
  if (wakeFd_ >= 0) {
    // The counter stays non-zero from now on: every later wait wakes too.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

bool Object::isClosed() {
  std::lock_guard<std::mutex> guard(mutex_);
  return closed_;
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

Handle registerObject(Object* o) { return common::insertEntry(o); }

Object* acquire(Handle h) { return static_cast<Object*>(common::acquireEntry(h)); }

void release(Object* o) { common::releaseEntry(o); }

// Takes the object out of the table; the caller then owns the table's
// reference.
static Object* unregister(Handle h) { return static_cast<Object*>(common::removeEntry(h)); }

}  // namespace posix

bool closeHandle(Handle h) {
  posix::Object* o = posix::unregister(h);
  if (o == nullptr) return posix::fail(kErrorInvalidHandle);
  o->markClosed();
  o->closing();
  posix::release(o);
  setLastError(kErrorSuccess);
  return true;
}

bool readFile(Handle h, void* buffer, uint32_t length, uint32_t* got) {
  if (got != nullptr) *got = 0;
  posix::Ref<> ref(h);
  posix::Object* o = ref.get();
  if (o == nullptr) return false;
  uint32_t n = 0;
  const bool ok = o->read(buffer, length, &n);
  if (got != nullptr) *got = n;
  return ok;
}

bool writeFile(Handle h, const void* data, uint32_t length, uint32_t* written) {
  if (written != nullptr) *written = 0;
  posix::Ref<> ref(h);
  posix::Object* o = ref.get();
  if (o == nullptr) return false;
  uint32_t n = 0;
  const bool ok = o->write(data, length, &n);
  if (written != nullptr) *written = n;
  return ok;
}

bool pipePeerProcessId(Handle h, uint32_t* pid) {
  posix::Ref<> ref(h);
  posix::Object* o = ref.get();
  uint32_t peer = 0;
  if (o == nullptr || !o->peerProcessId(&peer)) return false;
  if (pid != nullptr) *pid = peer;
  setLastError(kErrorSuccess);
  return true;
}

bool pipePeerClosed(Handle h) {
  posix::Ref<> ref(h);
  posix::Object* o = ref.get();
  return o == nullptr || o->peerClosed();
}

bool flushFileBuffers(Handle h) {
  posix::Ref<> ref(h);
  posix::Object* o = ref.get();
  return o != nullptr && o->flush();
}

}  // namespace hlxpipe::platform
