// The heap policy of the Win32 backend. The process heap maps very large
// blocks on their own and offers no setting to keep them, so
// retainFreedMemory changes nothing here.
#include "platform/win32/win32_internal.h"

namespace hlxpipe::platform {

void retainFreedMemory(bool retain) { (void)retain; }

void releaseFreedMemory() { (void)HeapCompact(GetProcessHeap(), 0); }

}  // namespace hlxpipe::platform
