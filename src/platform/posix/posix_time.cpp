// Time, the process id, and the alertable sleep of the POSIX backend.
//
// Alerts are a process-wide generation counter. Each thread remembers the
// generation its last alertable sleep ended at; a sleep that finds the
// counter moved since then returns at once, so an alert given while the
// thread was busy is not lost. A sleeping thread waits on an eventfd of its
// own, which alertProcess signals; with nobody asleep an alert is one
// atomic increment.
//
// A thread that watches descriptors (posix_watch.cpp) waits for its eventfd
// and its watches in one epoll_wait: data for a descriptor that this thread
// reads itself ends its sleep directly, with no other thread in between,
// and wakes no other sleeper.
//
// A targeted alert (alertThread) sets one thread's own flag and signals only
// its eventfd. Threads that asked for their alert id are kept in a second
// list, so that an alert can find its thread whether it sleeps or not.
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {

namespace {

// A thread's place in the list of sleepers. Made at its first alertable
// sleep that has to wait; the eventfd closes with the thread.
struct Sleeper {
  int fd = -1;
  bool signalled = false;          // guarded by AlertState::mutex: signalled while listed
  bool unread = false;             // the owner's: fd holds a count to read before the next wait
  bool listed = false;             // guarded by AlertState::mutex: in its poll's list
  std::atomic<bool> awake{false};  // out of its poll while still listed: needs no signal
  std::atomic<bool> targeted{false};  // an alertThread for this thread not yet seen
  Sleeper* prev = nullptr;         // guarded by AlertState::mutex, while listed
  Sleeper* next = nullptr;         // guarded by AlertState::mutex, while listed
  uint64_t id = 0;                 // its alert id once asked for; set under AlertState::mutex
  Sleeper* allNext = nullptr;      // guarded by AlertState::mutex, once it has an id
  ~Sleeper();
};

struct AlertState {
  std::atomic<uint64_t> generation{0};
  std::atomic<int32_t> sleepers{0};  // sleepers in their poll; read without the mutex by alertProcess
  std::mutex mutex;
  Sleeper* first = nullptr;            // guarded by mutex
  Sleeper* all = nullptr;              // guarded by mutex: every thread with an alert id
  uint64_t lastId = 0;                 // guarded by mutex
};

AlertState& alerts() {
  static AlertState* state = new AlertState;  // never destroyed: used during exit
  return *state;
}

// A thread that ends leaves the list of alert ids before its eventfd
// closes, so no alert writes to a descriptor that is gone.
Sleeper::~Sleeper() {
  if (id != 0) {
    AlertState& a = alerts();
    std::lock_guard<std::mutex> guard(a.mutex);
    for (Sleeper** link = &a.all; *link != nullptr; link = &(*link)->allNext) {
      if (*link == this) {
        *link = allNext;
        break;
      }
    }
  }
  posix::closeDescriptor(fd);
}

int makeEventFd() { return posix::moveAboveStandard(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

thread_local uint64_t tSeenGeneration = 0;
thread_local Sleeper tSleeper;

void plainSleep(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int64_t nowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void writeEvent(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void drainEvent(int fd) {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

// Enters the sleeper in the list.
void listSleeper(AlertState& a, Sleeper& s) {
  if (s.unread) {
    drainEvent(s.fd);  // unlisted, so no alert writes meanwhile
    s.unread = false;
  }
  {
    std::lock_guard<std::mutex> guard(a.mutex);
    s.prev = nullptr;
    s.next = a.first;
    if (a.first != nullptr) a.first->prev = &s;
    a.first = &s;
    s.listed = true;
    s.awake.store(false);
    a.sleepers.fetch_add(1);
  }
}

void unlistSleeper(AlertState& a, Sleeper& s) {
  std::lock_guard<std::mutex> guard(a.mutex);
  if (s.prev != nullptr) s.prev->next = s.next;
  if (s.next != nullptr) s.next->prev = s.prev;
  if (a.first == &s) a.first = s.next;
  s.listed = false;
  // The count is read before the next wait, off the path of the wake-up.
  if (s.signalled) s.unread = true;
  s.signalled = false;
}

// One wait in the list of sleepers, until an alert, data on a watched
// descriptor, or the deadline.
void waitListed(AlertState& a, Sleeper& s, uint64_t seen, int64_t startNs, int64_t deadlineNs) {
  listSleeper(a, s);
  // Listed before the generation is compared: an alert that comes after the
  // comparison finds this sleeper in the list and signals its eventfd. The
  // first wait is as long as asked (the deadline was just taken), so only a
  // wait that ended without cause asks the clock again.
  bool first = true;
  while (a.generation.load() == seen && !s.targeted.load()) {
    const int64_t left = deadlineNs - (first ? startNs : nowNs());
    first = false;
    if (left <= 0) break;
    // In slices of at most an hour, so that any sleep length fits one wait.
    const int ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 3600000));
    const posix::Arrival why = posix::waitForArrival(s.fd, ms);
    if (why == posix::Arrival::kNone || why == posix::Arrival::kInterrupted) continue;
    if (why == posix::Arrival::kFailed) {
      // A wait that cannot work must not turn the caller's loop into a
      // spin: the rest of the time is slept without alerts.
      plainSleep(static_cast<uint32_t>(ms));
    }
    break;
  }
  // Awake now: an alert from here on finds the generation moved by itself,
  // so it need not signal (nor, once the count is down, take the mutex).
  s.awake.store(true);
  a.sleepers.fetch_sub(1);
  unlistSleeper(a, s);
}

}  // namespace

void sleepMicroseconds(uint32_t us) {
  timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void sleepEx(uint32_t ms, bool alertable) {
  if (!alertable) {
    plainSleep(ms);
    return;
  }
  AlertState& a = alerts();
  const uint64_t seen = tSeenGeneration;
  Sleeper& s = tSleeper;
  if (ms > 0 && a.generation.load() == seen && !s.targeted.load()) {
    if (s.fd < 0) s.fd = makeEventFd();
    const int64_t start = nowNs();
    const int64_t deadline = start + static_cast<int64_t>(ms) * 1000000;
    if (s.fd < 0) {
      plainSleep(ms);  // no eventfd: the sleep cannot be alerted, but still ends
    } else {
      waitListed(a, s, seen, start, deadline);
    }
  }
  tSeenGeneration = a.generation.load();
  // Seen now: the caller looks at its condition after the sleep.
  s.targeted.store(false);
}

void alertProcess() {
  AlertState& a = alerts();
  a.generation.fetch_add(1);
  if (a.sleepers.load() == 0) return;
  std::lock_guard<std::mutex> guard(a.mutex);
  for (Sleeper* s = a.first; s != nullptr; s = s->next) {
    if (s->signalled || s->awake.load()) continue;
    s->signalled = true;
    writeEvent(s->fd);
  }
}

uint64_t currentThreadAlertId() {
  Sleeper& s = tSleeper;
  if (s.id != 0) return s.id;
  // Made before the thread is listed: an alert writes to it only while the
  // thread sleeps, and the sleep makes it anyway.
  if (s.fd < 0) s.fd = makeEventFd();
  AlertState& a = alerts();
  std::lock_guard<std::mutex> guard(a.mutex);
  s.id = ++a.lastId;
  s.allNext = a.all;
  a.all = &s;
  return s.id;
}

void alertThread(uint64_t id) {
  if (id == 0) return;
  if (id == tSleeper.id) {
    tSleeper.targeted.store(true);  // awake by definition: its next sleep sees the flag
    return;
  }
  AlertState& a = alerts();
  std::lock_guard<std::mutex> guard(a.mutex);
  Sleeper* s = a.all;
  while (s != nullptr && s->id != id) s = s->allNext;
  if (s == nullptr) return;  // the thread has ended
  // Set under the mutex that listing takes: a sleeper listed before this
  // sees the signal, one listed after sees the flag.
  s->targeted.store(true);
  if (s->listed && !s->signalled && !s->awake.load() && s->fd >= 0) {
    s->signalled = true;
    writeEvent(s->fd);
  }
}

namespace {
// The process id, asked of the system once: every sent packet carries it.
// A forked child forgets it, so it never reports its parent's id.
std::atomic<uint32_t> gProcessId{0};
void forgetProcessId() { gProcessId.store(0, std::memory_order_relaxed); }
[[maybe_unused]] const int kForgetOnFork = ::pthread_atfork(nullptr, nullptr, &forgetProcessId);
}  // namespace

uint32_t currentProcessId() {
  uint32_t pid = gProcessId.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<uint32_t>(::getpid());
    gProcessId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

uint64_t monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace hlxpipe::platform
