// TStr: the UTF-16LE copies that Windows-facing callers take of a text.
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include "hlxpipe/foundation/TStr.h"

namespace {

// Decodes one UTF-8 sequence at text[i]; returns the code point and sets
// len, or U+FFFD with len 1 for a byte that starts no valid sequence.
char32_t decodeUtf8(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so these
  // bytes fall through to U+FFFD.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (i + need >= text.size()) return 0xFFFD;  // sequence cut off by the end
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0u) != 0x80u) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // The minimum turns away overlong forms: E0 80 80 decodes to 0, below 0x800. len is still 1
  // here, so the caller resumes at the very next byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return cp;
}

char16_t littleEndian(char16_t unit) {
  if constexpr (std::endian::native == std::endian::big) {
    return static_cast<char16_t>(((unit & 0xFFu) << 8) | (unit >> 8));
  }
  return unit;
}

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  // The byte count is an upper bound: one to three bytes give one unit, four give two, and a bad
  // byte gives one.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t cp = decodeUtf8(text, i, len);
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves v = 0xF600, split into the high ten bits 0x3D and the low ten 0x200: units
      // D83D and DE00.
      const char32_t v = cp - 0x10000;
      out.push_back(littleEndian(static_cast<char16_t>(0xD800 + (v >> 10))));
      out.push_back(littleEndian(static_cast<char16_t>(0xDC00 + (v & 0x3FF))));
    } else {
      out.push_back(littleEndian(static_cast<char16_t>(cp)));
    }
  }
  return out;
}

}  // namespace

// Each call frees the block that the previous call returned, so a caller must not hold that
// pointer across calls. A failed allocation gives an empty literal, which must not be freed.
const char16_t* TStr::toUtf16LE() const {
  char16_t* fresh = utf16le_alloc();
  memory_free(utf16_);
  utf16_ = fresh;
  return utf16_ != nullptr ? utf16_ : u"";
}

// The caller owns the block and returns it through memory_free. The extra unit holds the
// terminator that c_str() supplies.
char16_t* TStr::utf16le_alloc() const {
  const std::u16string units = toUtf16(bytes_);
  auto* block = static_cast<char16_t*>(memory_allocate((units.size() + 1) * sizeof(char16_t)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, units.c_str(), (units.size() + 1) * sizeof(char16_t));
  return block;
}
