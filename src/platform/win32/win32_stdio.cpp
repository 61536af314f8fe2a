// The OS side of the standard streams on Win32 (the stream objects and the
// calls of platform.h are in common/standard_streams.cpp).
//
// The handle of a standard stream reads and writes a duplicate of the
// process's standard handle, so closing it can wake a reader (the duplicate
// is what the reader's call uses). Closing the stream, or detaching the
// streams, points the C runtime's stream number and the process's standard
// handle at the NUL device: the old system handle is closed for good and
// its value is never left behind in a place a later object could take.
//
// When the library is loaded the C runtime's standard streams are switched
// to binary mode, so "\n" written by a program stays "\n" (text mode makes
// it "\r\n", which the line protocol would read as a stray byte).
#include <fcntl.h>
#include <io.h>

#include "platform/common/standard_streams.h"
#include "platform/win32/win32_fd.h"

namespace hlxpipe::platform::common {
namespace {

constexpr DWORD kStdIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

bool binaryStreams() {
  for (int fd = 0; fd < 3; ++fd) ::_setmode(fd, _O_BINARY);
  return true;
}

[[maybe_unused]] const bool kBinaryAtLoad = binaryStreams();

bool usableOs(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace

Handle copyStandardStream(int number) {
  const HANDLE os = ::GetStdHandle(kStdIds[number]);
  if (!usableOs(os)) return nullptr;
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), os, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return win32::registerOsHandle(copy, number == 0, number != 0, false);
}

Handle openNullStream(int number) {
  HANDLE null = ::CreateFileW(L"NUL", number == 0 ? GENERIC_READ : GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  if (null == INVALID_HANDLE_VALUE) return nullptr;
  return win32::registerOsHandle(null, number == 0, number != 0, false);
}

bool pointStreamAtNull(int number) {
  const int null = ::_open("NUL", number == 0 ? _O_RDONLY | _O_BINARY : _O_WRONLY | _O_BINARY);
  if (null < 0) return win32::fail(kErrorFileNotFound);
  if (::_dup2(null, number) != 0) {
    ::_close(null);
    return win32::fail(kErrorGeneric);
  }
  ::_close(null);
  // _dup2 sets the standard handle of a console program; a GUI one may not.
  const auto os = reinterpret_cast<HANDLE>(::_get_osfhandle(number));
  if (usableOs(os)) ::SetStdHandle(kStdIds[number], os);
  return true;
}

}  // namespace hlxpipe::platform::common
