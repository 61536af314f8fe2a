// Process ids, stop requests, memory, child processes and modules.
//
// Part of the contract between the library and the operating system that
// platform.h gathers; include platform.h rather than this file.
#pragma once

#include "platform/platform_handles.h"

namespace hlxpipe::platform {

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
