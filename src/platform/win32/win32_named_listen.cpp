// How a Win32 server instance waits for its client: an overlapped
// ConnectNamedPipe whose event the name's instances share, the check of the
// client's user, and the hand-over of a client that Win32 gave to a sibling
// instance that nobody waits on.
#include <utility>

#include "platform/win32/win32_named_record.h"

namespace hlxpipe::platform::win32 {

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

}  // namespace hlxpipe::platform::win32
