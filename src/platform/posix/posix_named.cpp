// Named pipes of the POSIX backend, as Unix stream sockets.
//
// All instances of one pipe name in this process share one listening
// socket (a PipeRecord). Each instance takes one accepted connection. The
// owner of a name holds a record lock on "<socket>.lock", so a socket whose
// owner died is recognised (the lock is free) and replaced, and a live one
// is never touched; a process that ends without closing its pipes removes
// their files on the way out. Every accepted or connected peer must run as
// our own user; data flows one way, from the client to the server.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {
namespace posix {
namespace {

constexpr int32_t kMaxInstances = 255;
constexpr int32_t kAdoptRetryMs = 100;
constexpr uint32_t kWaitStepMs = 10;

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);  // length checked by pipePath
  return address;
}

// False (with a diagnostic) when the peer of fd runs as another user.
bool peerIsOurs(int fd, const std::string& name, const char* role) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == ::geteuid()) {
    return true;
  }
  diagnostic("hlxpipe: refused " + std::string(role) + " of pipe " + name + " running as uid " +
             std::to_string(cred.uid));
  return false;
}

struct Connection {
  explicit Connection(int descriptor) : fd(descriptor) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { closeDescriptor(fd); }
  const int fd;
};

// One pipe name served by this process.
class PipeRecord {
 public:
  PipeRecord(std::string name, std::string path)
      : name_(std::move(name)), path_(std::move(path)), lockPath_(path_ + ".lock") {}

  const std::string& path() const { return path_; }

  // Becomes the owner of the name unless a live process owns it. True when
  // this process listens; false with lastError otherwise (kErrorAlreadyExists
  // while another owner lives).
  bool adopt();

  // One accepted client of ours, or -1 with errno (EAGAIN: none waiting,
  // or a refused peer).
  int acceptOne();

  // The listening socket, -1 while another process owns the name.
  int listener() {
    std::lock_guard<std::mutex> guard(mutex_);
    return listenFd_;
  }

  // Gives the name up; called when its last instance is gone.
  void shutdown();

  // At exit: removes the socket and lock files while the lock still holds
  // (the kernel drops it right after), so a process that ends without
  // closing its pipes leaves nothing behind. The descriptors stay open for
  // threads that still run.
  void removeFilesAtExit();

  int32_t instances = 0;                   // guarded by gRecordsMutex
  std::atomic<int32_t> pendingConnects{0};  // connectNamedPipe calls waiting

 private:
  bool listenNow();

  const std::string name_;
  const std::string path_;
  const std::string lockPath_;
  std::mutex mutex_;
  int listenFd_ = -1;  // guarded by mutex_; never changes again once set
  int lockFd_ = -1;    // guarded by mutex_
  bool filesGone_ = false;  // guarded by mutex_; removed at exit: never unlink again
  pid_t ownerPid_ = 0;      // guarded by mutex_; a forked child must not remove them
};

bool PipeRecord::adopt() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (listenFd_ >= 0) return true;
  bool heldElsewhere = false;
  lockFd_ = lockFile(lockPath_, LockKind::kRecord, &heldElsewhere);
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
  ::unlink(path_.c_str());
  const int fd =
      moveAboveStandard(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd < 0) return failErrno(errno);
  const sockaddr_un address = addressOf(path_);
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

int PipeRecord::acceptOne() {
  const int listening = listener();
  if (listening < 0) {
    errno = EAGAIN;
    return -1;
  }
  const int fd =
      moveAboveStandard(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (fd < 0) return -1;
  if (!peerIsOurs(fd, name_, "a client")) {
    closeDescriptor(fd);
    errno = EAGAIN;
    return -1;
  }
  ::shutdown(fd, SHUT_WR);  // the server only reads
  return fd;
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
  if (!gRecordsMutex.try_lock()) return;
  for (auto& entry : records()) entry.second->removeFilesAtExit();
  gRecordsMutex.unlock();
}

bool acceptErrorIsTransient(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED;
}

}  // namespace

class NamedInstance : public Object {
 public:
  explicit NamedInstance(std::shared_ptr<PipeRecord> record) : record_(std::move(record)) {}
  ~NamedInstance() override {
    conn_.reset();
    std::lock_guard<std::mutex> guard(gRecordsMutex);
    if (--record_->instances == 0) {
      record_->shutdown();
      records().erase(record_->path());
    }
  }

  bool read(void* buffer, uint32_t length, uint32_t* got) override;
  bool connect();
  bool disconnect();

 private:
  enum class State { kListening, kConnected, kDisconnected };
  std::shared_ptr<Connection> connection(bool* ok);
  bool attach(int fd);

  std::shared_ptr<PipeRecord> record_;
  State state_ = State::kListening;    // guarded by mutex_
  std::shared_ptr<Connection> conn_;   // guarded by mutex_
};

bool NamedInstance::attach(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (closed_) {
    closeDescriptor(fd);
    return fail(kErrorInvalidHandle);
  }
  conn_ = std::make_shared<Connection>(fd);
  state_ = State::kConnected;
  return true;
}

bool NamedInstance::connect() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) return fail(kErrorInvalidHandle);
    if (state_ == State::kConnected) return fail(kErrorPipeConnected);
  }
  record_->pendingConnects.fetch_add(1);
  struct Done {
    PipeRecord& r;
    ~Done() { r.pendingConnects.fetch_sub(1); }
  } done{*record_};
  for (bool first = true;; first = false) {
    // Not the owner (another live process serves the name, or taking it
    // failed): look again now and then rather than fail, so a caller that
    // retries at once never spins.
    const bool owner = record_->adopt();
    const int fd = owner ? record_->acceptOne() : -1;
    if (fd >= 0) {
      if (!attach(fd)) return false;
      // A client that was waiting before the call: connected all the same.
      return first ? fail(kErrorPipeConnected) : true;
    }
    if (owner && !acceptErrorIsTransient(errno)) return failErrno(errno);
    const Wait w = owner ? waitFor(record_->listener(), POLLIN) : waitFor(-1, 0, kAdoptRetryMs);
    if (w == Wait::kClosed || w == Wait::kFailed) return false;
  }
}

