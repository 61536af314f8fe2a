// The named mutex of the POSIX backend: a record lock on a lock file in the
// per-user directory. The kernel drops the lock when its holder dies, so a
// crashed holder never blocks the next one. A handle that does not take it
// only tests the lock: taking it for a moment, as a probe once did, made a
// holder that came at that instant believe somebody else held it.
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
  int fd = -1;
  bool heldElsewhere = false;
  if (initialOwner) {
    fd = lockFile(path, &heldElsewhere);
    if (fd < 0 && !heldElsewhere) return nullptr;
  } else {
    heldElsewhere = recordLockHeld(path);
  }
  Handle h = registerObject(new NamedMutex(path, fd));
  if (h == nullptr) return nullptr;
  setLastError(heldElsewhere ? kErrorAlreadyExists : kErrorSuccess);
  return h;
}

}  // namespace hlxpipe::platform
