// Byte descriptors of the POSIX backend: files opened by path, anonymous
// pipes, and the SIGPIPE-free write they all share (the system's own
// no-signal write where it has one, a signal mask guard elsewhere).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <ctime>
#include <string>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {
namespace posix {
namespace {

// Blocks SIGPIPE in the calling thread for the lifetime of the guard. A
// SIGPIPE that the guarded write raised is consumed before the old mask
// comes back, unless one was already pending before (that one belongs to
// someone else and stays). The program's signal disposition is never
// touched.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &oldMask_);
    // Only a thread that had SIGPIPE blocked already can have one pending.
    blockedBefore_ = sigismember(&oldMask_, SIGPIPE) == 1;
    if (blockedBefore_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    }
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (raised_ && !pendingBefore_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    // A mask that had SIGPIPE blocked already was not changed.
    if (!blockedBefore_) pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  void noteBrokenPipe() { raised_ = true; }
  // Whether a SIGPIPE waits for this thread that was not waiting before.
  [[nodiscard]] bool newlyPending() const {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1 && !pendingBefore_;
  }

 private:
  sigset_t pipeSet_;
  sigset_t oldMask_;
  bool blockedBefore_ = false;
  bool pendingBefore_ = false;
  bool raised_ = false;
};

// The per-write request that a pipe with no reader fail the write without
// raising SIGPIPE (Linux 6.18 and later); older headers lack its name.
#ifndef RWF_NOSIGNAL
#define RWF_NOSIGNAL 0x00000100
#endif

// Whether the system honours RWF_NOSIGNAL on pipes, tried once on a pipe
// whose reader has gone. The try runs under the guard, so a system that
// took the flag but raised the signal anyway cannot harm the process; it
// counts as working only if the write failed with EPIPE and no SIGPIPE
// came. A system that does not know the flag refuses it (EOPNOTSUPP).
bool pipesWriteWithoutSignal() {
  static const bool works = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ::close(fds[0]);
    bool ok = false;
    {
      SigpipeGuard guard;
      char byte = 'x';
      iovec part{&byte, 1};
      const bool broken = ::pwritev2(fds[1], &part, 1, -1, RWF_NOSIGNAL) < 0 && errno == EPIPE;
      const bool raised = guard.newlyPending();
      if (raised) guard.noteBrokenPipe();
      ok = broken && !raised;
    }
    ::close(fds[1]);
    return ok;
  }();
  return works;
}

// One write to a pipe that never raises SIGPIPE, with the flags given
// (RWF_NOWAIT or none). Where the system suppresses the signal itself that
// is one system call; else (or on a descriptor that refuses the flags) the
// write runs under the guard, which costs two more for the mask.
ssize_t writePipeQuietly(int fd, const char* bytes, size_t length, int flags, int* err) {
  iovec part{const_cast<char*>(bytes), length};
  if (pipesWriteWithoutSignal()) {
    const ssize_t n = ::pwritev2(fd, &part, 1, -1, flags | RWF_NOSIGNAL);
    *err = errno;
    if (n >= 0 || *err != EOPNOTSUPP) return n;
  }
  SigpipeGuard guard;
  const ssize_t n = flags == 0 ? ::write(fd, bytes, length) : ::pwritev2(fd, &part, 1, -1, flags);
  *err = errno;
  if (n < 0 && *err == EPIPE) guard.noteBrokenPipe();
  return n;
}

// A descriptor with its kind, fixed when the handle is made.
class Descriptor : public Object {
 public:
  Descriptor(int fd, bool canRead, bool canWrite) : fd_(fd), canRead_(canRead), canWrite_(canWrite) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      regular_ = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode);
      socket_ = S_ISSOCK(st.st_mode);
      charDevice_ = S_ISCHR(st.st_mode);
      fifo_ = S_ISFIFO(st.st_mode);
      endIsBroken_ = fifo_ || socket_;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    nonBlocking_ = flags >= 0 && (flags & O_NONBLOCK) != 0;
  }
  ~Descriptor() override { closeDescriptor(fd_); }

  bool read(void* buffer, uint32_t length, uint32_t* got) override;
  // Only a descriptor that can be read without waiting (a socket, or one
  // that this backend made non-blocking) offers the read that never waits.
  int readableDescriptor() override { return directReads() ? fd_ : -1; }
  bool readNow(void* buffer, uint32_t length, uint32_t* got) override {
    if (!directReads()) return fail(kErrorGeneric);
    const bool ok = fifo_ && !nonBlocking_ ? readPipeNow(fd_, buffer, length, got)
                                           : readDescriptorNow(fd_, socket_, buffer, length, got);
    if (!ok) return false;
    return *got > 0 || finishRead(0, got);
  }
  bool write(const void* data, uint32_t length, uint32_t* written) override {
    if (!canWrite_) return fail(kErrorAccessDenied);
    return writeAll(*this, fd_, style(), data, length, written);
  }
  bool writeNow(const void* data, uint32_t length, uint32_t* written) override {
    if (!canWrite_) return fail(kErrorAccessDenied);
    return writeNowTo(fd_, style(), nonBlocking_, data, length, written);
  }
  bool waitWritable(uint32_t timeoutMs) override {
    if (!canWrite_) return fail(kErrorInvalidHandle);
    return waitWritableOn(*this, fd_, style(), timeoutMs);
  }

 private:
  bool finishRead(ssize_t n, uint32_t* got);
  [[nodiscard]] WriteStyle style() const {
    if (socket_) return WriteStyle::kSocket;
    return regular_ || charDevice_ ? WriteStyle::kFile : WriteStyle::kPipe;
  }
  // A blocking pipe (a standard stream, never switched) qualifies where the
  // system reads a pipe without waiting on request.
  [[nodiscard]] bool directReads() const {
    return canRead_ && !regular_ && (socket_ || nonBlocking_ || (fifo_ && pipesReadWithoutWaiting()));
  }

  const int fd_;
  const bool canRead_;
  const bool canWrite_;
  bool regular_ = false;      // a file: read never waits, end of data is success
  bool socket_ = false;       // written with send(MSG_NOSIGNAL)
  bool fifo_ = false;         // a pipe
  bool charDevice_ = false;   // a terminal or the like: no SIGPIPE
  bool endIsBroken_ = false;  // a pipe or socket: end of data means the writer has gone
  bool nonBlocking_ = false;  // O_NONBLOCK: read first, wait on EAGAIN
  std::atomic<bool> drained_{false};  // the last read left nothing behind (a hint only)
};

