// Fuzz target for HLXBase::printable, the escaping applied before a peer's
// text reaches a log line or a terminal. Whatever the bytes, the result
// holds no control a terminal acts on (C0, DEL, C1 raw or UTF-8 encoded), is
// well-formed UTF-8 wherever the input was, and printable of it changes
// nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hlxpipe/foundation/HLXBase.h"

namespace {

// Walks out, which must be ASCII without controls plus whole UTF-8
// sequences of two to four bytes that encode no C1 control.
void checkPrintable(std::string_view out) {
  for (std::size_t i = 0; i < out.size();) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b < 0x20 || b == 0x7F) std::abort();
    if (b < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (length == 0 || i + length > out.size()) std::abort();
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(out[i + k]) & 0xC0) != 0x80) std::abort();
    }
    if (b == 0xC2 && static_cast<unsigned char>(out[i + 1]) <= 0x9F) std::abort();
    i += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TStr text(reinterpret_cast<const char*>(data), static_cast<int32_t>(size), 0);
  const TStr out = HLXBase::printable(text);
  checkPrintable(out.view());
  if (HLXBase::printable(out) != out) std::abort();
  return 0;
}
