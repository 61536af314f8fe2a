// The byte scans of the item text, shared by its readers and its writer:
// where the next byte that must be escaped is, how many there are, a copy
// of a short run without a call, and the decimal numbers of counts and
// integers. Internal to the base library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The scans and stores that run once or more per item are taken into
// their callers whole: a call apiece would cost more than most of them do.
#if defined(__GNUC__)
#define HLX_ITEM_INLINE inline __attribute__((always_inline))
#else
#define HLX_ITEM_INLINE inline
#endif

namespace hlxpipe::detail {

// Bytes that never appear raw in an item text: controls, DEL, the escape
// mark, the packet-line separator and the item's own delimiters.
constexpr bool isSpecialByte(unsigned b) {
  return b < 0x20 || b == 0x7F || b == '%' || b == ';' || b == '=' || b == ',';
}

struct SpecialTable {
  unsigned char special[256] = {};
  constexpr SpecialTable() {
    for (unsigned b = 0; b < 256; ++b) special[b] = isSpecialByte(b) ? 1 : 0;
  }
};
inline constexpr SpecialTable kSpecialTable;

#if defined(__SSE2__)
// One bit per special byte among sixteen (every x86-64 has SSE2).
inline unsigned specialMaskOf(__m128i v) {
  // v < 0x20 (unsigned) exactly when min(v, 0x1F) == v.
  __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('%')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(';')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(',')));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
inline unsigned specialMask16(const unsigned char* b) {
  return specialMaskOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
}
#endif

#if defined(__SSE2__)
// The same for a text of 4 to 15 bytes, which is too short for one
// sixteen-byte load: two overlapping loads of four or eight bytes cover it,
// and their bits are put back in byte order (bit i for byte i, no bit at or
// above n). Names and short values are mostly of this length.
inline unsigned specialMaskShort(const unsigned char* b, std::size_t n) {
  if (n >= 8) {
    int64_t head = 0;
    int64_t tail = 0;
    std::memcpy(&head, b, 8);
    std::memcpy(&tail, b + n - 8, 8);
    const unsigned mask = specialMaskOf(_mm_set_epi64x(tail, head));
    return (mask & 0xFFu) | ((mask >> 8) << (n - 8));
  }
  int32_t head = 0;
  int32_t tail = 0;
  std::memcpy(&head, b, 4);
  std::memcpy(&tail, b + n - 4, 4);
  const unsigned mask = specialMaskOf(_mm_set_epi32(0, 0, tail, head));
  return (mask & 0xFu) | (((mask >> 4) & 0xFu) << (n - 4));
}
#endif

// The first byte at or after p that must be escaped, or end. The scan runs
// over every name and value of every packet line, in both directions, and
// over large values byte for byte of their length: sixteen bytes a step
// with SSE2 while they last, then one last, overlapping step; a short text
// takes two overlapping loads.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline const char* findSpecial(const char* p, const char* end) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  const auto* const stop = reinterpret_cast<const unsigned char*>(end);
  auto n = static_cast<std::size_t>(stop - b);
#if defined(__SSE2__)
  if (n >= 16) {
    for (; stop - b >= 16; b += 16) {
      const unsigned mask = specialMask16(b);
      if (mask != 0) return reinterpret_cast<const char*>(b + __builtin_ctz(mask));
    }
    if (b == stop) return end;
    // The last sixteen bytes, of which those before b were seen already.
    const auto left = static_cast<unsigned>(stop - b);
    const unsigned mask = specialMask16(stop - 16) >> (16 - left);
    return mask != 0 ? reinterpret_cast<const char*>(b + __builtin_ctz(mask)) : end;
  }
  if (n >= 4) {
    const unsigned mask = specialMaskShort(b, n);
    return mask != 0 ? reinterpret_cast<const char*>(b + __builtin_ctz(mask)) : end;
  }
