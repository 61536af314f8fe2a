// Names of pipes and mutexes on POSIX: the per-user directory that every
// checked name (see common/names.h) is placed in, the checks of the
// directories on the way, and the lock files that mark owners.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/common/names.h"
#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {
namespace posix {
namespace {

constexpr size_t kMaxMutexPath = 1024;
constexpr int kLockAttempts = 8;

bool refuse(const char* what, const char* name, const char* why) {
  diagnostic(common::refusalLine(what, name, why));
  return fail(kErrorInvalidName);
}

bool checkDirectory(const std::string& dir, bool exactMode) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return failErrno(errno);
  const char* why = nullptr;
  if (!S_ISDIR(st.st_mode)) {
    why = "not a directory";
  } else if (st.st_uid != ::geteuid()) {
    why = "owned by another user";
  } else if (exactMode && (st.st_mode & 07777) != 0700) {
    why = "mode is not 0700";
  }
  if (why == nullptr) return true;
  diagnostic("hlxpipe: refusing to use " + dir + ": " + why);
  return fail(kErrorAccessDenied);
}

// The per-user directory, made when missing; refused unless it is ours,
// a real directory, and reachable by nobody else.
bool checkedBase(std::string* base) {
  *base = baseDirectory();
  if (::mkdir(base->c_str(), 0700) == 0) {
    ::chmod(base->c_str(), 0700);  // whatever the umask took away
  } else if (errno != EEXIST) {
    diagnostic("hlxpipe: cannot create " + *base + ": " + std::strerror(errno));
    return failErrno(errno);
  }
  return checkDirectory(*base, true);
}

bool joinUnderBase(const char* root, const std::vector<std::string>& levels, std::string* path) {
  std::string base;
  if (!checkedBase(&base)) return false;
  *path = base + "/" + root;
  for (const std::string& level : levels) *path += "/" + level;
  return true;
}

bool sameFile(int fd, const std::string& path) {
  struct stat open {};
  struct stat named {};
  if (::fstat(fd, &open) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Why the file open on fd is not a lock file that this library made (a
// plain file of ours with one link), or null when it is one. A file with
// more links is reached through a hard link: writing to it would change a
// file elsewhere. A link count of 0 means the file was removed after it was
// opened, which a caller tells apart by looking at the name again.
const char* notOurLockFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "cannot be examined";
  if (!S_ISREG(st.st_mode)) return "is not a plain file";
  if (st.st_uid != ::geteuid()) return "is owned by another user";
  if (st.st_nlink > 1) return "has more than one link";
  return nullptr;
}

// 0: locked; 1: held by another; -1: error (errno).
int tryLock(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  return (errno == EWOULDBLOCK || errno == EAGAIN || errno == EACCES) ? 1 : -1;
}

// 1: held; 0: free; -1: fd no longer the file that path shows (look again).
int lockHeldOn(int fd, const std::string& path) {
  // A file that no owner of ours would have made marks nobody.
  if (notOurLockFile(fd) != nullptr) return sameFile(fd, path) ? 0 : -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  if (held) return 1;
  // A holder removes its file before letting go, and the next taker makes
  // a new one: a free lock only counts on the file the name still shows.
  return sameFile(fd, path) ? 0 : -1;
}

// The holder writes its process id into the file it locked, so that a
// reader listing the held locks can name it without touching the lock
// (record locks of this kind do not report their owner).
void writeHolderPid(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  (void)!::pwrite(fd, pid.data(), pid.size(), 0);
}

}  // namespace

std::string baseDirectory() { return "/tmp/hlxpipe-" + std::to_string(::geteuid()); }

bool pipePath(const char* name, std::string* path) {
  if (name == nullptr) return fail(kErrorInvalidName);
  std::vector<std::string> levels;
  if (const char* why = common::splitPipeName(name, &levels)) return refuse("pipe", name, why);
  if (!joinUnderBase("pipe", levels, path)) return false;
  if (path->size() >= sizeof(sockaddr_un{}.sun_path)) return refuse("pipe", name, "too long");
  return true;
}

bool mutexPath(const char* name, std::string* path) {
  if (name == nullptr) return fail(kErrorInvalidName);
  std::vector<std::string> levels;
  if (const char* why = common::splitMutexName(name, &levels)) return refuse("mutex", name, why);
  if (!joinUnderBase("mutex", levels, path)) return false;
  *path += ".lock";
  if (path->size() > kMaxMutexPath) return refuse("mutex", name, "too long");
  return true;
}

bool makeParents(const std::string& path) {
  const std::string base = baseDirectory();
  size_t at = base.size() + 1;
  for (;;) {
    const size_t slash = path.find('/', at);
    if (slash == std::string::npos) return true;
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) == 0) {
      ::chmod(dir.c_str(), 0700);
    } else if (errno != EEXIST) {
      return failErrno(errno);
    }
    if (!checkDirectory(dir, false)) return false;
    at = slash + 1;
  }
}

