// The server side of named pipes on Win32: real pipe instances made with
// CreateNamedPipeW (inbound, byte mode, 4 MiB buffers, overlapped, no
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
#include <cstring>
#include <new>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32/win32_named_record.h"

namespace hlxpipe::platform {
namespace win32 {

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

bool NamedInstance::readPipe(HANDLE pipe, void* buffer, uint32_t length, DWORD* n) {
  *n = 0;
  Overlapped o;
  DWORD error = ERROR_SUCCESS;
  bool ok = false;
  if (::ReadFile(pipe, buffer, length, nullptr, &o.ov)) {
    ok = ::GetOverlappedResult(pipe, &o.ov, n, FALSE) != 0;
    if (!ok) error = ::GetLastError();
  } else {
    error = ::GetLastError();
    ok = error == ERROR_IO_PENDING && finishOverlapped(*this, pipe, o, n, &error);
  }
  if (!ok) return failNamed(error);  // 109: the client has gone or was dropped
  return *n > 0 || fail(kErrorBrokenPipe);
}

bool NamedInstance::takeAhead(void* buffer, uint32_t length, uint32_t* got) {
  if (aheadAt_ == aheadEnd_ || aheadEpoch_ != clientEpoch_.load()) {
    aheadAt_ = aheadEnd_ = 0;
    return false;
  }
  const uint32_t n = std::min(length, aheadEnd_ - aheadAt_);
  std::memcpy(buffer, ahead_.get() + aheadAt_, n);
  aheadAt_ += n;
  *got = n;
  return true;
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
  std::lock_guard<std::mutex> reading(readMutex_);
  if (takeAhead(buffer, length, got)) return true;
  const uint64_t epoch = clientEpoch_.load();
  DWORD n = 0;
  if (!streaming_ || length >= kReadAhead) {
    if (!readPipe(pipe, buffer, length, &n)) return false;
    streaming_ = n == length;  // more is likely waiting
    *got = n;
    return true;
  }
  if (ahead_ == nullptr) ahead_.reset(new (std::nothrow) unsigned char[kReadAhead]);
  if (ahead_ == nullptr) {
    streaming_ = false;
    if (!readPipe(pipe, buffer, length, &n)) return false;
    *got = n;
    return true;
  }
  if (!readPipe(pipe, ahead_.get(), kReadAhead, &n)) return false;
  aheadEpoch_ = epoch;
  aheadAt_ = 0;
  aheadEnd_ = n;
  (void)takeAhead(buffer, length, got);
  // The stream has run dry: the memory goes until it streams again.
  streaming_ = n > length;
  if (!streaming_) ahead_.reset();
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
    clientEpoch_.fetch_add(1);  // what was read ahead of this client is dropped
    // A disconnected Win32 instance refuses clients (231) until it listens
    // again; it listens at once, so a client that comes before the next
    // connectNamedPipe waits for it, as on POSIX.
    connectPending_ = false;
    listen();
  }
  return true;
}

}  // namespace win32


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

}  // namespace hlxpipe::platform
