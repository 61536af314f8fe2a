// Time, the process id, the foreground right and the alertable sleep of the
// Win32 backend.
//
// Alerts are a process-wide generation counter. Each thread remembers the
// generation its last alertable sleep ended at; a sleep that finds the
// counter moved since then returns at once, so an alert given while the
// thread was busy is not lost. Sleepers wait on one condition variable that
// alertProcess wakes; with nobody asleep an alert is one atomic increment.
// (There are no sleep watches as on POSIX: the reader thread's alert wakes
// the sleepers, and the reader threads read every pipe.)
#include <atomic>

#include "platform/win32/win32_internal.h"

namespace hlxpipe::platform {
namespace {

struct AlertState {
  std::atomic<uint64_t> generation{0};
  std::atomic<int32_t> sleepers{0};  // read without the lock by alertProcess
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;  // waited on under lock
};

AlertState& alerts() {
  static AlertState* a = new AlertState;  // used during exit too
  return *a;
}

thread_local uint64_t tSeenGeneration = 0;

}  // namespace

SleepWatch watchInSleeps(Handle, WatchEnded, void*) {
  setLastError(kErrorGeneric);
  return nullptr;
}

void endSleepWatch(SleepWatch) {}
bool takeWatchFired(SleepWatch) { return false; }

bool readFileNow(Handle, void*, uint32_t, uint32_t* got) {
  if (got != nullptr) *got = 0;
  setLastError(kErrorGeneric);
  return false;
}

void sleepEx(uint32_t ms, bool alertable) {
  if (!alertable) {
    ::Sleep(ms);
    return;
  }
  AlertState& a = alerts();
  const uint64_t seen = tSeenGeneration;
  if (ms > 0 && a.generation.load() == seen) {
    const ULONGLONG deadline = ::GetTickCount64() + ms;
    ::AcquireSRWLockExclusive(&a.lock);
    // Counted before the generation is compared again: an alert from here on
    // either sees a sleeper and wakes it, or was seen by the comparison.
    a.sleepers.fetch_add(1);
    for (;;) {
      if (a.generation.load() != seen) break;
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) break;
      ::SleepConditionVariableSRW(&a.wake, &a.lock, static_cast<DWORD>(deadline - now), 0);
    }
    a.sleepers.fetch_sub(1);
    ::ReleaseSRWLockExclusive(&a.lock);
  }
  tSeenGeneration = a.generation.load();
}

void alertProcess() {
  AlertState& a = alerts();
  a.generation.fetch_add(1);
  if (a.sleepers.load() == 0) return;
  // Taking the lock orders the wake after a sleeper's comparison.
  ::AcquireSRWLockExclusive(&a.lock);
  ::ReleaseSRWLockExclusive(&a.lock);
  ::WakeAllConditionVariable(&a.wake);
}

uint32_t currentProcessId() { return ::GetCurrentProcessId(); }

// The performance counter rather than GetTickCount64, whose steps of about
// 16 ms would blur the bounds that callers measure.
uint64_t monotonicMs() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f{};
    ::QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? f.QuadPart : 1;
  }();
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  const auto ticks = static_cast<uint64_t>(now.QuadPart);
  const auto f = static_cast<uint64_t>(frequency);
  return ticks / f * 1000 + ticks % f * 1000 / f;
}

void allowAnyForegroundWindow() { ::AllowSetForegroundWindow(ASFW_ANY); }

}  // namespace hlxpipe::platform
