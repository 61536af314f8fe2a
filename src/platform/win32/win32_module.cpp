// Win32: the file of a loaded module (DLL or program) from an address in it.
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_internal.h"

namespace hlxpipe::platform {

// Returns the UTF-8 length without the NUL, or 0 on failure; a result not below capacity means the
// buffer was left untouched.
uint32_t modulePathOf(const void* address, char* buffer, uint32_t capacity) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
    return 0;
  }
  std::wstring wide(512, L'\0');
  for (;;) {
    const DWORD got = ::GetModuleFileNameW(module, wide.data(), static_cast<DWORD>(wide.size()));
    if (got == 0) return 0;
    // A truncated path returns the full buffer size, so only a smaller count proves it whole; 512
    // doubles up to 32768 before giving up.
    if (got < wide.size()) {
      wide.resize(got);
      break;
    }
    if (wide.size() >= 32768) return 0;
    wide.resize(wide.size() * 2);
  }
  const std::string path = win32::toUtf8(wide);
  if (path.empty() || path.size() >= 0xFFFFFFFFu) return 0;
  // Strictly less leaves room for the NUL: a 10-byte path needs capacity 11.
  if (buffer != nullptr && path.size() < capacity) std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<uint32_t>(path.size());
}

}  // namespace hlxpipe::platform
