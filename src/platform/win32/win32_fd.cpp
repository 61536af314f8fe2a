// Byte handles of the Win32 backend: files opened by path, anonymous pipes,
// and the standard streams' OS handles, with reads and writes that closing
// the handle ends.
//
// Anonymous pipes are uniquely named one-instance pipes, the usual practice,
// because CreatePipe's handles cannot do overlapped I/O: the read end is the
// server end, read with overlapped I/O waited together with the close event;
// the write end is the client end, opened overlapped as well and written
// through a RoomWriter, whose one outstanding write tells when the pipe has
// room again and which a close ends. Handles that this process did not make (inherited standard
// streams) do plain synchronous I/O; closing the handle cancels it with
// CancelSynchronousIo on every thread inside a call.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/win32/win32_fd.h"
#include "platform/win32/win32_named_internal.h"

namespace hlxpipe::platform {
namespace win32 {
namespace {

constexpr DWORD kPipeBuffer = 65536;    // each direction of an anonymous pipe
constexpr uint32_t kFullWaitMs = 50;    // a blocking write looks at the close this often
constexpr int kCancelTries = 50;        // a thread not yet inside its call is retried, 1 ms apart

}  // namespace

ByteHandle::ByteHandle(HANDLE os, bool canRead, bool canWrite, Mode mode)
    : os_(os), canRead_(canRead), canWrite_(canWrite), mode_(mode) {
  const DWORD type = ::GetFileType(os);
  pipe_ = type == FILE_TYPE_PIPE;
  if (mode == Mode::kOverlappedWrite) writer_ = std::make_unique<RoomWriter>(*this, os);
}

ByteHandle::~ByteHandle() {
  writer_.reset();  // its outstanding write ends before the handle goes
  if (os_ != nullptr && os_ != INVALID_HANDLE_VALUE) ::CloseHandle(os_);
}

void ByteHandle::closing() {
  ClosableObject::closing();
  // Synchronous calls have no event to wait on: cancel them. A thread that
  // has registered but not yet entered its call reports ERROR_NOT_FOUND and
  // is tried again, briefly; it also sees closed_ before its next call.
  for (int tries = 0; tries < kCancelTries; ++tries) {
    bool missed = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (HANDLE thread : busy_) {
        if (!::CancelSynchronousIo(thread) && ::GetLastError() == ERROR_NOT_FOUND) missed = true;
      }
      if (busy_.empty()) return;
    }
    if (!missed) return;
    ::Sleep(1);
  }
}

bool ByteHandle::enterSync(HANDLE* self) {
  *self = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                         self, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    *self = nullptr;  // no cancel for this call; it still works
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (closed_) {
    if (*self != nullptr) ::CloseHandle(*self);
    *self = nullptr;
    return fail(kErrorInvalidHandle);
  }
  if (*self != nullptr) busy_.push_back(*self);
  return true;
}

void ByteHandle::leaveSync(HANDLE self) {
  if (self == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    busy_.erase(std::find(busy_.begin(), busy_.end(), self));
  }
  ::CloseHandle(self);
}

// A failed call's error; a call that a close cancelled reports the close.
bool ByteHandle::failCall(DWORD err) {
  if (isClosed() || err == ERROR_OPERATION_ABORTED) return fail(kErrorInvalidHandle);
  return failWin32(err);
}

bool ByteHandle::read(void* buffer, uint32_t length, uint32_t* got) {
  *got = 0;
  if (!canRead_) return fail(kErrorAccessDenied);
  if (length == 0) return true;
  return mode_ == Mode::kOverlappedRead ? readOverlapped(buffer, length, got)
                                        : readSync(buffer, length, got);
}

bool ByteHandle::readOverlapped(void* buffer, uint32_t length, uint32_t* got) {
  if (isClosed()) return fail(kErrorInvalidHandle);
  Overlapped o;
  if (o.ov.hEvent == nullptr) return failWin32(::GetLastError());
  DWORD n = 0;
  if (!::ReadFile(os_, buffer, length, &n, &o.ov)) {
    DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) return failCall(err);
    if (!finishOverlapped(*this, os_, o, &n, &err)) return failCall(err);
  }
  *got = n;
  // A byte pipe never reads zero bytes unless a writer wrote nothing.
  return true;
}

bool ByteHandle::readSync(void* buffer, uint32_t length, uint32_t* got) {
  HANDLE self = nullptr;
  if (!enterSync(&self)) return false;
  DWORD n = 0;
  const bool ok = ::ReadFile(os_, buffer, length, &n, nullptr) != 0;
  const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  leaveSync(self);
  if (!ok) {
    if (err == ERROR_HANDLE_EOF && !pipe_) return true;  // the end of a file
    return failCall(err);
  }
  if (isClosed()) return fail(kErrorInvalidHandle);
  *got = n;
  return true;
}

bool ByteHandle::write(const void* data, uint32_t length, uint32_t* written) {
  *written = 0;
  if (!canWrite_) return fail(kErrorAccessDenied);
  if (writer_ != nullptr) return writer_->write(data, length, written, kFullWaitMs);
  return writeSync(data, length, written);
}

bool ByteHandle::writeSync(const void* data, uint32_t length, uint32_t* written) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (*written < length) {
    HANDLE self = nullptr;
    if (!enterSync(&self)) return false;
    DWORD n = 0;
    const bool ok = ::WriteFile(os_, bytes + *written, length - *written, &n, nullptr) != 0;
    const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    leaveSync(self);
    if (!ok) return failCall(err);
    *written += n;
    if (n == 0 && *written < length) return fail(kErrorGeneric);  // a device that takes nothing
  }
  return true;
}

