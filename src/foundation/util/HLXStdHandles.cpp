// The public way for programs to get their standard stream handles, part
// of the utility layer: it calls the platform layer below it.
#include "hlxpipe/foundation/HLXStdHandles.h"

#include "platform/platform.h"

void* HLXStandardInputHandle() { return hlxpipe::platform::standardInput(); }
void* HLXStandardOutputHandle() { return hlxpipe::platform::standardOutput(); }
bool HLXDetachStandardStreams(bool alsoError) {
  return hlxpipe::platform::detachStandardStreams(alsoError);
}
