// The portable form of starting a program: both streams redirected or none,
// as spawnProcessStreams of the backend does it.
#include "platform/platform.h"

namespace hlxpipe::platform {

bool spawnProcess(const char* program, const char* argument, bool redirect, Handle* childStdin,
                  Handle* childStdout, uint32_t* pid) {
  return spawnProcessStreams(program, argument, redirect, redirect, childStdin, childStdout, pid);
}

}  // namespace hlxpipe::platform
