// The whole contract between the library and the operating system.
//
// These are the primitives that a backend must implement (src/platform/posix
// today, src/platform/win32 later). Only portable types appear here: handles
// are opaque void* values and errors are the Windows error numbers that the
// library tests for, so the portable code reads the same on every backend.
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

HLX_UTIL_API Handle invalidHandle();
inline bool isUsable(Handle h) { return h != nullptr && h != invalidHandle(); }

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
  kErrorPipeBusy = 231,
  kWaitTimeout = 258,
  kErrorPipeConnected = 535,
  kErrorPipeListening = 536,
};

HLX_UTIL_API uint32_t lastError();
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
HLX_UTIL_API bool readFile(Handle h, void* buffer, uint32_t length, uint32_t* got);

// One write of `length` bytes; the whole buffer is written unless an error
// occurs (a short write is retried inside). False with lastError() on
// failure (kErrorBrokenPipe when the reader has gone; never raises SIGPIPE).
HLX_UTIL_API bool writeFile(Handle h, const void* data, uint32_t length, uint32_t* written);

// Makes written bytes visible to the reader. True on success.
HLX_UTIL_API bool flushFileBuffers(Handle h);

// Closes the handle. A thread blocked in readFile on it is woken (its read
// fails with kErrorInvalidHandle); the OS object is released once no thread
// uses it any more. Closing null, invalidHandle() or a closed handle fails
// with kErrorInvalidHandle and changes nothing. A thread handle may be
// closed while the thread runs: the thread goes on, detached.
HLX_UTIL_API bool closeHandle(Handle h);

// Opens a file by UTF-8 path, creating it when it does not exist (the
// "open always" disposition). Returns invalidHandle() on failure.
HLX_UTIL_API Handle openFile(const char* path, bool read, bool write, bool append);

// An anonymous pipe pair. Both ends are close-on-exec. False on failure,
// leaving the out-parameters untouched.
HLX_UTIL_API bool createPipe(Handle* readEnd, Handle* writeEnd);

// The handles of this process's standard input and output (descriptors 0 and
// 1 on POSIX). The same values are returned on every call; closing them
// through closeHandle closes the standard stream.
HLX_UTIL_API Handle standardInput();
HLX_UTIL_API Handle standardOutput();

// ---------------------------------------------------------------- named pipes
// Named pipes are local, one-way (server reads, client writes), and named as
// on Windows: "\\.\pipe\<level>\<level>\...\<name>". The backend maps a name
// onto an address that only the current user can reach. A name with an empty
// level, a "." or ".." level, or one too long for the backend, is refused
// with kErrorInvalidName (and a diagnostic line). Peers of another user are
// refused on every connection.
//
// createNamedPipeInbound makes one server instance of the pipe (the first
// instance creates the pipe; at most 255 instances exist at once, more fail
// with kErrorPipeBusy). An instance that no client has connected yet makes
// readFile fail with kErrorPipeListening. When the name already exists but
// its owner has died, the stale pipe is replaced.
HLX_UTIL_API Handle createNamedPipeInbound(const char* name);

// Blocks until a client connects to this instance. False with
// kErrorPipeConnected when a client had already connected (the instance is
// connected all the same), with kErrorInvalidHandle when the instance was
// closed meanwhile, or with another error.
HLX_UTIL_API bool connectNamedPipe(Handle instance);

// Drops the client of a server instance; a read pending on it returns. On a
// handle that is not a server instance it fails and changes nothing.
HLX_UTIL_API bool disconnectNamedPipe(Handle h);

// Waits up to timeoutMs for the pipe to accept a client. Fails at once with
// kErrorFileNotFound when no server of that name exists.
HLX_UTIL_API bool waitNamedPipe(const char* name, uint32_t timeoutMs);

// Opens the pipe for writing as its client. invalidHandle() on failure.
HLX_UTIL_API Handle openNamedPipeForWrite(const char* name);

