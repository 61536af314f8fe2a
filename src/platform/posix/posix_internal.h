// Internal pieces shared by the files of the POSIX backend: the handle
// table and its object base class, error mapping, and descriptor helpers.
// Nothing outside src/platform/posix includes this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <sys/un.h>

#include "platform/common/handle_object.h"
#include "platform/common/last_error.h"
#include "platform/platform.h"

namespace hlxpipe::platform::posix {

// ---------------------------------------------------------------- errors
// Maps an errno value onto the error vocabulary of platform.h.
uint32_t mapErrno(int err);
// fail (store a code as the thread's last error, return false) and
// diagnostic (a line for the hook) are the shared ones.
using common::diagnostic;
using common::fail;
// Stores the mapping of err and returns false.
HLX_UTIL_API bool failErrno(int err);

// ---------------------------------------------------------------- objects
// Everything a handle names derives from Object. The table holds one
// reference while the handle is open; every call that uses the object holds
// another for its duration, so closing a handle while another thread waits
// on it never frees what that thread uses. The descriptors of an object are
// closed by its destructor, once nobody uses them any more.
enum class WriteStyle;  // how a descriptor is written; defined below

class Object : public common::HandleObject {
 public:
  Object() = default;
  ~Object() override;

  enum class Wait { kReady, kClosed, kTimedOut, kFailed };
  // Waits until fd reports one of events, the handle is closed, or
  // timeoutMs passes (-1: no limit). kFailed leaves lastError set;
  // kClosed sets kErrorInvalidHandle.
  Wait waitFor(int fd, short events, int32_t timeoutMs = -1);

  // The descriptor that shows when read() has data (for sleep watches), or
  // -1 when the object has none.
  virtual int readableDescriptor() { return -1; }
  // A read that never waits: as read(), but false with kWaitTimeout when
  // nothing has come. The default refuses with kErrorGeneric.
  virtual bool readNow(void* buffer, uint32_t length, uint32_t* got);

 protected:
  // Wakes every waitFor in progress, and every later one.
  void closedUnderLock() override;

