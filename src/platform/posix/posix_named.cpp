// Server instances of named pipes on the POSIX backend, as Unix stream
// sockets.
//
// All instances of one pipe name in this process share one listening
// socket (a PipeRecord, posix_named_record.cpp). Each instance takes one
// accepted connection; at most 255 instances have one, and a client that
// comes while all of them do is refused (its connection closed, with a
// diagnostic line). A process that was killed leaves files that a server
// removes (removeStalePipes). Data flows one way, from the client to the
// server.
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/posix/posix_named_record.h"

namespace hlxpipe::platform {
namespace posix {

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

}  // namespace hlxpipe::platform
