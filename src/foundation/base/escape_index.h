// EscapeIndex: where the bytes that must be escaped in an item text (those
// that end a name, a value or an element, and the escape mark; see
// isSpecialByte in item_scan.h) sit in the attribute items of a packet
// line, as one bit per byte. Internal to the base library.
//
// The short reader looks for the next such byte some fifteen times per line,
// and each look starts where the last one ended: done one at a time, every
// search waits for the one before it. The index finds them all up front, in
// sixteen-byte blocks that do not wait on each other, and each look is then
// a shift and a count of trailing zeros. It covers the first kCovered bytes;
// a look past them falls back to findSpecial.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "foundation/base/item_scan.h"

namespace hlxpipe::detail {

class EscapeIndex {
 public:
  static constexpr std::size_t kCovered = 256;

  // With indexed false nothing is indexed up front and every look is a
  // findSpecial: for a line whose items are mostly matched by key, with
  // few looks to make.
  EscapeIndex(const char* begin, const char* end, bool indexed) noexcept
      : begin_(begin), end_(end) {
    const auto size = static_cast<std::size_t>(end - begin);
    covered_ = !indexed ? 0 : size < kCovered ? size : kCovered;
    std::size_t at = 0;
#if defined(__SSE2__)
    // Whole words first, each from four loads that do not wait on each
    // other and built in a register.
    const auto* bytes = reinterpret_cast<const unsigned char*>(begin);
    for (; covered_ - at >= 64; at += 64) {
      words_[at / 64] = uint64_t{specialMask16(bytes + at)} |
                        uint64_t{specialMask16(bytes + at + 16)} << 16 |
                        uint64_t{specialMask16(bytes + at + 32)} << 32 |
                        uint64_t{specialMask16(bytes + at + 48)} << 48;
    }
    uint64_t word = 0;
    for (; covered_ - at >= 16; at += 16) word |= uint64_t{specialMask16(bytes + at)} << (at % 64);
    if (at != covered_ && size >= 16) {
      // The last, partial block: the sixteen bytes that end where it ends,
      // of which those before it were seen already.
      const auto left = static_cast<unsigned>(covered_ - at);
      word |= uint64_t{specialMask16(bytes + covered_ - 16) >> (16 - left)} << (at % 64);
      at = covered_;
    }
#else
    uint64_t word = 0;
#endif
    const unsigned char* table = kSpecialTable.special;
    for (; at < covered_; ++at)
      word |= uint64_t{table[static_cast<unsigned char>(begin[at])]} << (at % 64);
    // The word the text ends in, if it ends inside one; find() looks at
    // no word after it.
    if (covered_ % 64 != 0) words_[covered_ / 64] = word;
    lastWord_ = (covered_ + 63) / 64;
  }

  // The first byte to escape at or after p (within the indexed text), or its end.
  // Taken whole into its callers: it runs some fifteen times per line, and
  // the compiler left it a call.
#if defined(__GNUC__)
  __attribute__((always_inline))
#endif
  const char* find(const char* p) const noexcept {
    auto offset = static_cast<std::size_t>(p - begin_);
    if (offset < covered_) {
      std::size_t word = offset / 64;
      uint64_t bits = words_[word] & (~uint64_t{0} << (offset % 64));
      for (;;) {
        if (bits != 0) return begin_ + word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        if (++word >= lastWord_) break;
        bits = words_[word];
      }
      offset = covered_;
    }
    return offset >= static_cast<std::size_t>(end_ - begin_) ? end_
                                                             : findSpecial(begin_ + offset, end_);
  }

 private:
  static constexpr std::size_t kWords = kCovered / 64;
  const char* begin_;
  const char* end_;
  std::size_t covered_ = 0;
  std::size_t lastWord_ = 0;  // the words past the last that holds a byte are not set
  uint64_t words_[kWords];
};

}  // namespace hlxpipe::detail
