// Time, the process id, and the alertable sleep of the POSIX backend.
//
// Alerts are a process-wide generation counter. Each thread remembers the
// generation its last alertable sleep ended at; a sleep that finds the
// counter moved since then returns at once, so an alert given while the
// thread was busy is not lost. A sleeping thread waits in poll() on an
// eventfd of its own, which alertProcess signals; with nobody asleep an
// alert is one atomic increment.
//
// The sleep also watches the descriptors that the library's own reader
// threads read, through one epoll set. Data arriving there is followed
// within microseconds by the reader's alert, so the sleeper wakes together
// with the reader and waits briefly for that alert instead of being woken
// only after it: the two wake-ups overlap instead of following each other.
// The set is registered once per descriptor, long before the reader's own
// poll, so the kernel wakes the reader first.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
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

constexpr int64_t kAlertSpinNs = 50000;  // how long a sleeper woken by data waits for its alert
constexpr int64_t kPureSpinNs = 3000;    // of that, spun without giving up the CPU

// A thread's place in the list of sleepers. Made at its first alertable
// sleep that has to wait; the eventfd closes with the thread.
struct Sleeper {
  int fd = -1;
  bool signalled = false;          // guarded by AlertState::mutex: signalled while listed
  bool unread = false;             // the owner's: fd holds a count to read before the next wait
  std::atomic<bool> awake{false};  // out of its poll while still listed: needs no signal
  Sleeper* prev = nullptr;         // guarded by AlertState::mutex, while listed
  Sleeper* next = nullptr;         // guarded by AlertState::mutex, while listed
  ~Sleeper() { posix::closeDescriptor(fd); }
};

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
}

struct AlertState {
  std::atomic<uint64_t> generation{0};
  std::atomic<int32_t> sleepers{0};  // sleepers in their poll; read without the mutex by alertProcess
  std::mutex mutex;
  Sleeper* first = nullptr;            // guarded by mutex
  std::atomic<int> dataSet{-1};        // the epoll set of watched descriptors, made once
  std::once_flag dataSetMade;
  // With one CPU the sleeper and the reader cannot run side by side, so
  // waking the sleeper early would only get in the reader's way.
  bool watchData = usableCpus() > 1;
};

AlertState& alerts() {
  static AlertState* state = new AlertState;  // never destroyed: used during exit
  return *state;
}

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

// Enters the sleeper in the list and fills fds with its eventfd and, when
// asked to, the set of watched descriptors. Returns the number of entries.
int listSleeper(AlertState& a, Sleeper& s, pollfd* fds, bool watchData) {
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
    s.awake.store(false);
    a.sleepers.fetch_add(1);
  }
  fds[0] = {s.fd, POLLIN, 0};
  const int set = watchData ? a.dataSet.load() : -1;
  if (set < 0) return 1;
  fds[1] = {set, POLLIN, 0};
  return 2;
}

void unlistSleeper(AlertState& a, Sleeper& s) {
  std::lock_guard<std::mutex> guard(a.mutex);
  if (s.prev != nullptr) s.prev->next = s.next;
  if (s.next != nullptr) s.next->prev = s.prev;
  if (a.first == &s) a.first = s.next;
  // The count is read before the next wait, off the path of the wake-up.
  if (s.signalled) s.unread = true;
  s.signalled = false;
}

// Data has come for a reader thread: its alert follows as soon as the
// reader has queued the bytes. True when it came within the spin time.
// After a short spin the wait yields the CPU at every turn, in case the
// reader is queued behind this thread on the same CPU.
bool awaitAlert(AlertState& a, uint64_t seen, int64_t deadlineNs) {
  const int64_t start = nowNs();
  const int64_t until = std::min(start + kAlertSpinNs, deadlineNs);
  const int64_t yieldFrom = start + kPureSpinNs;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (a.generation.load() != seen) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      __asm__ __volatile__("yield");
#endif
    }
    const int64_t now = nowNs();
    if (now >= until) return false;
    if (now >= yieldFrom) ::sched_yield();
  }
}

// One wait in the list of sleepers, until an alert, data on a watched
// descriptor, or the deadline. True when data woke it.
bool waitListed(AlertState& a, Sleeper& s, uint64_t seen, int64_t deadlineNs, bool watchData) {
  pollfd fds[2];
  const int count = listSleeper(a, s, fds, watchData);
  int r = 0;
  // Listed before the generation is compared: an alert that comes after the
  // comparison finds this sleeper in the list and signals its eventfd.
  while (a.generation.load() == seen) {
    const int64_t left = deadlineNs - nowNs();
    if (left <= 0) break;
    // In slices of at most an hour, so that any sleep length fits poll().
    const int ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 3600000));
    r = ::poll(fds, static_cast<nfds_t>(count), ms);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    break;
  }
  // Awake now: an alert from here on finds the generation moved by itself,
  // so it need not signal (nor, once the count is down, take the mutex).
  s.awake.store(true);
  a.sleepers.fetch_sub(1);
  const bool dataCame = r > 0 && fds[0].revents == 0;
  unlistSleeper(a, s);
  return dataCame;
}

}  // namespace

namespace posix {

namespace {
thread_local bool tLibraryThread = false;
}  // namespace

void markLibraryThread() { tLibraryThread = true; }
bool isLibraryThread() { return tLibraryThread; }

bool watchForData(int fd) {
  AlertState& a = alerts();
  std::call_once(a.dataSetMade,
                 [&a] { a.dataSet = moveAboveStandard(::epoll_create1(EPOLL_CLOEXEC)); });
  const int set = a.dataSet.load();
  if (set < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  return ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) == 0;
}

void unwatchForData(int fd) {
  const int set = alerts().dataSet.load();
  if (set >= 0) ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
}

}  // namespace posix

void sleepEx(uint32_t ms, bool alertable) {
  if (!alertable) {
    plainSleep(ms);
    return;
  }
  AlertState& a = alerts();
  const uint64_t seen = tSeenGeneration;
  Sleeper& s = tSleeper;
  if (ms > 0 && a.generation.load() == seen) {
    if (s.fd < 0) s.fd = posix::moveAboveStandard(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int64_t deadline = nowNs() + static_cast<int64_t>(ms) * 1000000;
    if (s.fd < 0) {
      plainSleep(ms);  // no eventfd: the sleep cannot be alerted, but still ends
    } else if (waitListed(a, s, seen, deadline, a.watchData) && !awaitAlert(a, seen, deadline)) {
      // The alert did not follow the data in time: wait for it without
      // watching again, so that a descriptor that stays readable cannot
      // turn the rest of the sleep into a spin.
      waitListed(a, s, seen, deadline, false);
    }
  }
  tSeenGeneration = a.generation.load();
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