bool ByteHandle::writeNow(const void* data, uint32_t length, uint32_t* written) {
  *written = 0;
  if (!canWrite_) return fail(kErrorAccessDenied);
  if (isClosed()) return fail(kErrorInvalidHandle);
  if (writer_ != nullptr) return writer_->writeNow(data, length, written);
  // A file or terminal takes everything; so does, in the end, a pipe that
  // another process gave us, whose mode we must not change for it.
  return writeSync(data, length, written);
}

bool ByteHandle::waitWritable(uint32_t timeoutMs) {
  if (!canWrite_ || isClosed()) return fail(kErrorInvalidHandle);
  if (writer_ == nullptr) return true;  // its writes never wait for room
  return writer_->waitWritable(timeoutMs);
}

bool ByteHandle::flush() {
  if (isClosed()) return fail(kErrorInvalidHandle);
  return true;
}

Handle registerOsHandle(HANDLE os, bool canRead, bool canWrite, bool overlapped) {
  const ByteHandle::Mode mode = overlapped ? ByteHandle::Mode::kOverlappedRead
                                           : ByteHandle::Mode::kSync;
  return registerObject(new ByteHandle(os, canRead, canWrite, mode));
}

HANDLE osHandleOf(Handle h) {
  Ref<ByteHandle> ref(h);
  ByteHandle* b = ref.get();
  return b == nullptr ? nullptr : b->os();
}

namespace {

// A name no other pipe has: the process, a counter and the clock.
std::wstring anonymousPipeName() {
  static std::atomic<uint32_t> counter{0};
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  return L"\\\\.\\pipe\\hlxpipe-anonymous-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter.fetch_add(1)) + L"-" +
         std::to_wstring(static_cast<uint64_t>(now.QuadPart));
}

}  // namespace

bool makePipePair(bool overlappedRead, bool overlappedWrite, HANDLE* readOs, HANDLE* writeOs) {
  SECURITY_ATTRIBUTES* sa = privateAttributes();  // this user only; null: the default DACL
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::wstring name = anonymousPipeName();
    // FILE_FLAG_FIRST_PIPE_INSTANCE: the name must be new, so nobody else
    // can have made it first and be waiting on the other end.
    HANDLE r = ::CreateNamedPipeW(
        name.c_str(),
        PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE |
            (overlappedRead ? FILE_FLAG_OVERLAPPED : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kPipeBuffer, kPipeBuffer, 0, sa);
    if (r == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) continue;  // name taken
      return failWin32(err);
    }
    // FILE_READ_ATTRIBUTES lets the write end ask about the pipe's state.
    HANDLE w = ::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr,
                             OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | (overlappedWrite ? FILE_FLAG_OVERLAPPED : 0),
                             nullptr);
    if (w == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      ::CloseHandle(r);
      return failWin32(err);
    }
    *readOs = r;
    *writeOs = w;
    return true;
  }
  return fail(kErrorGeneric);
}

}  // namespace win32

Handle openFile(const char* path, bool read, bool write, bool append) {
  if (path == nullptr || *path == '\0') {
    win32::fail(kErrorFileNotFound);
    return invalidHandle();
  }
  bool clean = false;
  const std::wstring wide = win32::toWide(path, &clean);
  if (!clean) {
    win32::fail(kErrorInvalidName);
    return invalidHandle();
  }
  const bool writes = write || append;
  DWORD access = read ? GENERIC_READ : 0;
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
  if (append) {
    access |= FILE_APPEND_DATA | SYNCHRONIZE;
  } else if (writes) {
    access |= GENERIC_WRITE;
  }
  HANDLE os = ::CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (os == INVALID_HANDLE_VALUE) {
    win32::failWin32(::GetLastError());
    return invalidHandle();
  }
  Handle h = win32::registerOsHandle(os, read, writes, false);
  if (h == nullptr) return invalidHandle();
  setLastError(kErrorSuccess);
  return h;
}

bool createPipe(Handle* readEnd, Handle* writeEnd) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!win32::makePipePair(true, true, &r, &w)) return false;
  Handle rh = win32::registerObject(
      new win32::ByteHandle(r, true, false, win32::ByteHandle::Mode::kOverlappedRead));
  if (rh == nullptr) {
    ::CloseHandle(w);
    return false;
  }
  Handle wh = win32::registerObject(
      new win32::ByteHandle(w, false, true, win32::ByteHandle::Mode::kOverlappedWrite));
  if (wh == nullptr) {
    (void)closeHandle(rh);
    return win32::fail(kErrorGeneric);
  }
  *readEnd = rh;
  *writeEnd = wh;
  setLastError(kErrorSuccess);
  return true;
}

}  // namespace hlxpipe::platform

namespace hlxpipe::platform {

// No readiness set yet: a pipe's readiness on Windows is an overlapped read
// of its own, so every reading device keeps its reader thread.
Handle createReadySet() {
  setLastError(kErrorGeneric);
  return invalidHandle();
}

bool joinReadySet(Handle, Handle, uint64_t) {
  setLastError(kErrorGeneric);
  return false;
}

void leaveReadySet(Handle, Handle) {}

int32_t takeReady(Handle, uint64_t*, int32_t) { return 0; }

}  // namespace hlxpipe::platform
