// The server side of named pipes on Win32: real pipe instances made with
// CreateNamedPipeW (inbound, byte mode, 4096-byte buffers, overlapped, no
// remote clients, the private DACL). The layer counts the instances of a
// name (at most 255 with a client and 255 without; Win32 takes 255 as
// "unlimited"), and the first
// instance of a name is made with FILE_FLAG_FIRST_PIPE_INSTANCE, after
// looking that no other process serves it, so the name is never shared
// with or taken from a live owner: an instance made while another process
// serves the name has no OS pipe yet and takes one once the name is free.
// Every client must run as our user; a stranger is disconnected.
// Win32 hands a client to any listening instance of the name, while the
// layer's contract gives a waiting client to whichever instance asks for
// one first: an instance that asks takes over the OS pipe (and its client)
// from a sibling that nobody waits on. Every instance of a name waits for
// its client with one event that the name's instances share, so a wait
// also wakes for a client that came to a sibling: a server can keep many
// instances listening (Windows refuses a client at once when none is) and
// wait on one of them.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win32/win32_named_internal.h"

namespace hlxpipe::platform {
namespace win32 {
namespace {

constexpr DWORD kBufferSize = 4096;
constexpr DWORD kAdoptRetryMs = 100;  // a connect that waits for the name looks again this often
constexpr DWORD kInstanceRecheckMs = 100;
// A wait for a client looks at the siblings again this often even when the
// shared event says nothing (a wait that the system cancelled sets nothing).
constexpr DWORD kArrivalRecheckMs = 100;

}  // namespace

class NamedInstance;

namespace {

// One pipe name served by this process.
class PipeRecord {
 public:
  PipeRecord(std::wstring wide, std::string name)
      : wide_(std::move(wide)), name_(std::move(name)),
        released_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        arrived_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  PipeRecord(const PipeRecord&) = delete;
  PipeRecord& operator=(const PipeRecord&) = delete;
  ~PipeRecord() {
    if (released_ != nullptr) ::CloseHandle(released_);
    if (arrived_ != nullptr) ::CloseHandle(arrived_);
  }

  const std::wstring& wide() const { return wide_; }
  const std::string& name() const { return name_; }

  // A new OS instance, or null with lastError: kErrorAlreadyExists while
  // another process serves the name.
  HANDLE makeInstance();
  void instanceClosed() {
    std::lock_guard<std::mutex> guard(mutex_);
    --osInstances_;
  }
  // Wakes a wait for a free instance.
  void instanceGiven() {
    if (released_ != nullptr) ::SetEvent(released_);
  }
  HANDLE releasedEvent() const { return released_; }

  // The manual-reset event of every instance's wait for a client. Starting
  // a wait resets it, so whoever starts one sets it again (announce): the
  // waits look again and miss no client that came meanwhile. A wait resets
  // it before it looks (lookAgain is for after a look that took a client).
  HANDLE arrivedEvent() const { return arrived_; }
  void announce() {
    if (arrived_ != nullptr) ::SetEvent(arrived_);
  }
  void beforeLooking() {
    if (arrived_ != nullptr) ::ResetEvent(arrived_);
  }

  // A client takes one of the kMaxPipeInstances places (clientGone gives
  // it back); false when all are taken: the caller refuses the client.
  bool takePlace() {
    if (connected.fetch_add(1) < kMaxPipeInstances) return true;
    connected.fetch_sub(1);
    diagnostic("hlxpipe: refused a client of pipe " + name_ + ": all " +
               std::to_string(kMaxPipeInstances) + " instances are in use");
    return false;
  }
  void clientGone() { connected.fetch_sub(1); }
  // Another instance may be made: fewer than kMaxPipeInstances have a
  // client, and fewer than kMaxPipeInstances have none. Under gRecordsMutex.
  bool roomForInstance() const {
    const int32_t clients = connected.load();
    return clients < kMaxPipeInstances && instances - clients < kMaxPipeInstances;
  }

