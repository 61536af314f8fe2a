// Named pipes of the POSIX backend, as Unix stream sockets.
//
// All instances of one pipe name in this process share one listening
// socket (a PipeRecord). Each instance takes one accepted connection; at
// most 255 instances have one, and a client that comes while all of them
// do is refused (its connection closed, with a diagnostic line). The
// owner of a name holds a record lock on "<socket>.lock", so a socket whose
// owner died is recognised (the lock is free) and replaced, and a live one
// is never touched; a process that ends without closing its pipes removes
// their files on the way out, and one that was killed leaves files that a
// server removes (removeStalePipes). Every accepted or connected peer must run as
// our own user; data flows one way, from the client to the server.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {
namespace posix {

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

namespace {

constexpr int32_t kMaxInstances = 255;
constexpr int32_t kAdoptRetryMs = 100;
constexpr int32_t kFullRecheckMs = 100;  // a wait for a free instance looks again this often

// One accepted client, with its pid as the kernel gave it at accept time.
struct Connection {
  Connection(int descriptor, uint32_t client) : fd(descriptor), peer(client) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { closeDescriptor(fd); }
  const int fd;
  const uint32_t peer;
};

// What acceptOne hands over.
struct Accepted {
  int fd = -1;
  uint32_t pid = 0;
};

// One pipe name served by this process.
class PipeRecord {
 public:
  PipeRecord(std::string name, std::string path)
      : name_(std::move(name)), path_(std::move(path)), lockPath_(path_ + ".lock") {}
  PipeRecord(const PipeRecord&) = delete;
  PipeRecord& operator=(const PipeRecord&) = delete;
  ~PipeRecord() { closeDescriptor(releaseFd_); }

  const std::string& path() const { return path_; }

  // Becomes the owner of the name unless a live process owns it. True when
  // this process listens; false with lastError otherwise (kErrorAlreadyExists
  // while another owner lives).
  bool adopt();

  // One accepted client of ours (fd -1 with errno when there is none:
  // EAGAIN for none waiting, or a refused peer). The client takes one of the
  // kMaxInstances places for clients (given back by clientGone); a client
  // that finds them all taken is refused at once, with a diagnostic line.
  Accepted acceptOne();
  void clientGone() { connected.fetch_sub(1); }
  // Another instance may be made: fewer than kMaxInstances have a client,
  // and fewer than kMaxInstances have none. Under gRecordsMutex.
  bool roomForInstance() const {
    const int32_t clients = connected.load();
    return clients < kMaxInstances && instances - clients < kMaxInstances;
  }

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

  // A copy of the listening socket for a wait that refuses clients while
  // every instance is taken (it stays valid when the name is given up
  // meanwhile); -1 when this process does not listen.
  int copyListener();
  // The descriptor that becomes readable when an instance is given back.
  int releaseDescriptor();
  // Called whenever an instance goes: wakes the waits for a free one.
  void instanceGiven();
  // Accepts every client waiting on listening and closes it at once, with
  // a diagnostic line: no instance can take it.
  void refuseWaiting(int listening);
  void refuse(int fd);  // closes an accepted client unread, with the line

  int32_t instances = 0;                   // guarded by gRecordsMutex
  std::atomic<int32_t> connected{0};        // instances with a client (places taken)
  std::atomic<int32_t> pendingConnects{0};  // connectNamedPipe calls waiting
  std::atomic<int32_t> idleInstances{0};    // instances without a client that a read may connect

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
  int releaseFd_ = -1;      // guarded by mutex_; an eventfd, made by the first wait
};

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

bool acceptErrorIsTransient(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED;
}

}  // namespace

class NamedInstance : public Object {
 public:
  explicit NamedInstance(std::shared_ptr<PipeRecord> record) : record_(std::move(record)) {
    record_->idleInstances.fetch_add(1);
  }
  ~NamedInstance() override {
    if (state_ == State::kListening) record_->idleInstances.fetch_sub(1);
    if (conn_ != nullptr) record_->clientGone();
    conn_.reset();
    std::lock_guard<std::mutex> guard(gRecordsMutex);
    if (--record_->instances == 0) {
      record_->shutdown();
      records().erase(record_->path());
    }
    record_->instanceGiven();
  }

  bool read(void* buffer, uint32_t length, uint32_t* got) override;
  int readableDescriptor() override;
  bool readNow(void* buffer, uint32_t length, uint32_t* got) override;
  bool peerProcessId(uint32_t* pid) override;
  bool connect();
  bool disconnect();

 private:
  enum class State { kListening, kConnected, kDisconnected };
  std::shared_ptr<Connection> connection(bool* ok);
  bool attach(const Accepted& accepted);
  void becomeConnected(const Accepted& accepted);  // under mutex_