std::shared_ptr<Connection> NamedInstance::connection(bool* ok) {
  std::lock_guard<std::mutex> guard(mutex_);
  *ok = false;
  if (closed_) {
    fail(kErrorInvalidHandle);
    return nullptr;
  }
  if (state_ == State::kDisconnected) {
    fail(kErrorBrokenPipe);
    return nullptr;
  }
  if (state_ == State::kListening) {
    // A client may have come to this instance without connectNamedPipe;
    // while such a call waits, the client is left to it.
    const int fd = record_->pendingConnects.load() == 0 && record_->adopt()
                       ? record_->acceptOne()
                       : -1;
    if (fd < 0) {
      fail(kErrorPipeListening);
      return nullptr;
    }
    conn_ = std::make_shared<Connection>(fd);
    state_ = State::kConnected;
  }
  *ok = true;
  return conn_;
}

bool NamedInstance::read(void* buffer, uint32_t length, uint32_t* got) {
  *got = 0;
  bool ok = false;
  std::shared_ptr<Connection> c = connection(&ok);
  if (!ok) return false;
  if (length == 0) return true;
  for (;;) {
    const ssize_t n = ::read(c->fd, buffer, length);
    if (n > 0) {
      *got = static_cast<uint32_t>(n);
      return true;
    }
    if (n == 0) return fail(kErrorBrokenPipe);  // the client has gone or was dropped
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failErrno(errno);
    const Wait w = waitFor(c->fd, POLLIN);
    if (w != Wait::kReady) return false;
  }
}

bool NamedInstance::disconnect() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (conn_ != nullptr) {
    // A read waiting on the connection sees its end; the descriptor itself
    // is closed once that read has let go of it.
    ::shutdown(conn_->fd, SHUT_RDWR);
    conn_.reset();
    state_ = State::kDisconnected;
  }
  return true;
}

}  // namespace posix

Handle createNamedPipeInbound(const char* name) {
  using namespace posix;
  std::string path;
  if (!pipePath(name, &path)) return invalidHandle();
  std::unique_lock<std::mutex> guard(gRecordsMutex);
  std::shared_ptr<PipeRecord>& record = records()[path];
  const bool made = record == nullptr;
  if (made) {
    static const bool cleanupRegistered = std::atexit(&removeFilesAtExit) == 0;
    (void)cleanupRegistered;
    record = std::make_shared<PipeRecord>(name, path);
  } else if (record->instances >= kMaxInstances) {
    fail(kErrorPipeBusy);
    return invalidHandle();
  }
  // A name that another live process serves gives instances that no client
  // reaches until that process lets go of it; they take it over then.
  if (!record->adopt() && lastError() != kErrorAlreadyExists && made) {
    records().erase(path);
    return invalidHandle();
  }
  ++record->instances;
  auto* instance = new NamedInstance(record);
  guard.unlock();  // a failed registration destroys the instance, which locks again
  Handle h = registerObject(instance);
  if (h == nullptr) return invalidHandle();
  setLastError(kErrorSuccess);
  return h;
}

bool connectNamedPipe(Handle instance) {
  posix::Ref<posix::NamedInstance> ref(instance);
  posix::NamedInstance* i = ref.get();
  return i != nullptr && i->connect();
}

bool disconnectNamedPipe(Handle h) {
  posix::Ref<posix::NamedInstance> ref(h);
  posix::NamedInstance* i = ref.get();
  return i != nullptr && i->disconnect();
}

bool waitNamedPipe(const char* name, uint32_t timeoutMs) {
  using namespace posix;
  std::string path;
  if (!pipePath(name, &path)) return false;
  const uint64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    if (!recordLockHeld(path + ".lock")) return fail(kErrorFileNotFound);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      setLastError(kErrorSuccess);
      return true;
    }
    // The owner holds the name but is still making its socket.
    if (monotonicMs() >= deadline) return fail(kWaitTimeout);
    sleepEx(kWaitStepMs, false);
  }
}

namespace posix {

Handle connectToSocket(const std::string& path, const std::string& name, bool checkServer) {
  const int fd =
      moveAboveStandard(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd < 0) {
    failErrno(errno);
    return invalidHandle();
  }
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    closeDescriptor(fd);
    fail(kErrorInvalidName);
    return invalidHandle();
  }
  const sockaddr_un address = addressOf(path);
  int r;
  while ((r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address)) != 0 &&
         errno == EINTR) {
  }
  if (r != 0) {
    failErrno(errno);  // ENOENT, ECONNREFUSED: no server; EAGAIN: busy
    closeDescriptor(fd);
    return invalidHandle();
  }
  if (checkServer && !peerIsOurs(fd, name, "the server")) {
    closeDescriptor(fd);
    fail(kErrorAccessDenied);
    return invalidHandle();
  }
  ::shutdown(fd, SHUT_RD);  // the client only writes
  Handle h = registerDescriptor(fd, false, true);
  if (h == nullptr) return invalidHandle();
  setLastError(kErrorSuccess);
  return h;
}

}  // namespace posix

Handle openNamedPipeForWrite(const char* name) {
  std::string path;
  if (!posix::pipePath(name, &path)) return invalidHandle();
  return posix::connectToSocket(path, name);
}

}  // namespace hlxpipe::platform
