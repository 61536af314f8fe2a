// POSIX: the file of a loaded module, as the dynamic loader knows it.
#include <dlfcn.h>

#include <cstring>

#include "platform/platform.h"

namespace hlxpipe::platform {

uint32_t modulePathOf(const void* address, char* buffer, uint32_t capacity) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return 0;
  const std::size_t length = std::strlen(info.dli_fname);
  if (length == 0 || length >= 0xFFFFFFFFu) return 0;
  if (buffer != nullptr && length < capacity) std::memcpy(buffer, info.dli_fname, length + 1);
  return static_cast<uint32_t>(length);
}

}  // namespace hlxpipe::platform