  std::shared_ptr<PipeRecord> record_;
  State state_ = State::kListening;    // guarded by mutex_
  std::shared_ptr<Connection> conn_;   // guarded by mutex_
};

void NamedInstance::becomeConnected(const Accepted& accepted) {
  if (state_ == State::kListening) record_->idleInstances.fetch_sub(1);
  conn_ = std::make_shared<Connection>(accepted.fd, accepted.pid);
  state_ = State::kConnected;
}

bool NamedInstance::attach(const Accepted& accepted) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (closed_) {
    closeDescriptor(accepted.fd);
    record_->clientGone();
    return fail(kErrorInvalidHandle);
  }
  becomeConnected(accepted);
  return true;
}

bool NamedInstance::peerProcessId(uint32_t* pid) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (closed_) return fail(kErrorInvalidHandle);
  if (conn_ == nullptr) return fail(kErrorPipeListening);
  *pid = conn_->peer;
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
    const Accepted accepted = owner ? record_->acceptOne() : Accepted{};
    if (accepted.fd >= 0) {
      if (!attach(accepted)) return false;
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
    const Accepted accepted = record_->pendingConnects.load() == 0 && record_->adopt()
                                  ? record_->acceptOne()
                                  : Accepted{};
    if (accepted.fd < 0) {
      fail(kErrorPipeListening);
      return nullptr;
    }
    becomeConnected(accepted);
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

int NamedInstance::readableDescriptor() {
  std::lock_guard<std::mutex> guard(mutex_);
  return closed_ || conn_ == nullptr ? -1 : conn_->fd;
}

bool NamedInstance::readNow(void* buffer, uint32_t length, uint32_t* got) {
  *got = 0;
  bool ok = false;
  std::shared_ptr<Connection> c = connection(&ok);
  if (!ok) return false;
  if (!readDescriptorNow(c->fd, true, buffer, length, got)) return false;
  return *got > 0 || length == 0 || fail(kErrorBrokenPipe);
}

bool NamedInstance::disconnect() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (conn_ != nullptr) {
    // A read waiting on the connection sees its end; the descriptor itself
    // is closed once that read has let go of it.
    ::shutdown(conn_->fd, SHUT_RDWR);
    conn_.reset();
    record_->clientGone();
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
  } else if (!record->roomForInstance()) {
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

namespace posix {
namespace {

// What a wait for a free instance watches: a copy of the listening socket
// and the record's release signal.
class InstanceWait {
 public:
  explicit InstanceWait(PipeRecord& record)
      : record_(record), listening_(record.copyListener()), released_(record.releaseDescriptor()) {}
  InstanceWait(const InstanceWait&) = delete;
  InstanceWait& operator=(const InstanceWait&) = delete;
  ~InstanceWait() { closeDescriptor(listening_); }

  // One step of at most ms: refuses the clients that no instance can take
  // and sleeps until a client or a released instance comes.
  void step(int32_t ms) {
    // An instance without a client, or a connectNamedPipe that waits, takes
    // the next client itself: it is not ours to refuse then.
    const bool taken = record_.idleInstances.load() > 0 || record_.pendingConnects.load() > 0;
    if (listening_ >= 0 && !taken) record_.refuseWaiting(listening_);
    pollfd fds[2] = {{released_, POLLIN, 0}, {taken ? -1 : listening_, POLLIN, 0}};
    if (::poll(fds, 2, taken ? std::min(ms, kFullRecheckMs / 10) : ms) > 0 &&
        (fds[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(released_, &count, sizeof count);
    }
  }

 private:
  PipeRecord& record_;
  const int listening_;
  const int released_;
};

bool instanceFree(PipeRecord& record) {
  std::lock_guard<std::mutex> guard(gRecordsMutex);
  return record.roomForInstance();
}

}  // namespace
}  // namespace posix

bool waitForPipeInstance(const char* name, uint32_t timeoutMs) {
  using namespace posix;
  std::string path;
  if (!pipePath(name, &path)) return false;
  std::shared_ptr<PipeRecord> record;
  {
    std::lock_guard<std::mutex> guard(gRecordsMutex);
    auto it = records().find(path);
    if (it != records().end()) record = it->second;
  }
  const uint64_t deadline = monotonicMs() + timeoutMs;
  if (record != nullptr) {
    InstanceWait wait(*record);
    while (!instanceFree(*record)) {
      const uint64_t now = monotonicMs();
      if (now >= deadline) return fail(kWaitTimeout);
      wait.step(static_cast<int32_t>(std::min<uint64_t>(deadline - now, kFullRecheckMs)));
    }
  }
  setLastError(kErrorSuccess);
  return true;
}

}  // namespace hlxpipe::platform
