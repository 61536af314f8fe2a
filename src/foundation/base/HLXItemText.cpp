// The item text of a dictionary entry, and the text helpers of the packet
// line. The grammar is described in docs/wire-format.md.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/base/dictionary_private.h"
#include "hlxpipe/foundation/HLXDictionary.h"

using hlxpipe::detail::DictRef;
using Value = hlxpipe::detail::Value;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Bytes that never appear raw in an item text: controls, DEL, the escape
// mark, the packet-line separator and the item's own delimiters.
constexpr bool isSpecial(unsigned b) {
  return b < 0x20 || b == 0x7F || b == '%' || b == ';' || b == '=' || b == ',';
}

struct SpecialTable {
  bool special[256] = {};
  constexpr SpecialTable() {
    for (unsigned b = 0; b < 256; ++b) special[b] = isSpecial(b);
  }
};
constexpr SpecialTable kSpecial;

bool mustEscape(unsigned char b) { return kSpecial.special[b]; }

void appendDecimal(std::string& out, int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes appendEscaped. False for a cut or non-hex escape and for any raw
// byte that a writer must have escaped.
bool unescape(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b != '%') {
      if (mustEscape(b)) return false;
      // Copy the run of plain bytes in one go.
      std::size_t end = i + 1;
      while (end < text.size() && !mustEscape(static_cast<unsigned char>(text[end]))) ++end;
      out.append(text.data() + i, end - i);
      i = end - 1;
      continue;
    }
    if (i + 2 >= text.size()) return false;  // escape cut off by the end
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// A count or an integer: digits only, optionally after a '-' when signed.
bool parseDecimal(std::string_view text, bool allowSign, int64_t limit, int64_t& value) {
  std::size_t i = 0;
  const bool negative = allowSign && !text.empty() && text[0] == '-';
  if (negative) i = 1;
  if (i == text.size()) return false;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > limit + (negative ? 1 : 0)) return false;
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

// Walks "<count>:<e1>,<e2>,...", handing each raw element to take, and
// checks that there are exactly count of them. Stops at the first element
// that take refuses.
template <typename Take>
bool forEachCounted(std::string_view payload, Take&& take) {
  const std::size_t colon = payload.find(':');
  if (colon == std::string_view::npos) return false;
  int64_t count = 0;
  // Each element after the first costs one ',' so the count is bounded by
  // the text's length; a larger count is malformed without further work.
  const auto limit = static_cast<int64_t>(payload.size());
  if (!parseDecimal(payload.substr(0, colon), false, limit, count)) return false;
  std::string_view rest = payload.substr(colon + 1);
  if (count == 0) return rest.empty();
  for (int64_t seen = 1;; ++seen) {
    const std::size_t comma = rest.find(',');
    if (!take(rest.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return seen == count;
    if (seen == count) return false;  // more elements than counted
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

namespace hlxpipe::detail {

void appendEscaped(std::string& out, std::string_view bytes) {
  std::size_t run = 0;  // start of the pending run of plain bytes
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (!mustEscape(b)) continue;
    out.append(bytes.data() + run, i - run);
    const char escape[3] = {'%', kHex[b >> 4], kHex[b & 0x0F]};
    out.append(escape, 3);
    run = i + 1;
  }
  out.append(bytes.data() + run, bytes.size() - run);
}

}  // namespace hlxpipe::detail

namespace {

// "<count>:" and the escaped elements joined by ",".
void appendList(std::string& out, const TList<TStr>& list) {
  appendDecimal(out, list.count());
  out.push_back(':');
  bool first = true;
  for (const TStr& element : list) {
    if (!first) out.push_back(',');
    first = false;
    hlxpipe::detail::appendEscaped(out, element.view());
  }
}

}  // namespace

void HLXDictionary::Private::appendItem(std::string& out, std::string_view key, const Value& value) {
  hlxpipe::detail::appendEscaped(out, key);
  out.push_back('=');
  if (const auto* text = std::get_if<TStr>(&value)) {
    out.push_back('s');
    hlxpipe::detail::appendEscaped(out, text->view());
  } else if (const auto* number = std::get_if<int32_t>(&value)) {
    out.push_back('i');
    appendDecimal(out, *number);
  } else if (const auto* list = std::get_if<hlxpipe::detail::ListRef>(&value)) {
    out.push_back('l');
    appendList(out, list->get());
  } else if (const auto* dict = std::get_if<DictRef>(&value)) {
    const Private& nested = *dict->get()->d_;
    out.push_back('d');
    appendDecimal(out, static_cast<int64_t>(nested.entries.size()));
    out.push_back(':');
    std::string item;
    for (std::size_t i = 0; i < nested.entries.size(); ++i) {
      if (i != 0) out.push_back(',');
      item.clear();
      appendItem(item, nested.entries[i].key.view(), nested.entries[i].value);
      hlxpipe::detail::appendEscaped(out, item);
    }
  }
}

bool HLXDictionary::Private::parseItem(std::string_view text, int32_t depth, TStr& key, Value& value) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq + 1 >= text.size()) return false;
  std::string bytes;
  if (!unescape(text.substr(0, eq), bytes)) return false;
  key = TStr(std::move(bytes));
  const char type = text[eq + 1];
  const std::string_view payload = text.substr(eq + 2);
  switch (type) {
    case 's':
      if (!unescape(payload, bytes)) return false;
      value = TStr(std::move(bytes));
      return true;
    case 'i': {
      int64_t number = 0;
      if (!parseDecimal(payload, true, INT32_MAX, number)) return false;
      value = static_cast<int32_t>(number);
      return true;
    }
    case 'l': {
      hlxpipe::detail::ListRef list;
      const bool ok = forEachCounted(payload, [&](std::string_view part) {
        if (!unescape(part, bytes)) return false;
        list.get().append(TStr(std::move(bytes)));
        return true;
      });
      if (!ok) return false;
      value = std::move(list);
      return true;
    }
    case 'd': {
      if (depth >= hlxpipe::detail::kMaxItemNesting) return false;
      DictRef nested(new HLXDictionary);
      TStr nestedKey;
      Value nestedValue;
      const bool ok = forEachCounted(payload, [&](std::string_view part) {
        if (!unescape(part, bytes)) return false;
        if (!parseItem(bytes, depth + 1, nestedKey, nestedValue)) return false;
        nested.get()->d_->put(std::move(nestedKey), std::move(nestedValue));
        return true;
      });
      if (!ok) return false;
      value = std::move(nested);
      return true;
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------- free helpers

TStr marshalString(const TStr& text) {
  std::string out;
  hlxpipe::detail::appendEscaped(out, text.view());
  return TStr(std::move(out));
}

TStr marshalStringList(const TList<TStr>& list) {
  std::string out;
  appendList(out, list);
  return TStr(std::move(out));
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
