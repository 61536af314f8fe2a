// HLXBase::printable: a copy of a text that is safe to put in a log line or
// on a terminal, with control bytes and broken UTF-8 written as \xNN.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hlxpipe/foundation/HLXBase.h"

namespace {

// The length of the well-formed UTF-8 sequence that starts at text[at], or 0
// when the bytes there are not one: a stray continuation byte, a lead byte
// that cannot start a sequence, an overlong form, a surrogate, a code point
// past U+10FFFF or a sequence cut short. Follows the table of well-formed
// byte sequences in the Unicode standard (chapter 3, table 3-7).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  unsigned char low = 0x80;  // allowed range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong three-byte form
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong four-byte form
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  if (second < low || second > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if (next < 0x80 || next > 0xBF) return 0;
  }
  return length;
}

void appendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

// A C1 control (U+0080..U+009F) is encoded as C2 80..C2 9F. Terminals act on
// these as they do on the raw 8-bit bytes (U+009B is CSI), so they are
// escaped byte by byte like any other control.
bool isC1Control(std::string_view text, std::size_t at, std::size_t length) {
  return length == 2 && static_cast<unsigned char>(text[at]) == 0xC2 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

}  // namespace

TStr HLXBase::printable(const TStr& text) {
  const std::string_view in = text.view();
  std::string out;
  out.reserve(in.size());
  std::size_t at = 0;
  // Escaping may make the text four times longer; what would take it past
  // what a TStr holds is cut off at a whole piece.
  constexpr std::size_t kRoom = static_cast<std::size_t>(TStr::kMaxLength) - 8;
  while (at < in.size() && out.size() <= kRoom) {
    const auto byte = static_cast<unsigned char>(in[at]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        appendEscaped(out, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++at;
      continue;
    }
    const std::size_t length = utf8SequenceLength(in, at);
    if (length == 0) {
      // Only the first byte is taken as broken: the bytes after it may start
      // a sequence of their own.
      appendEscaped(out, byte);
      ++at;
    } else if (isC1Control(in, at, length)) {
      appendEscaped(out, byte);
      appendEscaped(out, static_cast<unsigned char>(in[at + 1]));
      at += length;
    } else {
      out.append(in.substr(at, length));
      at += length;
    }
  }
  return TStr(std::move(out));
}
