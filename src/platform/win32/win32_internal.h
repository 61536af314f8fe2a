// Internal pieces shared by the files of the Win32 backend: the object base
// of every handle, error mapping, UTF-8/UTF-16 conversion, and the alerts
// and threads that the other files build on.
// Nothing outside src/platform/win32 includes this header.
//
// Ready for the other files: Object (reference counted, the same virtuals
// as the POSIX backend's Object, a closing() hook that closeHandle calls
// right after markClosed so waiters can be woken), registerObject /
// acquire / release / Ref<T> over the shared table in src/platform/common,
// fail / failWin32 / diagnostic, toWide / toUtf8. Overlapped waits that a
// close ends are ClosableObject in win32_named_internal.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/common/handle_table.h"
#include "platform/platform.h"

namespace hlxpipe::platform::win32 {

// ---------------------------------------------------------------- errors
// Maps a Win32 error (GetLastError()) onto the vocabulary of platform.h:
// the codes of the vocabulary are Win32's own numbers and pass unchanged;
// neighbours of the same meaning are folded onto them (a pipe that is
// being closed or not connected is broken, a missing path is a missing
// file, a cancelled operation is a closed handle); the rest is generic.
uint32_t mapWin32(DWORD err);
// Stores code as the calling thread's last error and returns false.
bool fail(uint32_t code);
// Stores the mapping of err and returns false.
bool failWin32(DWORD err);
// Hands a line to the diagnostic hook, when one is installed.
void diagnostic(const std::string& text);

// ---------------------------------------------------------------- text
// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD. ok (may be
// null) is false when the text held an invalid sequence or a NUL.
std::wstring toWide(const std::string& text, bool* ok = nullptr);
std::string toUtf8(const std::wstring& text);

// ---------------------------------------------------------------- objects
// Everything a handle names derives from Object. The table holds one
// reference while the handle is open; every call that uses the object holds
// another for its duration, so closing a handle while another thread waits
// on it never frees what that thread uses. OS handles of an object are
// closed by its destructor, once nobody uses them any more.
class Object : public common::TableEntry {
 public:
  Object() = default;
  ~Object() override = default;

  // Byte I/O; the defaults refuse with kErrorAccessDenied (flush succeeds).
  virtual bool read(void* buffer, uint32_t length, uint32_t* got);
  virtual bool write(const void* data, uint32_t length, uint32_t* written);
  virtual bool flush();

  // The write that never waits for the reader (writeFileNow) and the wait
  // for room that goes with it (waitForWritable). The defaults refuse with
  // kErrorAccessDenied and kErrorInvalidHandle.
  virtual bool writeNow(const void* data, uint32_t length, uint32_t* written);
  virtual bool waitWritable(uint32_t timeoutMs);

  // The peer of a connected named pipe, as the system reports it; the
  // default refuses with kErrorInvalidHandle (not a named pipe).
  virtual bool peerProcessId(uint32_t* pid);
  // True when nothing written can reach a reader any more; the default
  // cannot tell and says false.
  virtual bool peerClosed();

  // Marks the object closed (closeHandle does, before closing()).
  void markClosed();
  // Called by closeHandle right after markClosed: wakes whatever waits on
  // the object (a close event, a pending operation to cancel).
  virtual void closing() {}
  bool isClosed();

 protected:
  std::mutex mutex_;
  bool closed_ = false;  // guarded by mutex_
};

// Enters o in the table (taking over its first reference) and returns its
// handle; null (and o destroyed) when no value is left.
Handle registerObject(Object* o);
// The object a handle names, with one more reference; null with
// kErrorInvalidHandle when the handle is not open.
Object* acquire(Handle h);
void release(Object* o);

// A reference held for a scope.
template <class T = Object>
class Ref {
 public:
  explicit Ref(Handle h) : object_(acquire(h)) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (object_ != nullptr) release(object_);
  }
  // The object as T, or null when it is not one (lastError set).
  T* get() const;
  explicit operator bool() const { return object_ != nullptr; }

 private:
  Object* object_;
};

template <class T>
T* Ref<T>::get() const {
  if (object_ == nullptr) return nullptr;
  T* typed = dynamic_cast<T*>(object_);
  if (typed == nullptr) fail(kErrorInvalidHandle);
  return typed;
}

// ---------------------------------------------------------------- byte handles
// A handle for an OS file or pipe end that this backend reads and writes
// with overlapped I/O when it can (overlapped is true for handles opened
// with FILE_FLAG_OVERLAPPED), so that closeHandle ends a blocked call.
// The object owns os and closes it when it goes.
Handle registerOsHandle(HANDLE os, bool canRead, bool canWrite, bool overlapped);

// The OS handle behind a byte handle of this backend (a pipe end, a file, a
// standard stream), for handing it to a child; null when h is not one.
// The object stays owned by the table.
HANDLE osHandleOf(Handle h);

}  // namespace hlxpipe::platform::win32
