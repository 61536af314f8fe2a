// Operations that only the tests need: switching the user of a test child
// and reaching a pipe by its backend address, so the checks against other
// users can be exercised; the CPU time the process has used, so a test can
// tell a wait that sleeps from one that spins. Not part of the library's working contract:
// they live in the static library hlx_platform_testing, which only the tests
// link, so no shipped library carries them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace hlxpipe::platform::testing {

// True when the process may switch to another user (root on POSIX).
bool isSuperUser();

// Switches to another user for good: no supplementary groups, then gid,
// then uid. With keepFileAccess the process keeps the one privilege of
// passing file permission checks (CAP_DAC_OVERRIDE on Linux), so it can
// reach another user's pipe and meet the check of the peer's identity
// rather than the directory's permissions. False when any step fails.
bool becomeUser(uint32_t uid, uint32_t gid, bool keepFileAccess);

// The backend address (a socket path on POSIX) of a pipe name; false with
// kErrorInvalidName for a refused name.
bool namedPipeAddress(const char* name, std::string* address);

// The directory that holds every pipe and mutex of the current user.
std::string namedObjectDirectory();

// Opens the pipe at a backend address for writing, as openNamedPipeForWrite
// does; with checkServer false the server's user is not checked, so a test
// can play a foreign peer.
Handle openNamedPipeAtAddress(const char* address, bool checkServer);

// The CPU time (user and system, all threads) the process has used so far,
// in microseconds. std::clock() is not it everywhere: on Windows it counts
// wall time.
uint64_t processCpuMicros();

// The resident memory (working set) of a running process, in kB; -1 when
// it cannot be read (no such process, or no right to look). Lets a test
// bound what a server keeps while a peer floods it.
int32_t residentKb(uint32_t pid);

}  // namespace hlxpipe::platform::testing
