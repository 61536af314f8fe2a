// The record of a pipe name that this process serves, on POSIX: one
// listening Unix socket that every instance of the name accepts from, and
// a record lock on "<socket>.lock" that marks the owner, so a socket whose
// owner died is recognised (the lock is free) and replaced, and a live one
// is never touched. A process that ends without closing its pipes removes
// their files on the way out. Every accepted or connected peer must run as
// our own user.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/posix_named_record.h"

namespace hlxpipe::platform::posix {

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);  // length checked by pipePath
  return address;
}

bool peerCredentials(int fd, uint32_t* uid, uint32_t* pid) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return failErrno(errno);
  *uid = cred.uid;
  *pid = static_cast<uint32_t>(cred.pid);
  return true;
}

bool peerIsOurs(int fd, const std::string& name, const char* role, uint32_t* pid) {
  uint32_t uid = 0;
  if (peerCredentials(fd, &uid, pid) && uid == ::geteuid()) return true;
  diagnostic("hlxpipe: refused " + std::string(role) + " of pipe " + name + " running as uid " +
             std::to_string(uid));
  return false;
}

bool PipeRecord::adopt() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (listenFd_ >= 0) return true;
  bool heldElsewhere = false;
  lockFd_ = lockFile(lockPath_, &heldElsewhere);
  if (lockFd_ < 0) return false;
  ownerPid_ = ::getpid();
  if (listenNow()) return true;
  const uint32_t error = lastError();
  unlockFile(lockPath_, lockFd_);
  lockFd_ = -1;
  return fail(error);
}

// Under mutex_, holding the lock: whatever socket the path shows is stale.
bool PipeRecord::listenNow() {
  if (!clearPipePath(path_, name_)) return false;
  const int fd =
      moveAboveStandard(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd < 0) return failErrno(errno);
  const sockaddr_un address = socketAddress(path_);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path_.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int saved = errno;
    closeDescriptor(fd);
    ::unlink(path_.c_str());
    return failErrno(saved);
  }
  listenFd_ = fd;
  return true;
}

Accepted PipeRecord::acceptOne() {
  Accepted accepted;
  const int listening = listener();
  if (listening < 0) {
    errno = EAGAIN;
    return accepted;
  }
  const int fd =
      moveAboveStandard(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (fd < 0) return accepted;
  if (!peerIsOurs(fd, name_, "a client", &accepted.pid)) {
    closeDescriptor(fd);
    errno = EAGAIN;
    return accepted;
  }
  if (connected.fetch_add(1) >= kMaxInstances) {
    // Every place is taken (instances without a client may still wait).
    connected.fetch_sub(1);
    refuse(fd);
    errno = EAGAIN;
    return accepted;
  }
  ::shutdown(fd, SHUT_WR);  // the server only reads
  accepted.fd = fd;
  return accepted;
}

int PipeRecord::copyListener() {
  std::lock_guard<std::mutex> guard(mutex_);
  return listenFd_ < 0 ? -1 : ::fcntl(listenFd_, F_DUPFD_CLOEXEC, 3);
}

int PipeRecord::releaseDescriptor() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (releaseFd_ < 0) releaseFd_ = moveAboveStandard(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return releaseFd_;
}

void PipeRecord::instanceGiven() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (releaseFd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(releaseFd_, &one, sizeof one);
}

void PipeRecord::refuseWaiting(int listening) {
  for (;;) {
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    refuse(fd);
  }
}

void PipeRecord::refuse(int fd) {
  // Closed unread: the client's connection hangs up, so its writes fail
  // and it can tell at once that nobody will read it.
  closeDescriptor(fd);
  diagnostic("hlxpipe: refused a client of pipe " + name_ + ": all " +
             std::to_string(kMaxInstances) + " instances are in use");
}

void PipeRecord::shutdown() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (ownerPid_ != ::getpid()) filesGone_ = true;  // a forked copy leaves the files alone
  if (listenFd_ >= 0) {
    // Unlink before closing, while the lock still keeps others away.
    if (!filesGone_) ::unlink(path_.c_str());
    closeDescriptor(listenFd_);
    listenFd_ = -1;
  }
  if (lockFd_ >= 0) {
    if (filesGone_) {
      closeDescriptor(lockFd_);
    } else {
      unlockFile(lockPath_, lockFd_);
      removeEmptyParents(path_);
    }
    lockFd_ = -1;
  }
}

void PipeRecord::removeFilesAtExit() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (lockFd_ < 0 || filesGone_ || ownerPid_ != ::getpid()) return;
  if (listenFd_ >= 0) ::unlink(path_.c_str());
  ::unlink(lockPath_.c_str());
  filesGone_ = true;
  removeEmptyParents(path_);
}

std::mutex gRecordsMutex;
std::unordered_map<std::string, std::shared_ptr<PipeRecord>>& records() {
  static auto* map = new std::unordered_map<std::string, std::shared_ptr<PipeRecord>>;
  return *map;  // guarded by gRecordsMutex
}

void removeFilesAtExit() {
  // A thread that holds the table at exit is left alone rather than waited for.
  std::unique_lock<std::mutex> guard(gRecordsMutex, std::try_to_lock);
  if (!guard.owns_lock()) return;
  for (auto& entry : records()) entry.second->removeFilesAtExit();
}

}  // namespace hlxpipe::platform::posix