  int32_t instances = 0;  // guarded by gRecordsMutex
  std::atomic<int32_t> connected{0};  // instances with a client (places taken)
  // The live instances of the name in this process, so that one of them
  // can take a client that came to another (Win32 hands a client to any
  // listening instance). Guarded by gRecordsMutex.
  std::vector<NamedInstance*> members;

 private:
  const std::wstring wide_;
  const std::string name_;
  const HANDLE released_;  // auto-reset
  const HANDLE arrived_;   // manual-reset, shared by the waits for a client
  std::mutex mutex_;
  int32_t osInstances_ = 0;  // guarded by mutex_
};

HANDLE PipeRecord::makeInstance() {
  SECURITY_ATTRIBUTES* attributes = privateAttributes();
  if (attributes == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(mutex_);
  DWORD openMode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED;
  if (osInstances_ == 0) {
    // Nothing of ours holds the name: it is ours only when nobody has it.
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes Windows refuse a name that exists;
    // Wine ignores the flag, so existence is also looked at first.
    if (::WaitNamedPipeW(wide_.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      fail(kErrorAlreadyExists);
      return nullptr;
    }
    openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  }
  HANDLE h = ::CreateNamedPipeW(wide_.c_str(), openMode,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                    PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, attributes);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A first instance refused: another process made the name meanwhile.
    if (err == ERROR_ACCESS_DENIED && osInstances_ == 0) {
      fail(kErrorAlreadyExists);
    } else {
      failNamed(err);
    }
    return nullptr;
  }
  ++osInstances_;
  return h;
}

std::mutex gRecordsMutex;
std::unordered_map<std::wstring, std::shared_ptr<PipeRecord>>& records() {
  static auto* map = new std::unordered_map<std::wstring, std::shared_ptr<PipeRecord>>;
  return *map;  // guarded by gRecordsMutex
}

}  // namespace

class NamedInstance : public ClosableObject, public NamedObject {
 public:
  explicit NamedInstance(std::shared_ptr<PipeRecord> record);
  ~NamedInstance() override;
  HANDLE osHandle() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return pipe_;
  }

  bool read(void* buffer, uint32_t length, uint32_t* got) override;
  bool peerProcessId(uint32_t* pid) override;
  bool connect();
  bool disconnect();
  // Takes an OS instance now if it can; false with lastError otherwise
  // (kErrorAlreadyExists while another process serves the name).
  bool start() {
    std::lock_guard<std::mutex> guard(mutex_);
    return adopt();
  }

 private:
  bool adopt();                  // under mutex_: takes an OS instance when it has none
  enum class State { kListening, kConnected, kDisconnected };
  enum class Listen { kPending, kClient, kFailed };
  Listen listen();               // under mutex_: starts (or looks at) the wait for a client
  Listen collect();              // under mutex_: a finished wait's outcome
  bool acceptClient();           // under mutex_: checks the client; false drops it
  HANDLE connectedPipe(bool* ok);
  // Without mutex_ held: when this instance has no client but another
  // instance of the name has one that nobody waits for, the two swap their
  // OS pipes, so this one has the client. True when this instance has a
  // client now.
  bool claimWaitingClient();
  void swapPipes(NamedInstance& other);  // under both mutexes

