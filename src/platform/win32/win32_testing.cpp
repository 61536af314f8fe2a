// Test-only operations of the Win32 backend. Switching users needs another
// account's credentials, which a test does not have, so those questions
// answer false honestly; pipes are reached by their Win32 names.
// GetProcessTimes gives the process's CPU time.
#include "platform/platform_testing.h"
#include "platform/win32/win32_named_internal.h"

namespace hlxpipe::platform::testing {

bool isSuperUser() { return false; }

bool becomeUser(uint32_t, uint32_t, bool) {
  setLastError(kErrorAccessDenied);
  return false;
}

bool namedPipeAddress(const char* name, std::string* address) {
  std::wstring wide;
  if (!win32::pipeWideName(name, &wide)) return false;
  *address = win32::toUtf8(wide);
  return true;
}

// Win32 named objects live in the system's namespaces, not in a directory.
std::string namedObjectDirectory() { return std::string(); }

Handle openNamedPipeAtAddress(const char* address, bool checkServer) {
  const std::string name = address != nullptr ? address : "";
  return win32::connectToPipe(win32::toWide(name), name, checkServer);
}

uint64_t processCpuMicros() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& f) {  // 100 ns each
    return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) / 10u;
}

}  // namespace hlxpipe::platform::testing
