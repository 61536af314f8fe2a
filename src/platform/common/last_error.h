// The calling thread's last error and the diagnostic hook, which every
// backend sets and calls the same way; only the mapping of the OS's own
// error numbers onto the vocabulary of platform.h is the backend's.
// Nothing outside src/platform includes this header.
#pragma once

#include <cstdint>
#include <string>

namespace hlxpipe::platform::common {

// Stores code as the calling thread's last error and returns false.
bool fail(uint32_t code);
// Hands a line to the diagnostic hook, when one is installed.
void diagnostic(const std::string& text);

}  // namespace hlxpipe::platform::common