bool Descriptor::finishRead(ssize_t n, uint32_t* got) {
  if (n > 0) {
    *got = static_cast<uint32_t>(n);
    return true;
  }
  *got = 0;
  if (endIsBroken_) return fail(kErrorBrokenPipe);
  return true;  // end of a file
}

bool Descriptor::read(void* buffer, uint32_t length, uint32_t* got) {
  *got = 0;
  if (!canRead_) return fail(kErrorAccessDenied);
  if (length == 0) return true;
  // A blocking descriptor is read only once it is readable, so that a close
  // from another thread can end the wait. A non-blocking one is read at
  // once, unless the last read emptied it: then data is unlikely to be
  // there yet, and waiting first saves a read that would fail.
  bool waitFirst = !regular_ && (!nonBlocking_ || drained_.load(std::memory_order_relaxed));
  for (;;) {
    if (waitFirst) {
      if (waitFor(fd_, POLLIN) != Wait::kReady) return false;
    }
    const ssize_t n = ::read(fd_, buffer, length);
    if (n > 0) {
      if (nonBlocking_) drained_.store(static_cast<size_t>(n) < length, std::memory_order_relaxed);
      return finishRead(n, got);
    }
    if (n == 0) return finishRead(n, got);
    if (errno == EINTR) {
      waitFirst = !regular_ && !nonBlocking_;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return failErrno(errno);
    }
    waitFirst = true;
  }
}

}  // namespace

Handle registerDescriptor(int fd, bool canRead, bool canWrite) {
  return registerObject(new Descriptor(fd, canRead, canWrite));
}

int moveAboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

void closeDescriptor(int fd) {
  // The descriptor is released even when close reports EINTR.
  if (fd >= 0) ::close(fd);
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool writeAll(Object& owner, int fd, WriteStyle style, const void* data, uint32_t length,
              uint32_t* written) {
  *written = 0;
  const auto* bytes = static_cast<const char*>(data);
  uint32_t done = 0;
  while (done < length) {
    ssize_t n;
    int err = 0;
    if (style == WriteStyle::kSocket) {
      n = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL);
      err = errno;
    } else if (style == WriteStyle::kFile) {
      n = ::write(fd, bytes + done, length - done);
      err = errno;
    } else {
      n = writePipeQuietly(fd, bytes + done, length - done, 0, &err);
    }
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      *written = done;
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      if (owner.waitFor(fd, POLLOUT) != Object::Wait::kReady) return false;
      continue;
    }
    return failErrno(n < 0 ? err : EPIPE);
  }
  return true;
}

