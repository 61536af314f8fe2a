// Names of pipes and mutexes on POSIX: the per-user directory that every
// checked name (see common/names.h) is placed in, the checks of the
// directories on the way, and the lock files that mark owners.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/common/names.h"
#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform::posix {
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

int lockFile(const std::string& path, bool* heldElsewhere) {
  *heldElsewhere = false;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (!makeParents(path)) return -1;
    const int fd =
        moveAboveStandard(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd < 0) {
      if (errno == ENOENT) continue;  // a directory went away under us
      failErrno(errno);
      return -1;
    }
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

}  // namespace hlxpipe::platform::posix
