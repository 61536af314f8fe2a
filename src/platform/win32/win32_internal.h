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

#include "platform/common/handle_object.h"
#include "platform/common/last_error.h"
#include "platform/platform.h"

namespace hlxpipe::platform::win32 {

// ---------------------------------------------------------------- errors
// Maps a Win32 error (GetLastError()) onto the vocabulary of platform.h:
// the codes of the vocabulary are Win32's own numbers and pass unchanged;
// neighbours of the same meaning are folded onto them (a pipe that is
// being closed or not connected is broken, a missing path is a missing
// file, a cancelled operation is a closed handle); the rest is generic.
uint32_t mapWin32(DWORD err);
// fail (store a code as the thread's last error, return false) and
// diagnostic (a line for the hook) are the shared ones.
using common::diagnostic;
using common::fail;
// Stores the mapping of err and returns false.
bool failWin32(DWORD err);

// ---------------------------------------------------------------- text
// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD. ok (may be
// null) is false when the text held an invalid sequence or a NUL.
HLX_UTIL_API std::wstring toWide(const std::string& text, bool* ok = nullptr);
HLX_UTIL_API std::string toUtf8(const std::wstring& text);

// ---------------------------------------------------------------- objects
// Everything a handle names derives from Object. The table holds one
// reference while the handle is open; every call that uses the object holds
// another for its duration, so closing a handle while another thread waits
// on it never frees what that thread uses. OS handles of an object are
// closed by its destructor, once nobody uses them any more.
class Object : public common::HandleObject {
 public:
  Object() = default;
  ~Object() override = default;
};

// The table of src/platform/common with this backend's objects.
inline Handle registerObject(Object* o) { return common::registerObject(o); }
inline Object* acquire(Handle h) { return static_cast<Object*>(common::acquire(h)); }
inline void release(Object* o) { common::release(o); }
template <class T = Object>
using Ref = common::Ref<T>;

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