namespace {

// Whether the system writes a blocking pipe without waiting when asked to
// (pwritev2 with RWF_NOWAIT), tried once on a pipe of one page filled up.
bool pipesWriteWithoutWaiting() {
  static const bool works = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    bool ok = false;
    const int size = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    if (size > 0) {
      std::string fill(static_cast<size_t>(size), 'x');
      char byte = 'x';
      iovec part{&byte, 1};
      ok = ::write(fds[1], fill.data(), fill.size()) == size &&
           ::pwritev2(fds[1], &part, 1, -1, RWF_NOWAIT) < 0 && errno == EAGAIN;
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return ok;
  }();
  return works;
}

// One write that cannot wait for the reader: the bytes that went (0 when the
// descriptor is full), or -1 with *err set on failure.
ssize_t writeWithoutWaiting(int fd, WriteStyle style, bool nonBlocking, const char* bytes,
                            size_t length, int* err) {
  ssize_t n;
  if (style == WriteStyle::kSocket) {
    n = ::send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  } else if (style == WriteStyle::kFile) {
    n = ::write(fd, bytes, length);
  } else if (!nonBlocking && pipesWriteWithoutWaiting()) {
    // A blocking pipe (a standard stream, never switched) asked not to
    // wait: what fits goes in one call, with no look for room first.
    return writePipeQuietly(fd, bytes, length, RWF_NOWAIT, err);
  } else {
    if (!nonBlocking) {
      // A blocking pipe (a standard stream that other processes may share)
      // is never switched to non-blocking. Linux reports it writable only
      // while a whole page is free, so a write of at most PIPE_BUF bytes
      // then goes at once; a hang-up shows as writable and fails below.
      pollfd p{fd, POLLOUT, 0};
      int r;
      while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
      }
      if (r <= 0) {
        *err = r == 0 ? EAGAIN : errno;
        return -1;
      }
      if (length > PIPE_BUF) length = PIPE_BUF;
    }
    return writePipeQuietly(fd, bytes, length, 0, err);
  }
  *err = errno;
  return n;
}

}  // namespace


bool writeNowTo(int fd, WriteStyle style, bool nonBlocking, const void* data, uint32_t length,
                uint32_t* written) {
  *written = 0;
  const auto* bytes = static_cast<const char*>(data);
  uint32_t done = 0;
  while (done < length) {
    int err = 0;
    const ssize_t n =
        writeWithoutWaiting(fd, style, nonBlocking, bytes + done, length - done, &err);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      *written = done;
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) break;  // full: the rest waits
    return failErrno(n < 0 ? err : EPIPE);
  }
  setLastError(kErrorSuccess);
  return true;
}

bool waitWritableOn(Object& owner, int fd, WriteStyle style, uint32_t timeoutMs) {
  if (style == WriteStyle::kFile) return true;  // a file never makes a write wait
  const auto ms = static_cast<int32_t>(timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : timeoutMs);
  return owner.waitFor(fd, POLLOUT, ms) == Object::Wait::kReady;
}

}  // namespace posix

Handle openFile(const char* path, bool read, bool write, bool append) {
  if (path == nullptr || *path == '\0') {
    posix::fail(kErrorFileNotFound);
    return invalidHandle();
  }
  const bool writes = write || append;
  int flags = O_CREAT | O_CLOEXEC | O_NOCTTY;
  if (read && writes) {
    flags |= O_RDWR;
  } else if (writes) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (append) flags |= O_APPEND;
  int fd = posix::moveAboveStandard(::open(path, flags, 0666));
  if (fd < 0) {
    posix::failErrno(errno);
    return invalidHandle();
  }
  Handle h = posix::registerDescriptor(fd, read, writes);
  if (h == nullptr) return invalidHandle();
  setLastError(kErrorSuccess);
  return h;
}

bool createPipe(Handle* readEnd, Handle* writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return posix::failErrno(errno);
  fds[0] = posix::moveAboveStandard(fds[0]);
  fds[1] = posix::moveAboveStandard(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    const int saved = errno;
    posix::closeDescriptor(fds[0]);
    posix::closeDescriptor(fds[1]);
    return posix::failErrno(saved);
  }
  Handle r = posix::registerDescriptor(fds[0], true, false);
  if (r == nullptr) {
    posix::closeDescriptor(fds[1]);
    return false;
  }
  Handle w = posix::registerDescriptor(fds[1], false, true);
  if (w == nullptr) {
    (void)closeHandle(r);
    return posix::fail(kErrorGeneric);
  }
  *readEnd = r;
  *writeEnd = w;
  setLastError(kErrorSuccess);
  return true;
}

}  // namespace hlxpipe::platform
