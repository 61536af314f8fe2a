// POSIX side of residentKb: VmRSS of /proc/<pid>/status.
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/platform_testing.h"

namespace hlxpipe::platform::testing {

// Scans the status text for one line; a process that is gone, or a zombie, gives -1.
int32_t residentKb(uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // atol skips the blanks and stops at the unit: "VmRSS: 5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<int32_t>(std::atol(line.c_str() + 6));
  }
  return -1;
}

}  // namespace hlxpipe::platform::testing
