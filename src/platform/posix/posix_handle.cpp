// The handle table of the POSIX backend and the calls that work on any
// handle: readFile, writeFile, flushFileBuffers, closeHandle, and the
// questions about a pipe's peer.
//
// A handle value is (epoch << 32) | low, with low counting up from 1 and
// skipping values still open, and the epoch growing each time low wraps.
// So the low 32 bits are unique among open handles, a full value is never
// handed out twice, and no value is null, all bits set, or a bare
// descriptor number.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <unordered_map>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {

namespace posix {
namespace {

constexpr uint32_t kLowLimit = 0x7FFFFFFFu;  // low bits stay a positive int32

struct Table {
  std::mutex mutex;
  std::unordered_map<uint32_t, Object*> byLow;  // guarded by mutex
  uint32_t nextLow = 1;                         // guarded by mutex
  uint64_t epoch = 1;                           // guarded by mutex
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be used during exit
  return *t;
}

uint32_t lowBits(Handle h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }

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

Handle registerObject(Object* o) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  for (uint32_t tries = 0; tries < kLowLimit; ++tries) {
    const uint32_t low = t.nextLow;
    if (++t.nextLow > kLowLimit) {
      t.nextLow = 1;
      ++t.epoch;
    }
    if (t.byLow.count(low) != 0) continue;
    o->value = (t.epoch << 32) | low;
    t.byLow.emplace(low, o);
    return reinterpret_cast<Handle>(static_cast<uintptr_t>(o->value));
  }
  delete o;
  fail(kErrorGeneric);
  return nullptr;
}

Object* acquire(Handle h) {
  if (!isUsable(h)) {
    fail(kErrorInvalidHandle);
    return nullptr;
  }
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.byLow.find(lowBits(h));
  if (it == t.byLow.end() || it->second->value != reinterpret_cast<uintptr_t>(h)) {
    fail(kErrorInvalidHandle);
    return nullptr;
  }
  it->second->refs.fetch_add(1, std::memory_order_relaxed);
  return it->second;
}

void release(Object* o) {
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

// Takes the object out of the table; the caller then owns the table's
// reference.
static Object* unregister(Handle h) {
  if (!isUsable(h)) return nullptr;
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.byLow.find(lowBits(h));
  if (it == t.byLow.end() || it->second->value != reinterpret_cast<uintptr_t>(h)) return nullptr;
  Object* o = it->second;
  t.byLow.erase(it);
  return o;
}

}  // namespace posix

static_assert(sizeof(uintptr_t) == 8, "handle values need 64 bits");

Handle invalidHandle() { return reinterpret_cast<Handle>(~uintptr_t{0}); }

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