 private:
  int wakeDescriptor();  // under mutex_; -1 on failure
  int wakeFd_ = -1;      // guarded by mutex_; made by the first waitFor
};

// The table of src/platform/common with this backend's objects.
inline Handle registerObject(Object* o) { return common::registerObject(o); }
inline Object* acquire(Handle h) { return static_cast<Object*>(common::acquire(h)); }
inline void release(Object* o) { common::release(o); }
template <class T = Object>
using Ref = common::Ref<T>;

// A handle for a byte descriptor (file, pipe end, socket, standard stream).
// The object owns fd and closes it when it goes.
Handle registerDescriptor(int fd, bool canRead, bool canWrite);

// ---------------------------------------------------------------- descriptors
// Moves fd to a number above 2 (close-on-exec kept), so that a descriptor
// of the library can never be mistaken for a standard stream of a child.
int moveAboveStandard(int fd);
void closeDescriptor(int fd);
bool setNonBlocking(int fd);

// How a descriptor is written: a file cannot raise SIGPIPE, a socket is
// written with MSG_NOSIGNAL, anything else (a pipe) under a SIGPIPE guard.
enum class WriteStyle { kFile, kSocket, kPipe };

// Whole-buffer write that never raises SIGPIPE. Waits through `owner` while
// a non-blocking descriptor is full, so closing the handle ends the wait.
bool writeAll(Object& owner, int fd, WriteStyle style, const void* data, uint32_t length,
              uint32_t* written);

// writeNow and waitWritable over a descriptor: writes from the front of data
// what fd takes now (nonBlocking: O_NONBLOCK is set on it; a blocking pipe
// is asked for room first and never switched), and waits through `owner` for
// room, so closing the handle ends the wait.
bool writeNowTo(int fd, WriteStyle style, bool nonBlocking, const void* data, uint32_t length,
                uint32_t* written);
bool waitWritableOn(Object& owner, int fd, WriteStyle style, uint32_t timeoutMs);

// ---------------------------------------------------------------- sleep watches
// What ended one wait of an alertable sleep.
// kInterrupted: a signal came (wait again); kFailed: the wait cannot work
// (errno set; the sleep ends instead of spinning).
enum class Arrival { kNone, kAlert, kData, kInterrupted, kFailed };
// One wait of the calling thread's alertable sleep, in one system call: up
// to ms (-1: no limit) for alertFd (the thread's own, an eventfd) to become
// readable or for data on a descriptor the thread watches (its watches are
// then marked fired). kAlert wins when both came.
Arrival waitForArrival(int alertFd, int ms);
// One read of fd that never waits (EAGAIN: false with kWaitTimeout).
bool readDescriptorNow(int fd, bool socket, void* buffer, uint32_t length, uint32_t* got);
// Whether the system reads a blocking pipe without waiting when asked to
// (preadv2 with RWF_NOWAIT); found out once per process.
bool pipesReadWithoutWaiting();
// One read of a blocking pipe that never waits, where the above holds; as
// readDescriptorNow otherwise. The descriptor's mode stays as it is.
bool readPipeNow(int fd, void* buffer, uint32_t length, uint32_t* got);

// ---------------------------------------------------------------- names
// Every named object lives below one directory per user, /tmp/hlxpipe-<uid>,
// which only that user can reach. The levels of a name become path levels;
// a name that the shared rules of common/names.h refuse (an empty, "." or
// ".." level, a byte outside [A-Za-z0-9._+@=,-]) or a path too long for a
// socket address is refused with kErrorInvalidName and a diagnostic line.

// The per-user directory, <base> below.
HLX_UTIL_API std::string baseDirectory();

// \\.\pipe\a\b -> <base>/pipe/a/b (a socket path).
HLX_UTIL_API bool pipePath(const char* name, std::string* path);
// Global\a -> <base>/mutex/Global/a.lock.
bool mutexPath(const char* name, std::string* path);
// Creates the missing directories above path (mode 0700), checking that
// each is a directory of ours and not a link.
bool makeParents(const std::string& path);
// Removes the directories above path that are empty, up to the pipe or
// mutex root. Another process may race with it; makers retry.
void removeEmptyParents(const std::string& path);

// Lock files. A lock is an open-file-description record lock, so the
// kernel drops it when its holder dies, two handles of one process conflict
// too, and it can be tested without being taken (a probe must never make a
// taker that comes at the same moment fail). Mutexes and pipes share them.
// Opens (creating) and locks path; the descriptor, or -1 with lastError
// set (*heldElsewhere true when another holder has it).
int lockFile(const std::string& path, bool* heldElsewhere);
// True when a lock is held on the file that path names (by anybody but
// this call); a missing file is not held. Creates nothing, takes nothing.
bool recordLockHeld(const std::string& path);
// Removes the lock file while still holding it, then releases it.
void unlockFile(const std::string& path, int fd);

// The address of the Unix socket at path (whose length pipePath checked).
sockaddr_un socketAddress(const std::string& path);
// The user and process of the peer of a connected Unix socket, as the
// kernel recorded them when the connection was made.
bool peerCredentials(int fd, uint32_t* uid, uint32_t* pid);
// False (with a diagnostic) when the peer of fd runs as another user; *pid
// receives the peer's process id.
bool peerIsOurs(int fd, const std::string& name, const char* role, uint32_t* pid);

// Removes the sockets and lock files next to path (a pipe's socket path)
// whose owners have gone: only a lock that can be taken, on a file older
// than a grace of 2 s, is stale. Looks closely at no more than maxPipes
// pipes; returns how many it removed.
int32_t removeStaleSiblings(const std::string& path, int32_t maxPipes);

// Removes whatever stale file is at a pipe's socket path before a socket is
// bound there. False with kErrorBadPipe (and a diagnostic naming the path)
// when something stays that is not a pipe, a directory.
bool clearPipePath(const std::string& path, const std::string& name);
// True when something that can never be a pipe (a directory) stands at path.
bool obstacleAt(const std::string& path);
// The diagnostic for such an obstacle; false with kErrorBadPipe.
bool notAPipe(const std::string& path, const std::string& name);

// Connects to the socket at path as a one-way client (name for log lines);
// the server must run as our user unless checkServer is false (tests only).
HLX_UTIL_API Handle connectToSocket(const std::string& path, const std::string& name, bool checkServer = true);

}  // namespace hlxpipe::platform::posix
