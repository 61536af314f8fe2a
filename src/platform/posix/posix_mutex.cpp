// The named mutex of the POSIX backend: flock on a lock file in the
// per-user directory. The kernel drops the lock when its holder dies, so a
// crashed holder never blocks the next one.
#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {
namespace posix {
namespace {

class NamedMutex : public Object {
 public:
  NamedMutex(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // The owner removes the file while it still holds it, so the directory
  // does not fill with lock files; a later taker checks that the file it
  // locked is still the one the name shows.
  ~NamedMutex() override {
    if (fd_ < 0) return;
    unlockFile(path_, fd_);
    removeEmptyParents(path_);
  }

 private:
  const std::string path_;
  const int fd_;  // -1 for a handle that does not own the mutex
};

}  // namespace
}  // namespace posix

Handle createMutex(const char* name, bool initialOwner) {
  using namespace posix;
  std::string path;
  if (!mutexPath(name, &path)) return nullptr;
  bool heldElsewhere = false;
  int fd = lockFile(path, LockKind::kFlock, &heldElsewhere);
  if (fd < 0 && !heldElsewhere) return nullptr;
  if (fd >= 0 && !initialOwner) {
    // Nobody held it: a handle that does not own it holds nothing.
    unlockFile(path, fd);
    fd = -1;
  }
  Handle h = registerObject(new NamedMutex(path, fd));
  if (h == nullptr) return nullptr;
  setLastError(heldElsewhere ? kErrorAlreadyExists : kErrorSuccess);
  return h;
}

}  // namespace hlxpipe::platform
