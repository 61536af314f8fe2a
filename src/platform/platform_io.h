// Byte I/O on handles, files, anonymous pipes and the standard streams.
//
// Part of the contract between the library and the operating system that
// platform.h gathers; include platform.h rather than this file.
#pragma once

#include "platform/platform_handles.h"

namespace hlxpipe::platform {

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
//   pipe client nothing is held back (its writes go or do not, at once),
//   except where the system reports no room for it (Wine): there a
//   writeFileNow that finds the pipe full holds up to 64 more bytes back,
//   written as room comes, under the same rules as the pending write. On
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
// 2 ms (room is seen up to 2 ms late); where the system reports no room at
// all for a client end (Wine), it tries every 1 ms to write the few bytes
// that writeFileNow held back (see there); any other handle is writable
// at once.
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

}  // namespace hlxpipe::platform
