// POSIX side of the operations that only the tests need.
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform_testing.h"
#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform::testing {

// Lets a test started as root go on as an ordinary user, and reach the backend's socket paths and
// CPU time directly.
bool isSuperUser() { return ::geteuid() == 0; }

namespace {

// Leaves exactly CAP_DAC_OVERRIDE permitted and effective.
bool keepOnlyFileAccess() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 takes 64 capability bits as two words; CAP_DAC_OVERRIDE is in the first, and the
  // zeros drop everything else.
  __user_cap_data_struct data[2] = {};
  data[0].permitted = data[0].effective = 1u << CAP_DAC_OVERRIDE;
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

bool becomeUser(uint32_t uid, uint32_t gid, bool keepFileAccess) {
  // Without this, leaving root in setuid would clear the permitted set and leave capset nothing to
  // keep.
  if (keepFileAccess && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return posix::failErrno(errno);
  // Groups before user: once setuid has left root, the process may no longer change them.
  if (::setgroups(0, nullptr) != 0) return posix::failErrno(errno);
  if (::setgid(static_cast<gid_t>(gid)) != 0) return posix::failErrno(errno);
  if (::setuid(static_cast<uid_t>(uid)) != 0) return posix::failErrno(errno);
  // setuid has cleared the effective set even so; this raises the one capability again.
  if (keepFileAccess && !keepOnlyFileAccess()) return posix::failErrno(errno);
  return ::geteuid() == uid && ::getegid() == gid;
}

bool namedPipeAddress(const char* name, std::string* address) {
  return posix::pipePath(name, address);
}

std::string namedObjectDirectory() { return posix::baseDirectory(); }

Handle openNamedPipeAtAddress(const char* address, bool checkServer) {
  const std::string path = address != nullptr ? address : "";
  return posix::connectToSocket(path, path, checkServer);
}

uint64_t processCpuMicros() {
  timespec t{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return 0;
  // Cuts off below a microsecond: 1 s and 2500 ns give 1000002.
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

}  // namespace hlxpipe::platform::testing
