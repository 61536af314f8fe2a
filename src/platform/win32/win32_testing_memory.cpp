// Win32 side of residentKb: the working set that the process's memory
// counters report.
#include <windows.h>
#include <psapi.h>

#include "platform/platform_testing.h"

namespace hlxpipe::platform::testing {

int32_t residentKb(uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE,
                                 static_cast<DWORD>(pid));
  if (process == nullptr) return -1;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  const BOOL ok = ::K32GetProcessMemoryInfo(process, &counters, sizeof counters);
  ::CloseHandle(process);
  return ok ? static_cast<int32_t>(counters.WorkingSetSize / 1024) : -1;
}

}  // namespace hlxpipe::platform::testing
