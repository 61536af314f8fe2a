// Sleep watches of the POSIX backend: the descriptors whose data ends the
// alertable sleeps of one thread, and the non-blocking read that a thread
// uses to take that data itself.
//
// Each thread that watches something owns an epoll set of its own, in
// edge-triggered mode: one arrival ends one sleep, and a descriptor that
// stays readable (its reader is not ready for more) cannot turn sleeps into
// a spin. Data for one thread therefore wakes that thread and nobody else.
#include <poll.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {
namespace posix {
namespace {

struct WatchSet;

// One watched handle. Freed by endSleepWatch, whatever became of its thread.
struct Watch {
  std::shared_ptr<WatchSet> set;
  Handle handle = nullptr;
  int fd = -1;
  WatchEnded onThreadEnd = nullptr;
  void* context = nullptr;
  uint64_t key = 0;  // what its epoll events carry (never 0: that is the alert)
  std::atomic<bool> fired{false};  // an arrival ended a sleep and nobody asked since
};

// The watches of one thread. The set outlives its thread while a watch
// still names it, so a watch can be ended from any thread at any time.
//
// The thread's alert descriptor is in the set as well (level-triggered,
// key 0), so that a sleep waits for alerts and arrivals in one call. Events
// carry a watch's key, not its address: a watch ended by another thread
// while the owner slept is then simply not found.
struct WatchSet {
  std::mutex mutex;
  int epoll = -1;             // guarded by mutex once the thread has ended
  bool ended = false;         // guarded by mutex: the thread is gone
  std::vector<Watch*> watches;  // guarded by mutex
  uint64_t lastKey = 0;       // guarded by mutex
  int alertFd = -1;           // the owner's: its alert descriptor, once entered
  ~WatchSet() { closeDescriptor(epoll); }
};

// Ends the watches of a thread that ends: their owners hear of it and the
// epoll set closes, so nothing waits for a thread that is gone.
struct ThreadWatches {
  std::shared_ptr<WatchSet> set;
  ~ThreadWatches() {
    if (set == nullptr) return;
    std::lock_guard<std::mutex> guard(set->mutex);
    set->ended = true;
    for (Watch* w : set->watches) {
      if (w->onThreadEnd != nullptr) w->onThreadEnd(w->context);
    }
    set->watches.clear();
    closeDescriptor(set->epoll);
    set->epoll = -1;
  }
};

thread_local ThreadWatches tWatches;
// Arrivals on the watches of this thread that its sleeps have seen.
thread_local uint64_t tArrivals = 0;

WatchSet* ownSet(bool make) {
  if (tWatches.set == nullptr && make) {
    auto set = std::make_shared<WatchSet>();
    set->epoll = moveAboveStandard(::epoll_create1(EPOLL_CLOEXEC));
    if (set->epoll < 0) return nullptr;
    tWatches.set = std::move(set);
  }
  return tWatches.set.get();
}

}  // namespace

bool Object::readNow(void*, uint32_t, uint32_t*) { return fail(kErrorGeneric); }

namespace {

// Finishes a read that never waits: n bytes, or why there were none.
bool finishNowRead(ssize_t n, uint32_t* got) {
  if (n >= 0) {
    *got = static_cast<uint32_t>(n);
    return true;  // 0: the end, which the caller reports in its own way
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(kWaitTimeout);
  return failErrno(errno);
}

bool probePipeReads() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  char byte = 0;
  iovec part{&byte, 1};
  const bool works = ::preadv2(fds[0], &part, 1, -1, RWF_NOWAIT) < 0 && errno == EAGAIN;
  ::close(fds[0]);
  ::close(fds[1]);
  return works;
}

}  // namespace

bool pipesReadWithoutWaiting() {
  // An empty pipe must answer "nothing yet" at once; a system that does not
  // know the request refuses it, and its blocking pipes stay with reader
  // threads.
  static const bool works = probePipeReads();
  return works;
}

bool readPipeNow(int fd, void* buffer, uint32_t length, uint32_t* got) {
  *got = 0;
  if (length == 0) return true;
  iovec part{buffer, length};
  for (;;) {
    const ssize_t n = ::preadv2(fd, &part, 1, -1, RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    return finishNowRead(n, got);
  }
}

bool readDescriptorNow(int fd, bool socket, void* buffer, uint32_t length, uint32_t* got) {
  *got = 0;
  if (length == 0) return true;
  for (;;) {
    // A socket is asked not to wait whatever its mode; any other descriptor
    // is one that the backend made non-blocking.
    const ssize_t n = socket ? ::recv(fd, buffer, length, MSG_DONTWAIT) : ::read(fd, buffer, length);
    if (n < 0 && errno == EINTR) continue;
    return finishNowRead(n, got);
  }
}

namespace {

constexpr int kEventsAtOnce = 32;

// Marks the watches that events name as fired; true when one of them is
// the alert. Under the set's lock, so no watch is ended (and freed) meanwhile.
bool markFired(WatchSet& set, const epoll_event* events, int n) {
  bool alerted = false;
  std::lock_guard<std::mutex> guard(set.mutex);
  for (int i = 0; i < n; ++i) {
    const uint64_t key = events[i].data.u64;
    if (key == 0) {
      alerted = true;
      continue;
    }
    ++tArrivals;  // also for a watch that went meanwhile: a hint may err high
    for (Watch* w : set.watches) {
      if (w->key == key) {
        w->fired = true;
        break;
      }
    }
  }
  return alerted;
}

// Enters the alert descriptor in the owner's set, once per thread.
bool enterAlert(WatchSet& set, int alertFd) {
  if (set.alertFd == alertFd) return true;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  if (::epoll_ctl(set.epoll, EPOLL_CTL_ADD, alertFd, &event) != 0) return false;
  set.alertFd = alertFd;
  return true;
}

}  // namespace

Arrival waitForArrival(int alertFd, int ms) {
  WatchSet* set = ownSet(false);
  if (set == nullptr || set->epoll < 0 || !enterAlert(*set, alertFd)) {
    pollfd p{alertFd, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0) return errno == EINTR ? Arrival::kInterrupted : Arrival::kFailed;
    return r > 0 ? Arrival::kAlert : Arrival::kNone;
  }
  epoll_event events[kEventsAtOnce];
  int n = ::epoll_wait(set->epoll, events, kEventsAtOnce, ms);
  if (n < 0) return errno == EINTR ? Arrival::kInterrupted : Arrival::kFailed;
  if (n == 0) return Arrival::kNone;
  bool alerted = markFired(*set, events, n);
  // Edge-triggered events wait in the set until taken: take the rest now,
  // so that the next sleep waits for new arrivals only.
  while (n == kEventsAtOnce) {
    n = ::epoll_wait(set->epoll, events, kEventsAtOnce, 0);
    if (n > 0 && markFired(*set, events, n)) alerted = true;
  }
  return alerted ? Arrival::kAlert : Arrival::kData;
}

}  // namespace posix

namespace {
// Runs fn on the backend object that reads for h: h's own, or that of the
// handle it passes its reads to (a standard stream's copy). False with
// lastError set when there is none.
template <typename Fn>
bool withReadingObject(Handle h, Fn&& fn) {
  common::Ref<> outer(h);
  if (!outer) return false;
  common::HandleObject* o = outer.get();
  const Handle inner = o->forwardedTo();
  if (inner == nullptr) {
    auto* own = dynamic_cast<posix::Object*>(o);
    if (own == nullptr) return posix::fail(kErrorInvalidHandle);
    return fn(*own);
  }
  posix::Ref<> target(inner);
  posix::Object* t = target.get();
  return t != nullptr && fn(*t);
}
}  // namespace

namespace posix {
namespace {
// The descriptor that shows a member's data, -1 (lastError set) when none.
int memberDescriptorOf(Handle member) {
  int fd = -1;
  if (!withReadingObject(member, [&fd](Object& o) {
        fd = o.readableDescriptor();
        return true;
      })) {
    return -1;
  }
  if (fd < 0) fail(kErrorGeneric);
  return fd;
}
}  // namespace
}  // namespace posix

namespace posix {
namespace {

// A readiness set: an epoll set of members in edge-triggered mode, each
// event carrying the member's tag. Its own descriptor is what a sleep
// watch on the set watches: it turns readable when a member got something.
class ReadySetObject : public Object {
 public:
  explicit ReadySetObject(int epoll) : epoll_(epoll) {}
  ~ReadySetObject() override { closeDescriptor(epoll_); }
  int readableDescriptor() override { return isClosed() ? -1 : epoll_; }
  [[nodiscard]] int epoll() const { return epoll_; }