void removeEmptyParents(const std::string& path) {
  const std::string base = baseDirectory();
  std::string dir = path;
  for (;;) {
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return;
    dir.resize(slash);
    // Stop at <base>/pipe and <base>/mutex: those stay.
    if (dir.size() <= base.size() || dir.find('/', base.size() + 1) == std::string::npos) return;
    if (::rmdir(dir.c_str()) != 0) return;
  }
}

namespace {

enum class Opened { kReady, kAgain, kFailed };

// Opens the lock file at path (making it when create is set) for a lock
// that may be written to. A file that this library would not have made (a
// hard link to a file elsewhere, a file of another user, something that is
// not a plain file) is never written: it is replaced, by removing its name
// while holding a lock on it, so that two processes replacing it at once do
// not remove each other's new file. One that another process holds locked
// is refused.
Opened openLockFile(const std::string& path, bool create, int* fdOut) {
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
  const int fd = moveAboveStandard(::open(path.c_str(), flags, 0600));
  if (fd < 0) {
    if (errno == ENOENT) return create ? Opened::kAgain : (failErrno(errno), Opened::kFailed);
    const int saved = errno;
    if (saved == EISDIR || saved == ELOOP || saved == ENXIO) {
      diagnostic("hlxpipe: cannot use the lock file " + path + ": it is not a plain file");
    }
    failErrno(saved);
    return Opened::kFailed;
  }
  const char* why = notOurLockFile(fd);
  if (why == nullptr) {
    *fdOut = fd;
    return Opened::kReady;
  }
  const int locked = tryLock(fd);
  const bool current = sameFile(fd, path);
  if (!current) {  // removed or replaced meanwhile: look again
    closeDescriptor(fd);
    return Opened::kAgain;
  }
  if (locked != 0) {
    closeDescriptor(fd);
    diagnostic("hlxpipe: refusing the lock file " + path + ": it " + why +
               " and another process holds it");
    fail(kErrorAccessDenied);
    return Opened::kFailed;
  }
  diagnostic("hlxpipe: replacing the lock file " + path + ": it " + why);
  ::unlink(path.c_str());
  closeDescriptor(fd);
  return Opened::kAgain;
}

}  // namespace

int lockFile(const std::string& path, bool* heldElsewhere) {
  *heldElsewhere = false;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (!makeParents(path)) return -1;
    int fd = -1;
    const Opened opened = openLockFile(path, true, &fd);
    if (opened == Opened::kAgain) continue;  // a directory went away, or a bad file was replaced
    if (opened == Opened::kFailed) return -1;
    const int locked = tryLock(fd);
    const int saved = errno;
    // The file may have been removed by a holder that let go meanwhile;
    // only a lock on the file the name still shows counts.
    const bool current = sameFile(fd, path);
    if (locked == 0 && current) {
      writeHolderPid(fd);
      return fd;
    }
    closeDescriptor(fd);
    if (!current) continue;
    if (locked == 1) {
      *heldElsewhere = true;
      fail(kErrorAlreadyExists);
    } else {
      failErrno(saved);
    }
    return -1;
  }
  fail(kErrorGeneric);
  return -1;
}

bool recordLockHeld(const std::string& path) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const int fd = moveAboveStandard(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd < 0) return false;
    const int held = lockHeldOn(fd, path);
    closeDescriptor(fd);
    if (held >= 0) return held == 1;
  }
  return false;
}