  std::shared_ptr<PipeRecord> record_;
  HANDLE pipe_ = nullptr;              // guarded by mutex_; closed by the destructor
  State state_ = State::kListening;    // guarded by mutex_
  // Owned apart from the instance, so that a pending wait for a client
  // can move to another instance together with its pipe; its event is the
  // name's shared one.
  std::unique_ptr<Overlapped> connectOv_ =
      std::make_unique<Overlapped>(record_->arrivedEvent());  // guarded by mutex_
  bool connectPending_ = false;        // guarded by mutex_
  bool waiting_ = false;               // guarded by mutex_: connect waits for a client
  DWORD connectError_ = 0;             // guarded by mutex_: why listen failed
  DWORD peer_ = 0;                     // guarded by mutex_
};

NamedInstance::NamedInstance(std::shared_ptr<PipeRecord> record) : record_(std::move(record)) {
  std::lock_guard<std::mutex> guard(gRecordsMutex);
  record_->members.push_back(this);
}

NamedInstance::~NamedInstance() {
  {
    // First of all, so that no other instance takes hold of this one.
    std::lock_guard<std::mutex> guard(gRecordsMutex);
    std::vector<NamedInstance*>& m = record_->members;
    m.erase(std::remove(m.begin(), m.end(), this), m.end());
  }
  if (state_ == State::kConnected) record_->clientGone();
  if (pipe_ != nullptr) {
    if (connectPending_) cancelOverlapped(pipe_, *connectOv_);
    ::CloseHandle(pipe_);
    record_->instanceClosed();
  }
  {
    std::lock_guard<std::mutex> guard(gRecordsMutex);
    if (--record_->instances == 0) records().erase(record_->wide());
  }
  record_->instanceGiven();
}

bool NamedInstance::adopt() {
  if (pipe_ != nullptr) return true;
  pipe_ = record_->makeInstance();
  if (pipe_ == nullptr) return false;
  // Waits for its client at once, so a client that comes to it wakes a
  // wait of any instance of the name.
  (void)listen();
  return true;
}

NamedInstance::Listen NamedInstance::collect() {
  DWORD n = 0;
  connectPending_ = false;
  if (::GetOverlappedResult(pipe_, &connectOv_->ov, &n, FALSE)) return Listen::kClient;
  connectError_ = ::GetLastError();
  // A wait whose thread ended is cancelled by the system: start another.
  if (connectError_ == ERROR_OPERATION_ABORTED) return listen();
  return connectError_ == ERROR_NO_DATA ? Listen::kClient : Listen::kFailed;
}

NamedInstance::Listen NamedInstance::listen() {
  if (connectPending_) {
    return HasOverlappedIoCompleted(&connectOv_->ov) ? collect() : Listen::kPending;
  }
  connectOv_->reset();
  connectError_ = ERROR_SUCCESS;
  const BOOL atOnce = ::ConnectNamedPipe(pipe_, &connectOv_->ov);
  connectError_ = atOnce ? ERROR_SUCCESS : ::GetLastError();
  record_->announce();  // the call reset the shared event
  if (atOnce) return Listen::kClient;
  switch (connectError_) {
    case ERROR_IO_PENDING:
      connectPending_ = true;
      return Listen::kPending;
    case ERROR_PIPE_CONNECTED:  // the client came before the wait
    case ERROR_NO_DATA:         // ... and has gone again: its reads see the end
      return Listen::kClient;
    default:
      return Listen::kFailed;
  }
}

bool NamedInstance::acceptClient() {
  ULONG pid = 0;
  if (::GetNamedPipeClientProcessId(pipe_, &pid) && processIsOurs(pid, record_->name(), "a client") &&
      record_->takePlace()) {
    peer_ = pid;
    state_ = State::kConnected;
    return true;
  }
  // A stranger (or a client whose user cannot be read, or one that finds
  // every place taken) is dropped, and the instance listens again.
  ::DisconnectNamedPipe(pipe_);
  state_ = State::kListening;
  return false;
}

void NamedInstance::swapPipes(NamedInstance& other) {
  std::swap(pipe_, other.pipe_);
  std::swap(connectOv_, other.connectOv_);
  std::swap(connectPending_, other.connectPending_);
  std::swap(connectError_, other.connectError_);
}

bool NamedInstance::claimWaitingClient() {
  // gRecordsMutex keeps every member alive while it is looked at; it is
  // taken before any instance's mutex, and std::scoped_lock takes two
  // instances' mutexes without a deadlock.
  std::lock_guard<std::mutex> records(gRecordsMutex);
  for (NamedInstance* other : record_->members) {
    if (other == this) continue;
    std::scoped_lock both(mutex_, other->mutex_);
    if (closed_ || state_ == State::kConnected || pipe_ == nullptr) return false;
    if (listen() == Listen::kClient) return true;  // its own came meanwhile
    if (other->closed_ || other->waiting_ || other->state_ != State::kListening ||
        other->pipe_ == nullptr || other->listen() != Listen::kClient) {
      continue;
    }
    swapPipes(*other);
    return true;
  }
  return false;
}

bool NamedInstance::connect() {
  bool first = true;
  for (;;) {
    // Reset before looking: a client that comes after the look sets it.
    record_->beforeLooking();
    std::unique_lock<std::mutex> guard(mutex_);
    if (closed_) return fail(kErrorInvalidHandle);
    if (state_ == State::kConnected) return first ? fail(kErrorPipeConnected) : true;
    if (!adopt()) {
      // Another live process serves the name: look again now and then.
      guard.unlock();
      if (!pause(kAdoptRetryMs)) return false;
      first = false;
      continue;
    }
    const bool finishedBefore = connectPending_ && HasOverlappedIoCompleted(&connectOv_->ov);
    const Listen l = listen();
    if (l == Listen::kFailed) return failNamed(connectError_);
    if (l == Listen::kClient) {
      if (!acceptClient()) {
        first = false;
        continue;
      }
      // A client that was there before the call: connected all the same.
      const bool early = finishedBefore || connectError_ == ERROR_PIPE_CONNECTED ||
                         connectError_ == ERROR_NO_DATA;
      return (first && early) ? fail(kErrorPipeConnected) : true;
    }
    // A client that Win32 gave to another instance of the name, one that
    // nobody waits on, is this one's: taken now, or after the wait that it
    // ends. Another wait may have slept through its coming, so the event is
    // set again for it to look too.
    guard.unlock();
    if (claimWaitingClient()) {
      record_->announce();
      continue;
    }
    guard.lock();
    if (closed_) return fail(kErrorInvalidHandle);
    if (state_ == State::kConnected || pipe_ == nullptr) continue;
    first = false;
    waiting_ = true;
    guard.unlock();
    const Outcome w = waitEvent(record_->arrivedEvent(), kArrivalRecheckMs);
    guard.lock();
    waiting_ = false;
    if (w == Outcome::kClosed) return false;
  }
}

HANDLE NamedInstance::connectedPipe(bool* ok) {
  std::lock_guard<std::mutex> guard(mutex_);
  *ok = false;
  if (closed_) return fail(kErrorInvalidHandle), nullptr;
  if (state_ == State::kDisconnected) return fail(kErrorBrokenPipe), nullptr;
  if (state_ == State::kListening) {
    // A client may have come to this instance without connectNamedPipe.
    const bool client = adopt() && listen() == Listen::kClient && acceptClient();
    if (!client) return fail(kErrorPipeListening), nullptr;
  }
  *ok = true;
  return pipe_;
}

bool NamedInstance::read(void* buffer, uint32_t length, uint32_t* got) {
  *got = 0;
  bool ok = false;
  // The pipe of a connected instance stays with it (only listening pipes
  // move between instances) and open: only the destructor closes it.
  HANDLE pipe = connectedPipe(&ok);
  if (!ok && lastError() == kErrorPipeListening && claimWaitingClient()) pipe = connectedPipe(&ok);
  if (!ok) return false;
  if (length == 0) return true;
  Overlapped o;
  DWORD n = 0;
  DWORD error = ERROR_SUCCESS;
  if (::ReadFile(pipe, buffer, length, nullptr, &o.ov)) {
    ok = ::GetOverlappedResult(pipe, &o.ov, &n, FALSE) != 0;
    if (!ok) error = ::GetLastError();
  } else {
    error = ::GetLastError();
    ok = error == ERROR_IO_PENDING && finishOverlapped(*this, pipe, o, &n, &error);
  }
  if (!ok) return failNamed(error);  // 109: the client has gone or was dropped
  if (n == 0) return fail(kErrorBrokenPipe);
  *got = n;
  return true;
}

bool NamedInstance::peerProcessId(uint32_t* pid) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (closed_) return fail(kErrorInvalidHandle);
  if (state_ != State::kConnected) return fail(kErrorPipeListening);
  *pid = peer_;
  return true;
}

bool NamedInstance::disconnect() {
  std::lock_guard<std::mutex> guard(mutex_);
  // A client that has come but was not yet seen is dropped too.
  const bool unseen = state_ == State::kListening && pipe_ != nullptr && connectPending_ &&
                      listen() == Listen::kClient;
  if (state_ == State::kConnected || unseen) {
    if (state_ == State::kConnected) record_->clientGone();
    // A read pending on the instance ends with 109.
    ::DisconnectNamedPipe(pipe_);
    state_ = State::kDisconnected;
    // A disconnected Win32 instance refuses clients (231) until it listens
    // again; it listens at once, so a client that comes before the next
    // connectNamedPipe waits for it, as on POSIX.
    connectPending_ = false;
    listen();
  }
  return true;
}

}  // namespace win32