 private:
  const int epoll_;
};

int memberDescriptor(Handle member) { return memberDescriptorOf(member); }

}  // namespace
}  // namespace posix

Handle createReadySet() {
  const int epoll = posix::moveAboveStandard(::epoll_create1(EPOLL_CLOEXEC));
  if (epoll < 0) {
    posix::failErrno(errno);
    return invalidHandle();
  }
  const Handle h = posix::registerObject(new posix::ReadySetObject(epoll));
  return h == nullptr ? invalidHandle() : h;
}

bool joinReadySet(Handle set, Handle member, uint64_t tag) {
  posix::Ref<posix::ReadySetObject> target(set);
  posix::ReadySetObject* s = target.get();
  if (s == nullptr || s->isClosed()) return posix::fail(kErrorInvalidHandle);
  const int fd = posix::memberDescriptor(member);
  if (fd < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = tag;
  if (::epoll_ctl(s->epoll(), EPOLL_CTL_ADD, fd, &event) != 0) return posix::failErrno(errno);
  return true;
}

void leaveReadySet(Handle set, Handle member) {
  posix::Ref<posix::ReadySetObject> target(set);
  posix::ReadySetObject* s = target.get();
  if (s == nullptr) return;
  // A member whose descriptor has gone left the set with it.
  const int fd = posix::memberDescriptor(member);
  if (fd >= 0) (void)::epoll_ctl(s->epoll(), EPOLL_CTL_DEL, fd, nullptr);
}

int32_t takeReady(Handle set, uint64_t* tags, int32_t capacity) {
  posix::Ref<posix::ReadySetObject> target(set);
  posix::ReadySetObject* s = target.get();
  if (s == nullptr || tags == nullptr || capacity <= 0) return 0;
  constexpr int kAtOnce = 64;
  epoll_event events[kAtOnce];
  int32_t taken = 0;
  while (taken < capacity) {
    const int ask = std::min(kAtOnce, capacity - taken);
    const int n = ::epoll_wait(s->epoll(), events, ask, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) tags[taken++] = events[i].data.u64;
    if (n < ask) break;
  }
  return taken;
}

SleepWatch watchInSleeps(Handle h, WatchEnded onThreadEnd, void* context) {
  int fd = -1;
  if (!withReadingObject(h, [&fd](posix::Object& o) {
        fd = o.readableDescriptor();
        return true;
      })) {
    return nullptr;
  }
  posix::WatchSet* set = posix::ownSet(fd >= 0);
  if (fd < 0 || set == nullptr) {
    setLastError(kErrorGeneric);
    return nullptr;
  }
  auto* w = new posix::Watch{posix::tWatches.set, h, fd, onThreadEnd, context};
  std::lock_guard<std::mutex> guard(set->mutex);
  w->key = ++set->lastKey;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = w->key;
  if (::epoll_ctl(set->epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    posix::failErrno(errno);
    delete w;
    return nullptr;
  }
  set->watches.push_back(w);
  return w;
}

void endSleepWatch(SleepWatch watch) {
  auto* w = static_cast<posix::Watch*>(watch);
  if (w == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(w->set->mutex);
    auto& list = w->set->watches;
    const auto at = std::find(list.begin(), list.end(), w);
    if (at != list.end()) {
      list.erase(at);
      if (w->set->epoll >= 0) ::epoll_ctl(w->set->epoll, EPOLL_CTL_DEL, w->fd, nullptr);
    }
  }
  delete w;
}

uint64_t threadWatchArrivals() { return posix::tArrivals; }

bool takeWatchFired(SleepWatch watch) {
  auto* w = static_cast<posix::Watch*>(watch);
  return w != nullptr && w->fired.exchange(false);
}

bool readFileNow(Handle h, void* buffer, uint32_t length, uint32_t* got) {
  if (got != nullptr) *got = 0;
  uint32_t n = 0;
  const bool ok =
      withReadingObject(h, [&](posix::Object& o) { return o.readNow(buffer, length, &n); });
  if (got != nullptr) *got = n;
  return ok;
}

}  // namespace hlxpipe::platform
