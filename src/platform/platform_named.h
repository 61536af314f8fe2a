// Named pipes and named mutexes.
//
// Part of the contract between the library and the operating system that
// platform.h gathers; include platform.h rather than this file.
#pragma once

#include "platform/platform_handles.h"

namespace hlxpipe::platform {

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
// 4 MiB buffers (the system holds what is written and not yet read, up
// to that much per instance),
// no remote clients and a DACL that allows the current user only; the
// first instance of a name is made with FILE_FLAG_FIRST_PIPE_INSTANCE.
// While a client streams, a server instance reads up to 1 MiB at a time
// and serves later reads from it. Clients and servers check each other's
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

}  // namespace hlxpipe::platform
