// The item text of a dictionary entry, and the text helpers of the packet
// line. The grammar is described in docs/wire-format.md.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/base/dictionary_private.h"
#include "hlxpipe/foundation/HLXDictionary.h"

using hlxpipe::detail::DictRef;
using Value = hlxpipe::detail::Value;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The most list elements that are made room for before they are read.
constexpr int64_t kListReserveLimit = 64;

// Bytes that never appear raw in an item text: controls, DEL, the escape
// mark, the packet-line separator and the item's own delimiters.
constexpr bool isSpecial(unsigned b) {
  return b < 0x20 || b == 0x7F || b == '%' || b == ';' || b == '=' || b == ',';
}

struct SpecialTable {
  unsigned char special[256] = {};
  constexpr SpecialTable() {
    for (unsigned b = 0; b < 256; ++b) special[b] = isSpecial(b) ? 1 : 0;
  }
};
constexpr SpecialTable kSpecial;

// The first byte at or after p that must be escaped, or end. The scan runs
// over every name and value of every packet line, in both directions, and
// over large values byte for byte of their length: sixteen bytes a step
// with SSE2 (every x86-64 has it) while they last, then four table lookups
// a step. Short texts (most names and values) never reach the vector loop.
const char* findSpecial(const char* p, const char* end) {
  const unsigned char* t = kSpecial.special;
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  const auto* const stop = reinterpret_cast<const unsigned char*>(end);
#if defined(__SSE2__)
  if (stop - b >= 16) {
    const __m128i controls = _mm_set1_epi8(0x1F);
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i percent = _mm_set1_epi8('%');
    const __m128i semicolon = _mm_set1_epi8(';');
    const __m128i equals = _mm_set1_epi8('=');
    const __m128i comma = _mm_set1_epi8(',');
    while (stop - b >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      // v < 0x20 (unsigned) exactly when min(v, 0x1F) == v.
      __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(v, controls), v);
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, del));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, percent));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, semicolon));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, equals));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, comma));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask != 0) return reinterpret_cast<const char*>(b + __builtin_ctz(mask));
      b += 16;
    }
  }
#endif
  while (stop - b >= 4) {
    if ((t[b[0]] | t[b[1]] | t[b[2]] | t[b[3]]) != 0) break;
    b += 4;
  }
  while (b != stop && t[*b] == 0) ++b;
  return reinterpret_cast<const char*>(b);
}