void unlockFile(const std::string& path, int fd) {
  if (fd < 0) return;
  ::unlink(path.c_str());
  closeDescriptor(fd);
}

bool notAPipe(const std::string& path, const std::string& name) {
  diagnostic("hlxpipe: cannot use the pipe " + common::printableName(name.c_str()) +
             ": what stands at its place is not a pipe: " + path);
  return fail(kErrorBadPipe);
}

bool clearPipePath(const std::string& path, const std::string& name) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;  // gone meanwhile
  return notAPipe(path, name);
}

bool obstacleAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// A lock file younger than this is never taken for stale: its maker may be
// between creating it and locking it, and taking it then would pull the
// name away from a process that is just starting to serve it.
constexpr time_t kStaleAfterSeconds = 2;
// Reading a directory entry costs little; this only bounds a pass over a
// directory that someone filled without end.
constexpr int32_t kMaxSweptEntries = 1 << 20;

bool oldEnough(const struct stat& st, time_t now) { return now - st.st_mtime >= kStaleAfterSeconds; }

// Looks at the pipe whose socket would be at socketPath and removes its
// socket and lock file when their owner has gone. *tried is set when the
// look took more than a glance (a lock was tried or a file removed), which
// is what the caller's bound counts. True when something was removed.
bool sweepPipe(const std::string& socketPath, time_t now, bool* tried) {
  const std::string lock = socketPath + ".lock";
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    // No lock file: an owner makes it before its socket and removes it after
    // it, so a socket alone was left behind, unless it is so new that an
    // owner may have made both since the look at the lock.
    if (::lstat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || !oldEnough(st, now)) {
      return false;
    }
    *tried = true;
    if (::lstat(lock.c_str(), &st) == 0) return false;
    return ::unlink(socketPath.c_str()) == 0;
  }
  if (!oldEnough(st, now) || S_ISDIR(st.st_mode)) return false;
  *tried = true;
  if (S_ISLNK(st.st_mode)) {  // no owner can hold a link: only its name goes
    return ::unlink(lock.c_str()) == 0;
  }
  int fd = -1;
  if (openLockFile(lock, false, &fd) != Opened::kReady) return false;
  if (tryLock(fd) != 0 || !sameFile(fd, lock)) {
    closeDescriptor(fd);  // its owner lives (or it went away meanwhile)
    return false;
  }
  // Ours now, so nobody serves the name: its socket goes first, then the
  // lock file, which unlockFile removes while still holding it.
  ::unlink(socketPath.c_str());
  unlockFile(lock, fd);
  return true;
}

}  // namespace

int32_t removeStaleSiblings(const std::string& path, int32_t maxPipes) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || maxPipes <= 0) return 0;
  const std::string dir = path.substr(0, slash);
  const std::string own = path.substr(slash + 1);
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return 0;
  static const std::string kSuffix = ".lock";
  const time_t now = ::time(nullptr);
  int32_t tried = 0;
  int32_t removed = 0;
  int32_t entries = 0;
  // Each pipe is dealt with when the first of its two files comes up, in
  // whatever order the directory lists them, so the bound counts pipes
  // looked at and every pass that finds stale ones removes some.
  while (const dirent* entry = ::readdir(stream)) {
    if (++entries > kMaxSweptEntries || tried >= maxPipes) break;
    std::string leaf = entry->d_name;
    if (leaf == "." || leaf == "..") continue;
    if (leaf.size() > kSuffix.size() &&
        leaf.compare(leaf.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      leaf.resize(leaf.size() - kSuffix.size());
    }
    if (leaf == own) continue;
    bool looked = false;
    if (sweepPipe(dir + "/" + leaf, now, &looked)) ++removed;
    if (looked) ++tried;
  }
  ::closedir(stream);
  return removed;
}

}  // namespace posix

int32_t removeStalePipes(const char* name, int32_t maxPipes) {
  std::string path;
  if (!posix::pipePath(name, &path)) return 0;
  const int32_t removed = posix::removeStaleSiblings(path, maxPipes);
  setLastError(kErrorSuccess);
  return removed;
}

}  // namespace hlxpipe::platform
