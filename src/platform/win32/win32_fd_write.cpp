// The write side of a pipe end that this backend made: a client end opened
// with FILE_FLAG_OVERLAPPED in the pipe's ordinary blocking mode.
//
// Win32 has no event for "room in a pipe", and Wine reports no write quota
// for a client end, so neither a wait nor a query can tell a full pipe
// from one with room. An overlapped write can: it completes at once while
// the pipe has room, and stays pending until the reader has taken enough.
// So at most one write is outstanding: its bytes count as taken (the
// system holds them and the reader gets them in order), a further writeNow
// takes nothing until it completes, and the wait for room is a wait for
// its completion together with the close event.
//
// Pending I/O is normally cancelled when the thread that started it ends,
// and the threads that write (a sender's) may be short-lived. I/O on a
// handle bound to a completion port, with no event in its OVERLAPPED,
// belongs to the handle instead (on Windows since Vista, and on Wine): so
// every such handle is bound to one completion port of the process, whose
// thread hands each completion to the write's own event.
#include <cstring>

#include "platform/win32/win32_fd.h"

namespace hlxpipe::platform::win32 {

struct RoomWriter::Op {
  OVERLAPPED ov{};  // first: the completion carries its address
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD error = ERROR_SUCCESS;  // written by the completion thread before done
  unsigned char stage[kStage];
  ~Op() {
    if (done != nullptr) ::CloseHandle(done);
  }
};

namespace {

constexpr DWORD kCancelWaitMs = 5000;  // a cancelled write ends at once; bound it anyway

DWORD WINAPI completionThread(void* port) {
  for (;;) {
    DWORD n = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    const BOOL ok = ::GetQueuedCompletionStatus(static_cast<HANDLE>(port), &n, &key, &ov, INFINITE);
    if (ov == nullptr) {
      if (!ok) ::Sleep(10);  // the port itself failed: do not spin
      continue;
    }
    auto* op = reinterpret_cast<RoomWriter::Op*>(ov);
    op->error = ok ? ERROR_SUCCESS : ::GetLastError();
    ::SetEvent(op->done);
  }
}

// The process's completion port, with its thread; null when either could
// not be made (writes then still work, but a pending one ends with its
// thread).
HANDLE completionPort() {
  static const HANDLE port = [] {
    HANDLE p = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (p == nullptr) return p;
    HANDLE t = ::CreateThread(nullptr, 64 * 1024, &completionThread, p, 0, nullptr);
    if (t == nullptr) {
      ::CloseHandle(p);
      return static_cast<HANDLE>(nullptr);
    }
    ::CloseHandle(t);
    return p;
  }();
  return port;
}

}  // namespace

RoomWriter::RoomWriter(ClosableObject& owner, HANDLE os)
    : owner_(owner), os_(os), op_(new Op) {
  HANDLE port = completionPort();
  if (port != nullptr && ::CreateIoCompletionPort(os, port, 1, 0) == port) {
    bound_ = true;
    skipOnSuccess_ = ::SetFileCompletionNotificationModes(
                         os, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != 0;
  }
}

RoomWriter::~RoomWriter() {
  // The system writes from the stage until the operation ends; a write
  // still waiting for room goes with the handle. Should it not end, the Op
  // is left to the system rather than freed under it.
  if (pending_) {
    ::CancelIoEx(os_, &op_->ov);
    if (::WaitForSingleObject(bound_ ? op_->done : op_->ov.hEvent, kCancelWaitMs) != WAIT_OBJECT_0) {
      return;
    }
  }
  delete op_;
}

bool RoomWriter::failCall(DWORD err) {
  if (owner_.isClosed() || err == ERROR_OPERATION_ABORTED) return fail(kErrorInvalidHandle);
  return failWin32(err);
}

HANDLE RoomWriter::doneEvent() const { return bound_ ? op_->done : op_->ov.hEvent; }

RoomWriter::Settled RoomWriter::settle() {
  if (!pending_) return Settled::kIdle;
  if (::WaitForSingleObject(doneEvent(), 0) != WAIT_OBJECT_0) return Settled::kPending;
  pending_ = false;
  DWORD err = op_->error;
  if (!bound_) {
    DWORD n = 0;
    err = ::GetOverlappedResult(os_, &op_->ov, &n, FALSE) ? ERROR_SUCCESS : ::GetLastError();
  }
  if (err == ERROR_SUCCESS) return Settled::kIdle;
  failCall(err);
  return Settled::kFailed;
}

// Starts one write of n bytes from the stage. *pending when it waits for
// room; false with lastError when it failed.
bool RoomWriter::issue(DWORD n, bool* pending) {
  *pending = false;
  op_->ov = OVERLAPPED{};
  op_->error = ERROR_SUCCESS;
  ::ResetEvent(op_->done);
  // Unbound (no completion port), the OVERLAPPED carries the event itself.
  if (!bound_) op_->ov.hEvent = op_->done;
  if (::WriteFile(os_, op_->stage, n, nullptr, &op_->ov)) {
    // Done at once; unless told otherwise, the port still posts it, and
    // the next write must not start before that has arrived.
    if (bound_ && !skipOnSuccess_) *pending = true;
    return true;
  }
  const DWORD err = ::GetLastError();
  if (err != ERROR_IO_PENDING) return failCall(err);
  *pending = true;
  return true;
}

bool RoomWriter::pending() {
  std::lock_guard<std::mutex> guard(mutex_);
  return settle() == Settled::kPending;
}

bool RoomWriter::writeNow(const void* data, uint32_t length, uint32_t* written) {
  *written = 0;
  std::lock_guard<std::mutex> guard(mutex_);
  if (owner_.isClosed()) return fail(kErrorInvalidHandle);
  if (op_->done == nullptr) return fail(kErrorGeneric);
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (*written < length) {
    const Settled s = settle();
    if (s == Settled::kFailed) return *written > 0;  // what went counts; the next call reports it
    if (s == Settled::kPending) break;               // full: takes nothing more
    const DWORD n = std::min<DWORD>(kStage, length - *written);
    std::memcpy(op_->stage, bytes + *written, n);
    bool pending = false;
    if (!issue(n, &pending)) return *written > 0;
    pending_ = pending;
    *written += n;  // the system has them; they reach the reader once it reads
  }
  return true;
}

bool RoomWriter::waitWritable(uint32_t timeoutMs) {
  HANDLE ev = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (owner_.isClosed()) return fail(kErrorInvalidHandle);
    const Settled s = settle();
    if (s != Settled::kPending) return true;  // room, or a failure the next write reports
    ev = doneEvent();
  }
  // The event lives as long as this object, which the caller's reference
  // keeps; a write started meanwhile by another thread reuses it, and the
  // wait then ends when that one completes.
  switch (owner_.waitEvent(ev, timeoutMs)) {
    case ClosableObject::Outcome::kDone:
      return true;
    case ClosableObject::Outcome::kClosed:
      return false;  // kErrorInvalidHandle
    case ClosableObject::Outcome::kTimedOut:
      break;
  }
  return false;  // kWaitTimeout
}

bool RoomWriter::write(const void* data, uint32_t length, uint32_t* written, uint32_t stepMs) {
  *written = 0;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Until no byte waits for room any more: a write that returned could
  // otherwise be cancelled by the close that follows it.
  for (;;) {
    uint32_t n = 0;
    if (*written < length && !writeNow(bytes + *written, length - *written, &n)) return false;
    *written += n;
    bool busy = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      const Settled s = settle();
      if (s == Settled::kFailed) return false;
      busy = s == Settled::kPending;
    }
    if (*written == length && !busy) return true;
    if (!waitWritable(stepMs) && lastError() != kWaitTimeout) return false;
  }
}

}  // namespace hlxpipe::platform::win32
