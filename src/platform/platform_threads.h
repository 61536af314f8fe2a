// Threads, sleeps, alerts and the monotonic clock.
//
// Part of the contract between the library and the operating system that
// platform.h gathers; include platform.h rather than this file.
#pragma once

#include <mutex>

#include "platform/platform_handles.h"

namespace hlxpipe::platform {

// ---------------------------------------------------------------- threads
using ThreadMain = uint32_t (*)(void* argument);

// Starts a thread; null on failure. *threadId (may be null) receives a
// process-unique id before the thread runs.
[[nodiscard]] HLX_UTIL_API Handle createThread(ThreadMain main, void* argument, uint32_t* threadId);

// Waits for the thread to end: kErrorSuccess (0) when it has ended,
// kWaitTimeout when it still runs after timeoutMs, kErrorInvalidHandle when
// the handle is not an open thread handle.
[[nodiscard]] HLX_UTIL_API uint32_t waitForThread(Handle thread, uint32_t timeoutMs);

// Frees what the threads library keeps outside a std::mutex or
// std::recursive_mutex object, for an owner that is going: called from the
// owner's destructor, with the mutex not held and nobody waiting for it.
// With mingw-w64's posix thread model a mutex gets its state on the heap at
// its first lock and the standard library's destructor never frees it (a
// few dozen bytes for every such object that was ever locked, which a
// server that makes an object per packet loses by the megabyte); there it
// is freed here. Everywhere else nothing is kept and nothing is done.
HLX_UTIL_API void releaseMutexState(std::mutex& mutex);
HLX_UTIL_API void releaseMutexState(std::recursive_mutex& mutex);

// ---------------------------------------------------------------- time and alerts
// Sleeps for ms milliseconds. With alertable, the sleep ends early when the
// process is alerted, or when data arrives on a handle that the calling
// thread watches (watchInSleeps). An alert that comes while nobody sleeps
// is not lost: the next alertable sleep of each thread that has not yet
// seen it returns at once. Early wakeups are possible, so callers re-check
// their condition.
HLX_UTIL_API void sleepEx(uint32_t ms, bool alertable);

// Sleeps for about us microseconds, never alertable: for the short steps of
// a back-off that waits for something no handle announces (another
// process's pipe coming up). POSIX sleeps to the microsecond; Windows uses a
// high-resolution timer where the system has one and otherwise sleeps whole
// milliseconds, rounded up.
HLX_UTIL_API void sleepMicroseconds(uint32_t us);

// Wakes every alertable sleep of the process (and marks the alert as pending
// for threads that are not sleeping). Cheap enough to call for every chunk of
// data, every queued packet and every stored reply.
HLX_UTIL_API void alertProcess();

// Targeted alerts: a thread that waits for one event (a reply, say) names
// itself, and whoever brings the event wakes that thread alone instead of
// every sleeper of the process. An id is never reused, so an alert for a
// thread that has ended is ignored. It is 0 only when the system can give
// the thread no entry (memory or a thread slot ran out); alertThread(0) is
// ignored, so a caller holding 0 alerts the process instead.
// alertThread ends the current alertable sleep of that thread or, when it
// is not sleeping, its next one, as alertProcess does for every thread; it
// is cheap enough to call for every stored reply, also from the target
// thread itself.
[[nodiscard]] HLX_UTIL_API uint64_t currentThreadAlertId();
HLX_UTIL_API void alertThread(uint64_t id);

// Monotonic milliseconds, for bounded waits.
[[nodiscard]] HLX_UTIL_API uint64_t monotonicMs();

}  // namespace hlxpipe::platform
