// Sleep watches of the POSIX backend: the descriptors whose data ends the
// alertable sleeps of one thread, and the non-blocking read that a thread
// uses to take that data itself.
//
// Each thread that watches something owns an epoll set of its own, in
// edge-triggered mode: one arrival ends one sleep, and a descriptor that
// stays readable (its reader is not ready for more) cannot turn sleeps into
// a spin. Data for one thread therefore wakes that thread and nobody else.
#include <sys/epoll.h>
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
  std::atomic<bool> fired{false};  // an arrival ended a sleep and nobody asked since
};

// The watches of one thread. The set outlives its thread while a watch
// still names it, so a watch can be ended from any thread at any time.
struct WatchSet {
  std::mutex mutex;
  int epoll = -1;             // guarded by mutex once the thread has ended
  bool ended = false;         // guarded by mutex: the thread is gone
  std::vector<Watch*> watches;  // guarded by mutex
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

bool readDescriptorNow(int fd, bool socket, void* buffer, uint32_t length, uint32_t* got) {
  *got = 0;
  if (length == 0) return true;
  for (;;) {
    // A socket is asked not to wait whatever its mode; any other descriptor
    // is one that the backend made non-blocking.
    const ssize_t n = socket ? ::recv(fd, buffer, length, MSG_DONTWAIT) : ::read(fd, buffer, length);
    if (n >= 0) {
      *got = static_cast<uint32_t>(n);
      return true;  // 0: the end, which the caller reports in its own way
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(kWaitTimeout);
    return failErrno(errno);
  }
}

int threadWatchDescriptor() {
  WatchSet* set = ownSet(false);
  return set == nullptr ? -1 : set->epoll;  // only the owner changes it while it lives
}

void takeWatchEvents() {
  WatchSet* set = ownSet(false);
  if (set == nullptr || set->epoll < 0) return;
  // Under the set's lock: a watch cannot be ended (and freed) meanwhile.
  std::lock_guard<std::mutex> guard(set->mutex);
  epoll_event events[32];
  int n;
  do {
    n = ::epoll_wait(set->epoll, events, 32, 0);
    for (int i = 0; i < n; ++i) static_cast<Watch*>(events[i].data.ptr)->fired = true;
  } while (n == 32);
}

}  // namespace posix

SleepWatch watchInSleeps(Handle h, WatchEnded onThreadEnd, void* context) {
  posix::Ref<> ref(h);
  posix::Object* o = ref.get();
  if (o == nullptr) return nullptr;
  const int fd = o->readableDescriptor();
  posix::WatchSet* set = posix::ownSet(fd >= 0);
  if (fd < 0 || set == nullptr) {
    setLastError(kErrorGeneric);
    return nullptr;
  }
  auto* w = new posix::Watch{posix::tWatches.set, h, fd, onThreadEnd, context};
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.ptr = w;
  std::lock_guard<std::mutex> guard(set->mutex);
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

bool takeWatchFired(SleepWatch watch) {
  auto* w = static_cast<posix::Watch*>(watch);
  return w != nullptr && w->fired.exchange(false);
}

bool readFileNow(Handle h, void* buffer, uint32_t length, uint32_t* got) {
  if (got != nullptr) *got = 0;
  posix::Ref<> ref(h);
  posix::Object* o = ref.get();
  if (o == nullptr) return false;
  uint32_t n = 0;
  const bool ok = o->readNow(buffer, length, &n);
  if (got != nullptr) *got = n;
  return ok;
}

}  // namespace hlxpipe::platform