#endif
  const unsigned char* t = kSpecialTable.special;
  for (; n != 0 && t[*b] == 0; --n) ++b;
  return reinterpret_cast<const char*>(b);
}

// The set bits of a 16-bit mask. __builtin_popcount without a popcnt
// instruction in the target is a library call; this is a few operations.
inline unsigned popcount16(unsigned x) {
  x = x - ((x >> 1) & 0x5555u);
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0F0Fu;
  return (x + (x >> 8)) & 0x1Fu;
}

// How many bytes of [p, end) must be escaped: the writer's measure of a
// text before it writes it.
inline std::size_t countSpecial(const char* p, const char* end) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  const auto* const stop = reinterpret_cast<const unsigned char*>(end);
  std::size_t count = 0;
#if defined(__SSE2__)
  if (stop - b >= 16) {
    for (; stop - b >= 16; b += 16) count += popcount16(specialMask16(b));
    // The last, partial block: read the final sixteen bytes and drop those
    // already counted, rather than go byte by byte.
    const auto left = static_cast<unsigned>(stop - b);
    const unsigned tail = left == 0 ? 0 : specialMask16(stop - 16) >> (16 - left);
    return count + popcount16(tail);
  }
  if (stop - b >= 4) return popcount16(specialMaskShort(b, static_cast<std::size_t>(stop - b)));
#endif
  const unsigned char* t = kSpecialTable.special;
  for (; b != stop; ++b) count += t[*b];
  return count;
}

// How many times byte occurs in [p, end): the items of a long packet line
// are counted by their separators before they are read.
inline std::size_t countByte(const char* p, const char* end, char byte) {
  std::size_t count = 0;
#if defined(__SSE2__)
  // Sixteen byte counters, each taking at most 255 blocks before they are
  // summed into count.
  const __m128i wanted = _mm_set1_epi8(byte);
  while (end - p >= 16) {
    __m128i counters = _mm_setzero_si128();
    for (int blocks = 0; blocks < 255 && end - p >= 16; ++blocks, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(v, wanted));
    }
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; p != end; ++p) count += *p == byte ? 1 : 0;
  return count;
}

// Copies the first and the last sizeof(Word) bytes of the n at from (n at
// least sizeof(Word), at most twice that): together, and overlapping when
// n is smaller, they are all n.
template <typename Word>
inline void copyEnds(char* out, const char* from, std::size_t n) {
  Word head = 0;
  Word tail = 0;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(out, &head, sizeof(Word));
  std::memcpy(out + n - sizeof(Word), &tail, sizeof(Word));
}

// Copies n bytes to out and returns the end of the copy. Most runs of a
// packet line (names, short values, numbers) are a few bytes long, and a
// call to memcpy costs more than the copy: those go in at most two
// overlapping loads and stores.
inline char* copyBytes(char* out, const char* from, std::size_t n) {
  if (n > 16) {
    std::memcpy(out, from, n);
  } else if (n >= 8) {
    copyEnds<uint64_t>(out, from, n);
  } else if (n >= 4) {
    copyEnds<uint32_t>(out, from, n);
  } else if (n != 0) {
    out[0] = from[0];
    out[n / 2] = from[n / 2];
    out[n - 1] = from[n - 1];
  }
  return out + n;
}

// A count or an integer from p on: digits, optionally after a '-' when
// signed, up to the first other byte. Returns where the digits end, or null
// when there is none or the value's magnitude passes limit (limit + 1 for a
// negative value).
HLX_ITEM_INLINE const char* readDecimal(const char* p, const char* end, bool allowSign,
                                        int64_t limit, int64_t& value) {
  const bool negative = allowSign && p != end && *p == '-';
  if (negative) ++p;
  const char* const digits = p;
  const int64_t bound = limit + (negative ? 1 : 0);
  int64_t magnitude = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > bound) return nullptr;
  }
  if (p == digits) return nullptr;
  value = negative ? -magnitude : magnitude;
  return p;
}

}  // namespace hlxpipe::detail
