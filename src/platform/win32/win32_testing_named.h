// Test-only questions about the named objects of the Win32 backend, which
// the tests cannot ask themselves (they include no Win32 header). Not part
// of the library's working contract.
#pragma once

#include <string>

#include "platform/platform.h"

namespace hlxpipe::platform::testing {

// True when the system object behind h (a named-pipe instance or a named
// mutex) has a DACL that allows the current user and nobody else, as read
// back from the system; otherwise false with *why saying what was found.
HLX_UTIL_API bool grantsCurrentUserOnly(Handle h, std::string* why);

// Takes the named mutex on a thread that then ends without releasing it,
// so the mutex is abandoned (the handle is kept open until the process
// ends). True once the thread has ended holding it.
HLX_UTIL_API bool abandonMutex(const char* name);

}  // namespace hlxpipe::platform::testing