Handle createNamedPipeInbound(const char* name) {
  using namespace win32;
  std::wstring wide;
  if (!pipeWideName(name, &wide)) return invalidHandle();
  if (privateAttributes() == nullptr) return invalidHandle();
  std::shared_ptr<PipeRecord> record;
  {
    std::lock_guard<std::mutex> guard(gRecordsMutex);
    std::shared_ptr<PipeRecord>& entry = records()[wide];
    if (entry == nullptr) {
      entry = std::make_shared<PipeRecord>(wide, name);
    } else if (!entry->roomForInstance()) {
      fail(kErrorPipeBusy);
      return invalidHandle();
    }
    ++entry->instances;
    record = entry;
  }
  auto* instance = new NamedInstance(record);
  const bool adopted = instance->start();
  // A name that another live process serves gives an instance that takes
  // it over later; any other failure is the caller's.
  if (!adopted && lastError() != kErrorAlreadyExists) {
    const uint32_t error = lastError();
    release(instance);
    setLastError(error);
    return invalidHandle();
  }
  Handle h = registerObject(instance);
  if (h == nullptr) return invalidHandle();
  setLastError(kErrorSuccess);
  return h;
}

bool connectNamedPipe(Handle instance) {
  win32::Ref<win32::NamedInstance> ref(instance);
  win32::NamedInstance* i = ref.get();
  return i != nullptr && i->connect();
}

bool disconnectNamedPipe(Handle h) {
  win32::Ref<win32::NamedInstance> ref(h);
  win32::NamedInstance* i = ref.get();
  return i != nullptr && i->disconnect();
}

bool waitForPipeInstance(const char* name, uint32_t timeoutMs) {
  using namespace win32;
  std::wstring wide;
  if (!pipeWideName(name, &wide)) return false;
  std::shared_ptr<PipeRecord> record;
  const auto full = [&] {
    std::lock_guard<std::mutex> guard(gRecordsMutex);
    auto it = records().find(wide);
    record = it == records().end() ? nullptr : it->second;
    return record != nullptr && !record->roomForInstance();
  };
  // While every instance is taken, Windows itself refuses a new client at
  // once (its open fails with 231), so there is nothing to refuse here.
  const uint64_t deadline = monotonicMs() + timeoutMs;
  while (full()) {
    const uint64_t now = monotonicMs();
    if (now >= deadline) return fail(kWaitTimeout);
    const DWORD step = static_cast<DWORD>(std::min<uint64_t>(deadline - now, kInstanceRecheckMs));
    ::WaitForSingleObject(record->releasedEvent(), step);
  }
  setLastError(kErrorSuccess);
  return true;
}

}  // namespace hlxpipe::platform