// Appends head (at most two bytes: "=" and a type letter), a number in
// decimal and, unless it is 0, the byte after, as one piece.
void appendNumber(TStr& out, std::string_view head, int64_t value, char after) {
  char buffer[2 + 20 + 1];
  const std::size_t headSize = std::min<std::size_t>(head.size(), 2);
  std::memcpy(buffer, head.data(), headSize);
  char* at = std::to_chars(buffer + headSize, buffer + sizeof buffer - 1, value).ptr;
  if (after != '\0') *at++ = after;
  out.append(std::string_view(buffer, static_cast<std::size_t>(at - buffer)));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes appendEscaped for the bytes from p up to the first raw special
// byte (or end), appending them to out. Returns where it stopped, or null
// for a cut or non-hex escape.
const char* unescapeUntil(const char* p, const char* end, TStr& out) {
  for (;;) {
    const char* stop = findSpecial(p, end);
    out.append(std::string_view(p, static_cast<std::size_t>(stop - p)));
    if (stop == end || *stop != '%') return stop;
    if (end - stop < 3) return nullptr;  // an escape cut off by the end
    const int hi = hexValue(stop[1]);
    const int lo = hexValue(stop[2]);
    if (hi < 0 || lo < 0) return nullptr;
    out.append(static_cast<char>(hi * 16 + lo));
    p = stop + 3;
  }
}

// A count or an integer from p on: digits, optionally after a '-' when
// signed, up to the first other byte. Returns where the digits end, or null
// when there is none or the value's magnitude passes limit (limit + 1 for a
// negative value).
const char* readDecimal(const char* p, const char* end, bool allowSign, int64_t limit, int64_t& value) {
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

// An item ends at the end of its text or, inside a packet line, at the ";"
// before the next field. No other ";" can occur: it is always escaped.
bool endsItem(const char* p, const char* end) { return p == end || *p == ';'; }

// Reads "<count>:<e1>,<e2>,..." from p to the end of the item: tells start
// the count once it is read, hands the start of each element to take
// (which returns where the element stopped, or null), and checks that there
// are exactly count of them. Returns the end of the item, or null.
template <typename Start, typename Take>
const char* readCounted(const char* p, const char* end, Start&& start, Take&& take) {
  int64_t count = 0;
  // Each element after the first costs one ',' so the count is bounded by
  // the text's length; a larger count is malformed without further work.
  const char* colon = readDecimal(p, end, false, end - p, count);
  if (colon == nullptr || colon == end || *colon != ':') return nullptr;
  p = colon + 1;
  if (count == 0) return endsItem(p, end) ? p : nullptr;
  start(count);
  for (int64_t seen = 1;; ++seen) {
    const char* stop = take(p);
    if (stop == nullptr) return nullptr;
    if (endsItem(stop, end)) return seen == count ? stop : nullptr;
    if (*stop != ',' || seen == count) return nullptr;  // a raw special, or more elements than counted
    p = stop + 1;
  }
}

}  // namespace

namespace hlxpipe::detail {

void appendEscaped(TStr& out, std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  for (;;) {
    const char* stop = findSpecial(p, end);
    out.append(std::string_view(p, static_cast<std::size_t>(stop - p)));
    if (stop == end) return;
    const auto b = static_cast<unsigned char>(*stop);
    const char escape[3] = {'%', kHex[b >> 4], kHex[b & 0x0F]};
    out.append(std::string_view(escape, 3));
    p = stop + 1;
  }
}

}  // namespace hlxpipe::detail

namespace {

// "<count>:" and the escaped elements joined by ","; for the TList of the
// public helpers and the vector of a stored list alike.
int64_t countOf(const TList<TStr>& list) { return list.count(); }
int64_t countOf(const std::vector<TStr>& list) { return static_cast<int64_t>(list.size()); }

template <typename List>
void appendList(TStr& out, std::string_view head, const List& list) {
  appendNumber(out, head, countOf(list), ':');
  bool first = true;
  for (const TStr& element : list) {
    if (!first) out.append(',');
    first = false;
    hlxpipe::detail::appendEscaped(out, element.view());
  }
}

}  // namespace

void HLXDictionary::Private::appendItem(TStr& out, std::string_view key, const Value& value) {
  hlxpipe::detail::appendEscaped(out, key);
  if (const auto* text = std::get_if<TStr>(&value)) {
    out.append(std::string_view("=s"));
    hlxpipe::detail::appendEscaped(out, text->view());
  } else if (const auto* number = std::get_if<int32_t>(&value)) {
    appendNumber(out, "=i", *number, '\0');
  } else if (const auto* list = std::get_if<hlxpipe::detail::ListValue>(&value)) {
    appendList(out, "=l", list->items());
  } else if (const auto* dict = std::get_if<DictRef>(&value)) {
    const Private& nested = *dict->get()->d_;
    appendNumber(out, "=d", static_cast<int64_t>(nested.entries.size()), ':');
    for (std::size_t i = 0; i < nested.entries.size(); ++i) {
      if (i != 0) out.append(',');
      TStr item;
      appendItem(item, nested.entries[i].key.view(), nested.entries[i].value);
      hlxpipe::detail::appendEscaped(out, item.view());
    }
  }
}

std::size_t HLXDictionary::Private::parseItem(std::string_view text, int32_t depth, TStr& key, Value& value) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* const eq = unescapeUntil(begin, end, key);
  if (eq == nullptr || eq == end || *eq != '=' || end - eq < 2) return std::string_view::npos;
  const char* const payload = eq + 2;
  const char* stop = nullptr;
  switch (eq[1]) {
    case 's': {
      // An earlier string's buffer is reused.
      TStr* string = std::get_if<TStr>(&value);
      if (string != nullptr) {
        string->clear();
      } else {
        string = &value.emplace<TStr>();
      }
      stop = unescapeUntil(payload, end, *string);
      break;
    }
    case 'i': {
      int64_t number = 0;
      stop = readDecimal(payload, end, true, INT32_MAX, number);
      value = static_cast<int32_t>(number);
      break;
    }
    case 'l': {
      // An earlier list's vector and elements are reused, element by element.
      auto* list = std::get_if<hlxpipe::detail::ListValue>(&value);
      if (list == nullptr) list = &value.emplace<hlxpipe::detail::ListValue>();
      std::vector<TStr>& items = list->items();
      std::size_t used = 0;
      // Room for the counted elements, within a bound: the count is not
      // checked against the elements until they are all read.
      const auto reserve = [&items](int64_t count) {
        items.reserve(static_cast<std::size_t>(std::min<int64_t>(count, kListReserveLimit)));
      };
      stop = readCounted(payload, end, reserve, [&](const char* at) {
        TStr* element = nullptr;
        if (used < items.size()) {
          element = &items[used];
          element->clear();
        } else {
          element = &items.emplace_back();
        }
        const char* elementEnd = unescapeUntil(at, end, *element);
        if (elementEnd != nullptr) ++used;
        return elementEnd;
      });
      items.resize(used);
      break;
    }
    case 'd': {
      if (depth >= hlxpipe::detail::kMaxItemNesting) return std::string_view::npos;
      DictRef nested(new HLXDictionary);
      stop = readCounted(payload, end, [](int64_t) {}, [&](const char* at) -> const char* {
        // Each element is the escaped item text of one nested entry.
        TStr item;
        const char* elementEnd = unescapeUntil(at, end, item);
        if (elementEnd == nullptr) return nullptr;
        return nested.get()->d_->readItem(item.view(), depth + 1, true) != std::string_view::npos
                   ? elementEnd
                   : nullptr;
      });
      value = std::move(nested);
      break;
    }
    default:
      return std::string_view::npos;
  }
  if (stop == nullptr || !endsItem(stop, end)) return std::string_view::npos;
  return static_cast<std::size_t>(stop - begin);
}

// ---------------------------------------------------------------- free helpers

TStr marshalString(const TStr& text) {
  TStr out;
  hlxpipe::detail::appendEscaped(out, text.view());
  return out;
}

TStr marshalStringList(const TList<TStr>& list) {
  TStr out;
  appendList(out, "", list);
  return out;
}

TList<TStr> stringSplit(const TStr& text, const TStr& separator) {
  TList<TStr> parts;
  if (text.isEmpty()) return parts;
  if (separator.isEmpty()) {
    parts.append(text);
    return parts;
  }
  const std::string_view all = text.view();
  const std::string_view sep = separator.view();
  std::size_t from = 0;
  for (std::size_t at = all.find(sep); at != std::string_view::npos; at = all.find(sep, from)) {
    parts.append(TStr(all.substr(from, at - from)));
    from = at + sep.size();
  }
  parts.append(TStr(all.substr(from)));
  return parts;
}

TStr stringPopFront(TStr& text, const TStr& separator) {
  const int32_t at = separator.isEmpty() ? -1 : text.find(separator);
  if (at < 0) {
    TStr all = text;
    text = TStr();
    return all;
  }
  TStr front = text.left(at);
  text = text.mid(at + separator.length());
  return front;
}