// ---------------------------------------------------------------- named mutex
// A process-wide named lock that the system releases when its holder dies.
// Names look like "Global\<name>"; the same name rules as for pipes apply.
// With initialOwner, the caller takes it when nobody holds it
// (lastError() == kErrorSuccess); when another process (or another handle)
// holds it, a non-owning handle is returned with lastError() ==
// kErrorAlreadyExists. Null on failure. closeHandle releases it.
HLX_UTIL_API Handle createMutex(const char* name, bool initialOwner);

// ---------------------------------------------------------------- threads
using ThreadMain = uint32_t (*)(void* argument);

// Starts a thread; null on failure. *threadId receives a process-unique id.
HLX_UTIL_API Handle createThread(ThreadMain main, void* argument, uint32_t* threadId);

// Waits for the thread to end: kErrorSuccess (0) when it has ended,
// kWaitTimeout when it still runs after timeoutMs.
HLX_UTIL_API uint32_t waitForThread(Handle thread, uint32_t timeoutMs);

// ---------------------------------------------------------------- time and alerts
// Sleeps for ms milliseconds. With alertable, the sleep ends early when the
// process is alerted. An alert that comes while nobody sleeps is not lost:
// the next alertable sleep of each thread that has not yet seen it returns at
// once. Early wakeups are possible, so callers re-check their condition.
HLX_UTIL_API void sleepEx(uint32_t ms, bool alertable);

// Wakes every alertable sleep of the process (and marks the alert as pending
// for threads that are not sleeping). Cheap enough to call for every chunk of
// data, every queued packet and every stored reply.
HLX_UTIL_API void alertProcess();

HLX_UTIL_API uint32_t currentProcessId();

// Monotonic milliseconds, for bounded waits.
HLX_UTIL_API uint64_t monotonicMs();

// ---------------------------------------------------------------- processes
// Starts `program` with `argument` as its one argument (none when null),
// never through a shell. With redirect, the child's standard input and
// output are new pipes and the parent's ends are returned: *childStdin to
// write what the child reads, *childStdout to read what the child writes.
// Without redirect the child inherits nothing but the standard streams and
// runs in a session of its own, so it outlives its parent. No child is left
// a zombie: the backend reaps every child it started. True on success, with
// *pid set; false with lastError() when the program could not be started.
// The program is a path (a bare name is taken relative to the working
// directory: no search path is consulted); it inherits no descriptor but its
// standard streams. Failure to start it (missing, not executable) shows here,
// not later: lastError() kErrorFileNotFound, kErrorAccessDenied, ...
HLX_UTIL_API bool spawnProcess(const char* program, const char* argument, bool redirect,
                               Handle* childStdin, Handle* childStdout, uint32_t* pid);

// As spawnProcess, redirecting each stream on its own (a stream that is not
// redirected is inherited). The child runs in a session of its own only when
// neither stream is redirected. The out-parameter of a stream that is not
// redirected is left untouched.
HLX_UTIL_API bool spawnProcessStreams(const char* program, const char* argument,
                                      bool redirectStdin, bool redirectStdout,
                                      Handle* childStdin, Handle* childStdout, uint32_t* pid);

// Ends a process by force (it cannot refuse). For a child started by
// spawnProcess this is safe against reuse of its pid: once the child has
// ended it fails with kErrorInvalidHandle.
HLX_UTIL_API bool terminateProcess(uint32_t pid);

// Waits up to timeoutMs for a child started by spawnProcess to end:
// kErrorSuccess with *exitCode (128 + the signal number when a signal ended
// it) once it has, kWaitTimeout while it runs, kErrorInvalidHandle for a pid
// that is not such a child (the exit codes of the last 256 ended children
// are kept).
HLX_UTIL_API uint32_t waitForProcess(uint32_t pid, uint32_t timeoutMs, int32_t* exitCode);

}  // namespace hlxpipe::platform
