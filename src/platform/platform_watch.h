// Sleep watches, reads that never wait, and readiness sets.
//
// Part of the contract between the library and the operating system that
// platform.h gathers; include platform.h rather than this file.
#pragma once

#include "platform/platform_handles.h"

namespace hlxpipe::platform {

// Sleep watches: a thread that reads a handle itself (readFileNow) instead
// of through a reader thread asks to be woken by its data, and only it is.
// From watchInSleeps on, every arrival of data (or of the end) on h ends
// one alertable sleep of the calling thread; data that came before the
// watch may or may not end one, so the caller reads once after watching.
// onThreadEnd(context) runs on the calling thread when it ends while the
// watch is in effect (the watch stays to be ended); it must not call
// endSleepWatch. Null with lastError() when the handle cannot be watched:
// a file, a blocking descriptor that the system cannot read without waiting
// (a blocking pipe, such as a standard stream, can be where the system
// reads it so on request), an instance without a client. A standard
// stream's handle is watched and read through its private copy.
// On POSIX the watch is an edge-triggered epoll set per thread. On Windows
// there is none (a wait cannot take a pipe's readiness): watchInSleeps
// fails with kErrorGeneric and data is read by reader threads alone.
using SleepWatch = void*;
using WatchEnded = void (*)(void* context);
[[nodiscard]] HLX_UTIL_API SleepWatch watchInSleeps(Handle h, WatchEnded onThreadEnd, void* context);

// Ends a watch, from any thread, once; null is ignored. When it returns no
// onThreadEnd of that watch runs any more. End a watch before closing its
// handle.
HLX_UTIL_API void endSleepWatch(SleepWatch watch);

// True once after a sleep of the watching thread saw an arrival on the
// watch's handle (then the flag is cleared): a hint that readFileNow finds
// something, so that a reader that found the handle empty need not ask the
// system again before. Only sleeps set it; false for null.
[[nodiscard]] HLX_UTIL_API bool takeWatchFired(SleepWatch watch);

// How many arrivals the calling thread's sleeps have seen on its watches so
// far (0 where there are no watches). A thread that found its handle empty
// while the count was N knows that no sleep of its own saw anything come
// since, as long as the count is still N. Cheap: no lock, no system call.
[[nodiscard]] HLX_UTIL_API uint64_t threadWatchArrivals();

// A read that never waits, for handles that watchInSleeps accepts: true
// with *got > 0 for data; false with kWaitTimeout when nothing has come;
// the end and failures as readFile reports them. It must not run while
// another thread reads the handle (the bytes would be split between them).
// Elsewhere it fails with kErrorGeneric.
[[nodiscard]] HLX_UTIL_API bool readFileNow(Handle h, void* buffer, uint32_t length, uint32_t* got);

// Readiness sets: many read handles watched as one, so that one thread
// reads them all (readFileNow) and none needs a reader thread of its own.
// A set is a handle; closeHandle ends it. watchInSleeps on the set makes
// every arrival on any member end one alertable sleep of the watching
// thread, as a watch on the member would.
// createReadySet gives invalidHandle() with kErrorGeneric where the system
// offers none for pipes.
// - On POSIX it is an epoll set (edge-triggered members).
// - On Windows there is none yet: a pipe's readiness is an overlapped read
//   of its own, so devices keep their reader threads there.
[[nodiscard]] HLX_UTIL_API Handle createReadySet();

// Enters member, a handle that watchInSleeps accepts, with a tag that
// takeReady reports for it. From then on every arrival of data or of the
// end on member makes takeReady report its tag once; data that came
// before the call is reported once as well. False with lastError() when the
// member cannot be watched (as for watchInSleeps: a listening instance, a
// file) or the set is not open.
[[nodiscard]] HLX_UTIL_API bool joinReadySet(Handle set, Handle member, uint64_t tag);

// Takes member out of the set; nothing more is reported for it. Call it
// before closing member. A member that is gone or was never entered is
// ignored.
HLX_UTIL_API void leaveReadySet(Handle set, Handle member);

// Never waits: writes the tags of the members that got something since the
// last call (each once, at most capacity of them) and returns how many;
// 0 when none did, or when the set is not open. A tag may be reported for
// a member that has nothing by the time it is read (callers read until
// readFileNow reports kWaitTimeout, and take a report as a hint).
[[nodiscard]] HLX_UTIL_API int32_t takeReady(Handle set, uint64_t* tags, int32_t capacity);

}  // namespace hlxpipe::platform
