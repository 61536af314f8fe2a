// Listing the named mutexes that are held now, on POSIX: a walk over the
// lock files below the per-user directory that only reads. No directory is
// made, no file is created or removed and no lock is taken, so a server
// being listed never sees the listing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {
namespace posix {
namespace {

constexpr int kMaxDepth = 16;       // prefixes have a few levels; a deeper tree is not ours
constexpr int kMaxEntries = 100000;  // bounds the walk over a directory that someone filled

struct Walk {
  std::string prefix;  // the name prefix asked for
  MutexVisitor visit;
  void* context;
  int entries = 0;
};

// The process id the holder wrote into its lock file; 0 when unreadable.
uint32_t holderPid(const std::string& path) {
  const int fd = moveAboveStandard(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd < 0) return 0;
  char text[16] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  closeDescriptor(fd);
  if (got <= 0) return 0;
  const long pid = std::strtol(text, nullptr, 10);
  return pid > 0 && pid <= 0x7FFFFFFF ? static_cast<uint32_t>(pid) : 0;
}

// The mutex name of a lock file, given its path below <base>/mutex: the
// first level is the "Global" or "Local" of the name, joined with "\".
std::string mutexNameOf(const std::string& relative) {
  const size_t slash = relative.find('/');
  if (slash == std::string::npos) return relative;
  return relative.substr(0, slash) + "\\" + relative.substr(slash + 1);
}

void visitFile(Walk& walk, const std::string& path, const std::string& relative) {
  static const std::string kSuffix = ".lock";
  if (relative.size() <= kSuffix.size() ||
      relative.compare(relative.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return;
  }
  const std::string name = mutexNameOf(relative.substr(0, relative.size() - kSuffix.size()));
  if (name.compare(0, walk.prefix.size(), walk.prefix) != 0) return;
  if (!recordLockHeld(path)) return;
  walk.visit(walk.context, name.c_str(), holderPid(path));
}

void walkDirectory(Walk& walk, const std::string& dir, const std::string& relative, int depth) {
  if (depth > kMaxDepth) return;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return;
  while (const dirent* entry = ::readdir(stream)) {
    if (++walk.entries > kMaxEntries) break;
    const std::string leaf = entry->d_name;
    if (leaf == "." || leaf == "..") continue;
    const std::string path = dir + "/" + leaf;
    const std::string below = relative.empty() ? leaf : relative + "/" + leaf;
    struct stat st {};
    // lstat: a link placed in the tree is never followed.
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (S_ISDIR(st.st_mode)) {
      walkDirectory(walk, path, below, depth + 1);
    } else if (S_ISREG(st.st_mode)) {
      visitFile(walk, path, below);
    }
  }
  ::closedir(stream);
}

}  // namespace
}  // namespace posix

void listHeldMutexes(const char* namePrefix, MutexVisitor visit, void* context) {
  if (visit == nullptr) return;
  const std::string base = posix::baseDirectory();
  struct stat st {};
  // Only a directory that is ours and closed to others holds our locks.
  if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return;
  }
  posix::Walk walk{namePrefix != nullptr ? namePrefix : "", visit, context};
  posix::walkDirectory(walk, base + "/mutex", "", 0);
}

}  // namespace hlxpipe::platform
