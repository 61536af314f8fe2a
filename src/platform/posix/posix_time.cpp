// Time, the process id, and the alertable sleep of the POSIX backend.
//
// Alerts are a process-wide generation counter. Each thread remembers the
// generation its last alertable sleep ended at; a sleep that finds the
// counter moved since then returns at once, so an alert given while the
// thread was busy is not lost. alertProcess only touches the mutex when
// somebody sleeps.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {

namespace {

struct AlertState {
  std::atomic<uint64_t> generation{0};
  std::atomic<int32_t> sleepers{0};
  std::mutex mutex;
  std::condition_variable wake;  // waited on under mutex
};

AlertState& alerts() {
  static AlertState* state = new AlertState;  // never destroyed: used during exit
  return *state;
}

thread_local uint64_t tSeenGeneration = 0;

void plainSleep(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

void sleepEx(uint32_t ms, bool alertable) {
  if (!alertable) {
    plainSleep(ms);
    return;
  }
  AlertState& a = alerts();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  a.sleepers.fetch_add(1);
  {
    std::unique_lock<std::mutex> lock(a.mutex);
    while (a.generation.load() == tSeenGeneration) {
      if (a.wake.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    tSeenGeneration = a.generation.load();
  }
  a.sleepers.fetch_sub(1);
}

void alertProcess() {
  AlertState& a = alerts();
  a.generation.fetch_add(1);
  // A sleeper counted here either has not yet compared the generation (it
  // will see the new one) or waits on the condition variable; taking the
  // mutex once orders this notify after its comparison.
  if (a.sleepers.load() > 0) {
    { std::lock_guard<std::mutex> guard(a.mutex); }
    a.wake.notify_all();
  }
}

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint64_t monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace hlxpipe::platform
