// The whole contract between the library and the operating system.
//
// These are the primitives that a backend must implement (src/platform/posix
// and src/platform/win32). Only portable types appear here: handles are
// opaque void* values and errors are the Windows error numbers that the
// library tests for, so the portable code reads the same on every backend.
//
// A promise stated plainly holds on every system. Where the systems differ
// in a way a caller can see, the comment says what each one does ("On
// POSIX", "On Windows"); portable code relies only on what both give, and
// nothing here pretends one system is the other.
#pragma once

#include <cstdint>

#include "hlxpipe/foundation/HLXExport.h"

namespace hlxpipe::platform {

// ---------------------------------------------------------------- handles
// A handle is an opaque value. Null means "closed" or "none"; all bits set
// (invalidHandle()) means "invalid", as a failed open returns it. Every other
// value names an open object of this process. A handle value is never reused
// while a thread may still use the object it named, and its low 32 bits are
// unique among the open handles (conduits key tables by them).
using Handle = void*;

[[nodiscard]] HLX_UTIL_API Handle invalidHandle();
[[nodiscard]] inline bool isUsable(Handle h) { return h != nullptr && h != invalidHandle(); }

// ---------------------------------------------------------------- errors
// The error vocabulary. Every call below that fails stores one of these for
// the calling thread; lastError() reads it. POSIX outcomes are mapped onto
// these where the meaning is the same; anything else maps to kErrorGeneric.
enum ErrorCode : uint32_t {
  kErrorSuccess = 0,
  kErrorFileNotFound = 2,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorGeneric = 31,
  kErrorBrokenPipe = 109,
  kErrorInvalidName = 123,
  kErrorAlreadyExists = 183,
  kErrorBadPipe = 230,  // a pipe's name is taken by something that is not a pipe
  kErrorPipeBusy = 231,
  kWaitTimeout = 258,
  kErrorPipeConnected = 535,
  kErrorPipeListening = 536,
};

[[nodiscard]] HLX_UTIL_API uint32_t lastError();
HLX_UTIL_API void setLastError(uint32_t code);

// Diagnostics that only the backend can see (a refused peer, an unusable
// pipe directory) go to this hook; the base layer connects it to its error
// log. With no hook installed they are dropped.
using DiagnosticHook = void (*)(const char* text);
HLX_UTIL_API void setDiagnosticHook(DiagnosticHook hook);

// ---------------------------------------------------------------- byte I/O
// Blocking read of at most `length` bytes. Returns true with *got > 0 for
// data, true with *got == 0 at end of data (a file, or a pipe whose writer
// has gone away where the backend reports it so). Returns false with
// lastError(): kErrorBrokenPipe when the other end has closed,
// kErrorInvalidHandle when the handle is not open or was closed while the
// read waited, kErrorPipeListening on a named-pipe instance that no client
// has connected yet (it returns at once in that case).
// closeHandle() or disconnectNamedPipe() from another thread makes a blocked
// readFile return promptly (well under 100 ms); no thread is ever killed.
// A length of 0 returns true with *got == 0 at once; got may be null.
// A pipe reports the end of data as kErrorBrokenPipe on both systems (and a
// Unix socket on POSIX), a file (or terminal) as true with *got == 0.
// On POSIX a standard stream inherited as a blocking descriptor that another
// process also reads may block past a close. On Windows a read that the
// backend cannot make overlapped (a standard stream, a file) is a
// synchronous read that the close cancels (CancelSynchronousIo).
[[nodiscard]] HLX_UTIL_API bool readFile(Handle h, void* buffer, uint32_t length, uint32_t* got);

// One write of `length` bytes; the whole buffer is written unless an error
// occurs (a short write is retried inside, *written counts what went).
// False with lastError() on failure (kErrorBrokenPipe when the reader has
// gone; SIGPIPE is never raised and the program's signal handling is never
// changed; kErrorAccessDenied on a handle that is not open for writing).
// A write waiting for room in a full pipe ends when the handle is closed.
[[nodiscard]] HLX_UTIL_API bool writeFile(Handle h, const void* data, uint32_t length, uint32_t* written);

// A write that never waits for the reader: writes what the handle takes at
// once, from the front of the buffer, and returns true with *written the
// bytes that went (0 when a pipe or socket is full; written may be null).
// False with lastError() only when the handle fails, as for writeFile
// (kErrorBrokenPipe when the reader has gone; SIGPIPE is never raised).
// A file or terminal takes everything, as writeFile does.
// What "went" means differs:
// - On POSIX the bytes are in the kernel's pipe or socket buffer; closing
//   the handle right after loses none of them.
// - On Windows, on a pipe end that this backend made (createPipe, the
//   parent's ends from spawnProcess), up to 16 KiB of the bytes counted as
//   written may still be one pending overlapped write, because Win32 cannot
//   tell a full pipe from one with room any other way. Closing the handle
//   while that write is pending cancels it, and those bytes (at most
//   16 KiB) never reach the reader. waitForWritable returning true, or a
//   writeFile that returned, means nothing is pending any more. On a named
//   pipe client nothing is held back (its writes go or do not, at once). On
//   a handle another process gave us (an inherited standard stream) the
//   backend must not change the pipe's mode, so writeFileNow writes it
//   whole, waiting as writeFile does (a close ends the wait).
[[nodiscard]] HLX_UTIL_API bool writeFileNow(Handle h, const void* data, uint32_t length, uint32_t* written);

// Waits up to timeoutMs until writeFileNow on h can take at least one byte,
// or would fail (the reader has gone). True then; false with kWaitTimeout
// when the time ran out, kErrorInvalidHandle when h is not open for
// writing or was closed meanwhile (closeHandle ends the wait at once).
// On POSIX it is a poll() for room. On Windows it waits for the pending
// write (see writeFileNow) on pipe ends this backend made; a named pipe
// client has no event for room, so it looks at the reader's buffer every
// 2 ms (room is seen up to 2 ms late); any other handle is writable at once.
[[nodiscard]] HLX_UTIL_API bool waitForWritable(Handle h, uint32_t timeoutMs);

// True while bytes that writeFileNow counted as written are still held in
// a pending write, which a closeHandle now would cancel (on Windows, pipe
// ends this backend made; see writeFileNow). waitForWritable returning true
// means that none is held any more. Always false on POSIX, where nothing is
// held back, and for a closed or unknown handle.
[[nodiscard]] HLX_UTIL_API bool writeMayBePending(Handle h);

// Makes written bytes visible to the reader. True on success. Nothing is
// buffered inside the process, so this only checks the handle (it does not
// force a file to disk).
[[nodiscard]] HLX_UTIL_API bool flushFileBuffers(Handle h);

// Closes the handle. A thread blocked in readFile on it is woken (its read
// fails with kErrorInvalidHandle); the OS object is released once no thread
// uses it any more. Closing null, invalidHandle() or a closed handle fails
// with kErrorInvalidHandle and changes nothing. A thread handle may be
// closed while the thread runs: the thread goes on, detached.
[[nodiscard]] HLX_UTIL_API bool closeHandle(Handle h);

// Opens a file by UTF-8 path, creating it when it does not exist (the
// "open always" disposition; never truncated; created with the default
// permissions of the user). append makes every write go to the end and
// implies writing. Returns invalidHandle() on failure.
[[nodiscard]] HLX_UTIL_API Handle openFile(const char* path, bool read, bool write, bool append);

// An anonymous pipe pair. Both ends are close-on-exec. False on failure,
// leaving the out-parameters untouched.
[[nodiscard]] HLX_UTIL_API bool createPipe(Handle* readEnd, Handle* writeEnd);

// The handles of this process's standard input and output. The same values
// are returned on every call; closing them through closeHandle closes the
// standard stream (what it reached sees it go) and leaves the stream on the
// null device, so nothing later written to it reaches a stranger. A stream
// that is not open when the library is loaded, or at the first call, gives
// invalidHandle().
// - On POSIX they are descriptors 0 and 1. After a close the descriptor
//   number stays taken, on /dev/null, so it is never handed to another
//   object (a socket that got number 1 would receive what printf writes).
// - On Windows they wrap a duplicate of the process's standard handles
//   (STD_INPUT_HANDLE, STD_OUTPUT_HANDLE). A close points both the C
//   runtime's stream (0 or 1, kept in binary mode) and the process's
//   standard handle at NUL; the old system handle is closed for good. The
//   system may give its value to a later object, but no place in the
//   process still holds it. A child started detached by spawnProcess has no
//   standard handles, so both give invalidHandle() there.
[[nodiscard]] HLX_UTIL_API Handle standardInput();
[[nodiscard]] HLX_UTIL_API Handle standardOutput();

// Gives up the standard input and output (and, with alsoError, the standard
// error) the way a daemon does: each is pointed at the null device, so what
// they reached (a starter's terminal or pipe) is let go. On POSIX their
// numbers stay taken and are never handed out for a socket or a pipe; on
// Windows the C runtime's streams and the process's standard handles are
// pointed at NUL, as closeHandle does for one stream.
// Handles already made on them then read the end of data and discard what
// is written. False with lastError() when the null device cannot be opened.
[[nodiscard]] HLX_UTIL_API bool detachStandardStreams(bool alsoError);

// ---------------------------------------------------------------- named pipes
// Named pipes are local, one-way (server reads, client writes), and named as
// on Windows: "\\.\pipe\<level>\<level>\...\<name>". The backend maps a name
// onto an address that only the current user can reach. A name with an empty
// level, a "." or ".." level, or one too long for the backend, is refused
// with kErrorInvalidName (and a diagnostic line). Peers of another user are
// refused on every connection.
//
// On POSIX the names map to Unix sockets below /tmp/hlxpipe-<uid>/ (a
// directory of mode 0700 that the backend refuses to use, with a diagnostic,
// when it is not a directory of ours with exactly that mode); each level of
// the name becomes a path level, and a level may only hold the bytes
// A-Z a-z 0-9 . _ + @ = , - ("\" and "/" both separate levels).
//
// On Windows the names are the pipes' own; every separator becomes "\" and
// a name may hold 256 characters. Pipes are made inbound, byte mode, with
// 4096-byte buffers, no remote clients and a DACL that allows the current
// user only; the first instance of a name is made with
// FILE_FLAG_FIRST_PIPE_INSTANCE. Clients and servers check each other's
// user through the peer's process token, and a client lets the server
// identify it but not act as it.
//
// createNamedPipeInbound makes one server instance of the pipe (the first
// instance creates the pipe). At most 255 instances of a name have a client
// at once, and at most 255 have none: another fails with kErrorPipeBusy. A
// client that comes while 255 instances have one is refused at once, with
// a diagnostic line (where the system refuses it itself, as Windows does
// when no instance listens, nothing sees it). An instance that no client
// has connected yet makes
// readFile fail with kErrorPipeListening, unless a client is waiting that no
// connectNamedPipe of the same pipe is waiting for: then the read takes that
// client and goes on as on a connected instance. When the name already
// exists but its owner has died, the stale pipe is replaced. The instances
// of one name belong to one process: while another live process serves the
// name, instances made here reach no client (they take the name over once
// that process lets it go); the name is never taken from a live owner.
[[nodiscard]] HLX_UTIL_API Handle createNamedPipeInbound(const char* name);

// How many instances a server that serves many clients keeps waiting for
// them, so that clients that come together all find one at once: Windows
// refuses a client at once (kErrorPipeBusy) when no instance of the name
// listens; on POSIX a client waits in the listening socket's queue, so one
// instance is enough.
#if defined(_WIN32)
inline constexpr int32_t kListeningPipeInstances = 255;
#else
inline constexpr int32_t kListeningPipeInstances = 1;
#endif

// Blocks until a client connects to this instance, or to another instance
// of the name that no connectNamedPipe waits on (this one takes that
// client, so one call serves instances kept listening). False with
// kErrorPipeConnected when a client had already connected (the instance is
// connected all the same): the instance had its client, or one was waiting
// when the call came. False with kErrorInvalidHandle when the instance was
// closed meanwhile (closeHandle wakes the wait), or with another error.
// Clients of another user are dropped (with a diagnostic) and the wait goes
// on. After disconnectNamedPipe it connects the instance to a new client.
[[nodiscard]] HLX_UTIL_API bool connectNamedPipe(Handle instance);

// Drops the client of a server instance; a read pending on it returns
// kErrorBrokenPipe, and so do later reads until connectNamedPipe connects a
// new client. On an instance without a client it succeeds and changes
// nothing (a waiting connectNamedPipe goes on waiting). On a handle that is
// not a server instance it fails with kErrorInvalidHandle and changes nothing.
[[nodiscard]] HLX_UTIL_API bool disconnectNamedPipe(Handle h);

// Waits up to timeoutMs for the pipe to accept a client. Fails at once with
// kErrorFileNotFound when no server of that name exists (or only a stale
// one); kWaitTimeout when the time ran out. It never connects, so the server
// sees no connection from it.
[[nodiscard]] HLX_UTIL_API bool waitNamedPipe(const char* name, uint32_t timeoutMs);

// Opens the pipe for writing as its client. invalidHandle() on failure:
// kErrorFileNotFound when no server listens, kErrorPipeBusy when it accepts
// no more clients, kErrorAccessDenied when the server runs as another user.
// Reading the handle fails with kErrorAccessDenied.
[[nodiscard]] HLX_UTIL_API Handle openNamedPipeForWrite(const char* name);

// The process id of the peer of a connected named-pipe handle, as the
// system knows it (never as the peer claims it): for a server instance, its
// client; for a handle from openNamedPipeForWrite, the process that serves
// the pipe (the one that made its instances). False with
// kErrorInvalidHandle for any other handle, and with kErrorPipeListening for
// an instance that has no client yet. Never waits.
[[nodiscard]] HLX_UTIL_API bool pipePeerProcessId(Handle h, uint32_t* pid);

// True when nothing written to h can reach a reader any more: the serving
// side of a handle from openNamedPipeForWrite has closed its instance or
// died (or h is not open). False while the reader is there, and for handles
// that cannot tell. Never waits.
[[nodiscard]] HLX_UTIL_API bool pipePeerClosed(Handle h);

// Waits up to timeoutMs until another instance of the pipe can be made
// (fewer than 255 have a client, and fewer than 255 have none). Meanwhile a client that connects finds no free
// instance and is refused at once: on POSIX its connection is closed, so
// its writes fail and pipePeerClosed reports true; on Windows its open
// fails with kErrorPipeBusy. True when an instance can be made
// now; false with kWaitTimeout otherwise.
[[nodiscard]] HLX_UTIL_API bool waitForPipeInstance(const char* name, uint32_t timeoutMs);

// Removes what processes that have gone left next to the pipe `name` (the
// other pipes in its directory whose owner no longer holds their lock, left
// alone for 2 s after they were made), looking closely at no more than
// maxPipes of them, so that a full directory takes a few calls. Returns how
// many it removed. On Windows pipes end with their process: nothing to do.
HLX_UTIL_API int32_t removeStalePipes(const char* name, int32_t maxPipes);

// ---------------------------------------------------------------- named mutex
// A process-wide named lock that the system releases when its holder dies.
// Names look like "Global\<name>"; the same name rules as for pipes apply.
// With initialOwner, the caller takes it when nobody holds it
// (lastError() == kErrorSuccess); when another process (or another handle)
// holds it, a non-owning handle is returned with lastError() ==
// kErrorAlreadyExists. Null on failure. closeHandle releases it. Without
// initialOwner nothing is taken, and lastError() is kErrorAlreadyExists
// exactly when somebody holds it (POSIX cannot see handles that hold
// nothing). On POSIX it is a lock file below /tmp/hlxpipe-<uid>/mutex/.
// On Windows it is a kernel mutex with a DACL that allows the current user
// only; levels past "Global\" or "Local\" are joined with "/". Each owning
// handle holds it on a thread of its own, so closing the handle from any
// thread releases it and a second handle of this process never takes it
// again; the probe reads its state without taking it, and a mutex whose
// holder died without releasing it counts as free. Where "Global\" is
// refused (a session without the privilege) the name falls back to
// "Local\" with a diagnostic.
[[nodiscard]] HLX_UTIL_API Handle createMutex(const char* name, bool initialOwner);

// Calls visit once for every named mutex that is held now and whose name
// (as given to createMutex, levels past "Global\" or "Local\" joined with
// "/") starts with namePrefix, with the holder's process id (0 when the
// system cannot tell). Only reads state: nothing is taken, created or
// removed, so a holder never notices. Mutexes of other users are not seen.
using MutexVisitor = void (*)(void* context, const char* name, uint32_t holderPid);
HLX_UTIL_API void listHeldMutexes(const char* namePrefix, MutexVisitor visit, void* context);

// ---------------------------------------------------------------- threads
using ThreadMain = uint32_t (*)(void* argument);

// Starts a thread; null on failure. *threadId (may be null) receives a
// process-unique id before the thread runs.
[[nodiscard]] HLX_UTIL_API Handle createThread(ThreadMain main, void* argument, uint32_t* threadId);

// Waits for the thread to end: kErrorSuccess (0) when it has ended,
// kWaitTimeout when it still runs after timeoutMs, kErrorInvalidHandle when
// the handle is not an open thread handle.
[[nodiscard]] HLX_UTIL_API uint32_t waitForThread(Handle thread, uint32_t timeoutMs);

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

[[nodiscard]] HLX_UTIL_API uint32_t currentProcessId();

// Lets every process bring its window to the front (Windows keeps that
// right from processes that are not in the foreground; a partner that a
// client waits for may need it to show itself). Nothing to do on POSIX.
HLX_UTIL_API void allowAnyForegroundWindow();

// Makes the requests to stop that a user or the system sends (SIGTERM and
// SIGINT on POSIX; Ctrl+C, Ctrl+Break and the console's close, logoff and
// shutdown events on Windows) end nothing by force: from this call on they only mark
// the request, which stopRequested() reports, and alert the process, so a
// loop asleep in an alertable sleep wakes and can end normally. True once
// installed (calling it again is harmless).
// On Windows the system itself still ends the process once the handler of
// a close, log-off or shut-down event returns (it allows about 5 s); the
// handler holds it for up to 4 s so that the loop can end first. A process
// without a console gets none of these events.
[[nodiscard]] HLX_UTIL_API bool catchStopRequests();
[[nodiscard]] HLX_UTIL_API bool stopRequested();

// Monotonic milliseconds, for bounded waits.
[[nodiscard]] HLX_UTIL_API uint64_t monotonicMs();

// ---------------------------------------------------------------- memory
// A stream of large buffers (long packet lines and their values, megabytes
// each, allocated and freed for every line) costs more in fresh pages than
// in copies when the heap hands each freed buffer back to the system and
// the next one is faulted in page by page.
// With retain true, the process's heap keeps what is freed from then on:
// large blocks come from the heap (not from mappings of their own) and its
// free top is not given back, so the next buffers reuse pages already
// mapped. With retain false the heap goes back to its default thresholds
// and every free page it holds goes back to the system at once. The memory
// kept never passes what the process had in use at its peak. Process-wide;
// any thread may call it, and calling it twice with the same value is
// harmless.
// On POSIX with glibc this sets the heap's mmap and trim thresholds (glibc
// stops adjusting them itself from the first call on) and trims; on
// Windows, and with other C libraries, it does nothing.
HLX_UTIL_API void retainFreedMemory(bool retain);
// Gives the free pages that the heap holds back to the system now, whatever
// retainFreedMemory set (its setting stays): after a large buffer was freed
// that no later line will reuse. On glibc a trim of every arena; on Windows
// a compaction of the process heap; elsewhere nothing.
HLX_UTIL_API void releaseFreedMemory();

// ---------------------------------------------------------------- processes
// Starts `program` with `argument` as its one argument (none when null),
// never through a shell. With redirect, the child's standard input and
// output are new pipes and the parent's ends are returned: *childStdin to
// write what the child reads, *childStdout to read what the child writes.
// Without redirect the child is detached: it outlives its parent and
// nothing of the parent's terminal or console reaches it. What "detached"
// is differs, and callers rely on nothing beyond that:
// - On POSIX it leads a session of its own (setsid: no controlling
//   terminal, so the terminal's hangup and Ctrl+C do not reach it) and it
//   inherits the parent's standard streams.
// - On Windows it is started with DETACHED_PROCESS and in a process group
//   of its own: it has no console (so no window, and no console events of
//   the parent's console) and no standard handles at all (none of the
//   parent's are inherited; standardInput() gives invalidHandle() there).
// A child that redirects a stream stays in the parent's session (POSIX) or
// console (Windows; detached as well when the parent has no console).
// No child is left a zombie: the backend reaps every child it started
// (on POSIX waiting for that pid only, SIGCHLD left alone; on Windows its
// process handle is kept until it has been seen to end, then closed).
// True on success, with *pid set; false with lastError() when the program
// could not be started. On POSIX the child starts with no signal blocked.
// The program is a path (a bare name is taken relative to the working
// directory: no search path is consulted; on Windows ".exe" is added when
// only that name exists, and a name holding '"' fails with
// kErrorInvalidName). The child inherits no handle but its standard streams
// (POSIX: descriptors above 2 are closed; Windows: the inherited handles
// are listed through PROC_THREAD_ATTRIBUTE_HANDLE_LIST). Failure to start
// it (missing, not executable) shows here, not later: lastError()
// kErrorFileNotFound, kErrorAccessDenied, ...
// On POSIX the argument is the child's argv[1] as given. On Windows a child
// gets one command line, not an argument vector: the argument is quoted by
// the rules of the Microsoft C runtime (and CommandLineToArgvW), so a child
// that parses its command line by them gets it back unchanged; an argument
// that is not valid UTF-8 fails with kErrorInvalidName.
[[nodiscard]] HLX_UTIL_API bool spawnProcess(const char* program, const char* argument, bool redirect,
                               Handle* childStdin, Handle* childStdout, uint32_t* pid);

// As spawnProcess, redirecting each stream on its own (a stream that is not
// redirected is inherited, as the standard error always is). The child is
// detached only when neither stream is redirected. The out-parameter of a
// stream that is not redirected is left untouched.
[[nodiscard]] HLX_UTIL_API bool spawnProcessStreams(const char* program, const char* argument,
                                      bool redirectStdin, bool redirectStdout,
                                      Handle* childStdin, Handle* childStdout, uint32_t* pid);

// The exit code that waitForProcess reports for a process that
// terminateProcess ended, the same number on both systems: on POSIX it is
// 128 + SIGKILL (9), as a shell reports a process the signal ended; on
// Windows there is no signal, so terminateProcess hands this number to
// TerminateProcess as the exit code. A child that exits with 137 itself
// reads the same on both systems: the code tells what ended it only as
// far as the child does not use 137.
inline constexpr int32_t kTerminatedExitCode = 137;

// Ends a process by force (it cannot refuse); its exit code is
// kTerminatedExitCode. For a child started by spawnProcess this is safe
// against reuse of its pid: once the child has ended it fails with
// kErrorInvalidHandle.
[[nodiscard]] HLX_UTIL_API bool terminateProcess(uint32_t pid);

// Waits up to timeoutMs for a child started by spawnProcess to end:
// kErrorSuccess with *exitCode once it has, kWaitTimeout while it runs,
// kErrorInvalidHandle for a pid that is not such a child (the exit codes of
// the last 256 ended children are kept). The exit code is what the child
// gave when it exited, kTerminatedExitCode after terminateProcess, and -1
// when the system could not tell. Other ends differ:
// - On POSIX a child that another signal ended reports 128 + the signal
//   number (SIGSEGV: 139, SIGTERM from elsewhere: 143); exit codes are
//   0..255.
// - On Windows the exit code is the process's 32-bit code as int32_t: a
//   crash reports its exception code (0xC0000005 reads as a negative
//   number), and a process that something else ended (TerminateProcess,
//   taskkill) reports the code that it chose.
[[nodiscard]] HLX_UTIL_API uint32_t waitForProcess(uint32_t pid, uint32_t timeoutMs, int32_t* exitCode);

// ---------------------------------------------------------------- modules
// The file of the loaded module (shared library or program) that holds
// address, as a UTF-8 path: its length in bytes, written with a zero byte
// into buffer when it fits capacity (a caller whose buffer was too small
// asks again with length + 1); 0 when it cannot be told.
[[nodiscard]] HLX_UTIL_API uint32_t modulePathOf(const void* address, char* buffer,
                                                 uint32_t capacity);

}  // namespace hlxpipe::platform
