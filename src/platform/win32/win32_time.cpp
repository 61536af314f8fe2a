// Time, the process id, the foreground right and the alertable sleep of the
// Win32 backend.
//
// Alerts are a process-wide generation counter. Each thread remembers the
// generation its last alertable sleep ended at; a sleep that finds the
// counter moved since then returns at once, so an alert given while the
// thread was busy is not lost. Each sleeper waits on a condition variable
// of its own, under one lock: alertProcess wakes them all, alertThread only
// the one it names; with nobody asleep an alert is one atomic increment.
// (There are no sleep watches as on POSIX: the reader thread's alert wakes
// the sleepers, and the reader threads read every pipe.)
#include <atomic>
#include <new>

#include "platform/win32/win32_internal.h"

namespace hlxpipe::platform {
namespace {

// A thread's entry among the sleepers: made at its first alertable sleep
// (or when it asks for its alert id), gone with the thread. It lives on the
// heap and a fiber-local slot's callback frees it at thread exit, which
// Windows runs for every thread.
//
// Not a thread_local with a destructor, and no thread_local of this library
// has one: with mingw-w64's C++ runtime such a destructor is run, for a
// thread made by std::thread, from a key destructor of the threads library
// that holds that library's lock and then lets go of a DLL reference, which
// takes the loader lock. Another thread ending at the same moment holds
// the loader lock (the system runs its thread-detach callbacks under it)
// and waits in that same callback for the threads library's lock: both
// threads wait for ever, and so does whoever joins them or loads anything.
struct Sleeper {
  CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;  // waited on under AlertState::lock
  bool targeted = false;  // guarded by AlertState::lock: an alertThread not yet seen
  uint64_t id = 0;        // guarded by AlertState::lock; 0 until asked for
  Sleeper* next = nullptr;  // guarded by AlertState::lock
};

struct AlertState {
  std::atomic<uint64_t> generation{0};
  std::atomic<int32_t> sleepers{0};  // read without the lock by alertProcess
  SRWLOCK lock = SRWLOCK_INIT;
  Sleeper* all = nullptr;  // guarded by lock
  uint64_t lastId = 0;     // guarded by lock
};

AlertState& alerts() {
  static AlertState* a = new AlertState;  // used during exit too
  return *a;
}

thread_local uint64_t tSeenGeneration = 0;
thread_local Sleeper* tSleeper = nullptr;  // trivially destroyed: the slot below frees it

void WINAPI sleeperEnded(void* value) {
  auto* sleeper = static_cast<Sleeper*>(value);
  if (sleeper == nullptr) return;
  AlertState& a = alerts();
  ::AcquireSRWLockExclusive(&a.lock);
  for (Sleeper** link = &a.all; *link != nullptr; link = &(*link)->next) {
    if (*link == sleeper) {
      *link = sleeper->next;
      break;
    }
  }
  ::ReleaseSRWLockExclusive(&a.lock);
  delete sleeper;
}

DWORD sleeperSlot() {
  static const DWORD slot = ::FlsAlloc(&sleeperEnded);
  return slot;
}

// The calling thread's sleeper, made and listed at the first call; called
// without a.lock, since the system's fiber-local calls take a lock of their
// own that is held while the slot's callback (which takes a.lock) runs.
// Null only when the system gives no slot or no memory (the sleep is then
// a plain one, alerted by nothing).
Sleeper* ownSleeper(AlertState& a) {
  if (tSleeper != nullptr) return tSleeper;
  const DWORD slot = sleeperSlot();
  if (slot == FLS_OUT_OF_INDEXES) return nullptr;
  auto* s = new (std::nothrow) Sleeper;
  if (s == nullptr) return nullptr;
  if (!::FlsSetValue(slot, s)) {
    delete s;
    return nullptr;
  }
  ::AcquireSRWLockExclusive(&a.lock);
  s->next = a.all;
  a.all = s;
  ::ReleaseSRWLockExclusive(&a.lock);
  tSleeper = s;
  return s;
}

}  // namespace

SleepWatch watchInSleeps(Handle, WatchEnded, void*) {
  setLastError(kErrorGeneric);
  return nullptr;
}

void endSleepWatch(SleepWatch) {}
bool takeWatchFired(SleepWatch) { return false; }
uint64_t threadWatchArrivals() { return 0; }

bool readFileNow(Handle, void*, uint32_t, uint32_t* got) {
  if (got != nullptr) *got = 0;
  setLastError(kErrorGeneric);
  return false;
}

void sleepMicroseconds(uint32_t us) {
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
  constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002;
#endif
  // A high-resolution timer ends the wait to the tenth of a microsecond;
  // without one a sleep lasts at least a tick of the system clock.
  HANDLE timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
  if (timer != nullptr) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(us) * 10;  // relative, in units of 100 ns
    if (::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
      (void)::WaitForSingleObject(timer, INFINITE);
      ::CloseHandle(timer);
      return;
    }
    ::CloseHandle(timer);
  }
  ::Sleep((us + 999) / 1000);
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
    Sleeper* s = ownSleeper(a);
    if (s == nullptr) {
      ::Sleep(ms);
      tSeenGeneration = a.generation.load();
      return;
    }
    ::AcquireSRWLockExclusive(&a.lock);
    // Counted before the generation is compared again: an alert from here on
    // either sees a sleeper and wakes it, or was seen by the comparison.
    a.sleepers.fetch_add(1);
    for (;;) {
      if (a.generation.load() != seen || s->targeted) break;
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) break;
      ::SleepConditionVariableSRW(&s->wake, &a.lock, static_cast<DWORD>(deadline - now), 0);
    }
    a.sleepers.fetch_sub(1);
    s->targeted = false;  // seen now: the caller looks at its condition next
    ::ReleaseSRWLockExclusive(&a.lock);
  } else if (tSleeper != nullptr) {
    ::AcquireSRWLockExclusive(&a.lock);
    tSleeper->targeted = false;
    ::ReleaseSRWLockExclusive(&a.lock);
  }
  tSeenGeneration = a.generation.load();
}

void alertProcess() {
  AlertState& a = alerts();
  a.generation.fetch_add(1);
  if (a.sleepers.load() == 0) return;
  // Under the lock, so that the wake comes after a sleeper's comparison.
  ::AcquireSRWLockExclusive(&a.lock);
  for (Sleeper* s = a.all; s != nullptr; s = s->next) ::WakeConditionVariable(&s->wake);
  ::ReleaseSRWLockExclusive(&a.lock);
}

uint64_t currentThreadAlertId() {
  AlertState& a = alerts();
  Sleeper* s = ownSleeper(a);
  ::AcquireSRWLockExclusive(&a.lock);
  // Without a sleeper a thread cannot be named; it gets the process's
  // alerts only, and alertThread(0) is ignored.
  uint64_t id = 0;
  if (s != nullptr) {
    if (s->id == 0) s->id = ++a.lastId;
    id = s->id;
  }
  ::ReleaseSRWLockExclusive(&a.lock);
  return id;
}

void alertThread(uint64_t id) {
  if (id == 0) return;
  AlertState& a = alerts();
  ::AcquireSRWLockExclusive(&a.lock);
  Sleeper* s = a.all;
  while (s != nullptr && s->id != id) s = s->next;
  if (s != nullptr) {  // null: the thread has ended
    s->targeted = true;
    ::WakeConditionVariable(&s->wake);
  }
  ::ReleaseSRWLockExclusive(&a.lock);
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
