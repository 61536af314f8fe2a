// The reader of the item text of a dictionary entry, and the text helpers
// of the packet line. The grammar is described in docs/wire-format.md; the
// writer is HLXItemWrite.cpp.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/dictionary_private.h"
#include "foundation/base/item_scan.h"
#include "hlxpipe/foundation/HLXDictionary.h"

using hlxpipe::detail::DictRef;
using hlxpipe::detail::findSpecial;
using hlxpipe::detail::readDecimal;
using Value = hlxpipe::detail::Value;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes appendEscaped for the bytes from p up to the first raw special
// byte (or end), appending them to out. Returns where it stopped, or null
// for a cut or non-hex escape.
template <typename Text>
const char* unescapeUntil(const char* p, const char* end, Text& out) {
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

// The same over the text itself, for the elements of a nested dictionary:
// undoes the escapes of [p, end) up to the first raw special byte other
// than '%' (or end) by writing each byte at or before where it was read
// from, since an escape's three bytes give one. Returns the end of what it
// wrote, with where the reading stopped in *stop; null for a cut or non-hex
// escape. The bytes from that end up to *stop are left as they were.
char* unescapeOver(char* p, const char* end, const char** stop) {
  char* out = p;
  const char* in = p;
  for (;;) {
    const char* special = findSpecial(in, end);
    const auto run = static_cast<std::size_t>(special - in);
    if (out != in) std::memmove(out, in, run);
    out += run;
    if (special == end || *special != '%') {
      *stop = special;
      return out;
    }
    if (end - special < 3) return nullptr;  // an escape cut off by the end
    const int hi = hexValue(special[1]);
    const int lo = hexValue(special[2]);
    if (hi < 0 || lo < 0) return nullptr;
    *out++ = static_cast<char>(hi * 16 + lo);
    in = special + 3;
  }
}

// The same into a key, value or element, replacing what it held. A text
// with no escape in it (nearly every one) is copied in one piece and marked
// clean: every byte was seen not to need an escape.
template <uint32_t Room>
const char* unescapeInto(const char* p, const char* end, hlxpipe::detail::InlineText<Room>& out) {
  const char* stop = findSpecial(p, end);
  if (stop == end || *stop != '%') {
    out.assign(std::string_view(p, static_cast<std::size_t>(stop - p)));
    out.markClean(true);
    return stop;
  }
  out.clear();
  return unescapeUntil(p, end, out);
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

// parseItem's steps for the other value types: each reads the payload from
// p into value and returns where it stopped, or null.

// A string; an earlier string's buffer is reused.
const char* readStringValue(const char* p, const char* end, Value& value) {
  auto* string = std::get_if<hlxpipe::detail::String>(&value);
  if (string != nullptr) {
    string->clear();
  } else {
    string = &value.emplace<hlxpipe::detail::String>();
  }
  return unescapeInto(p, end, *string);
}

const char* readIntegerValue(const char* p, const char* end, Value& value) {
  int64_t number = 0;
  const char* const stop = readDecimal(p, end, true, INT32_MAX, number);
  value = static_cast<int32_t>(number);
  return stop;
}

// A list; an earlier list's buffer is reused. Elements with no escape
// (nearly all) are kept as they are; one with escapes is undone and escaped
// again, so that the list holds the writer's own form of it.
const char* readListValue(const char* p, const char* end, Value& value) {
  auto* list = std::get_if<hlxpipe::detail::ListValue>(&value);
  if (list == nullptr) list = &value.emplace<hlxpipe::detail::ListValue>();
  list->clear();
  TStr scratch;
  return readCounted(p, end, [](int64_t) {}, [&](const char* at) -> const char* {
    const char* elementEnd = findSpecial(at, end);
    if (elementEnd == end || *elementEnd != '%') {
      list->appendEscaped(std::string_view(at, static_cast<std::size_t>(elementEnd - at)));
      return elementEnd;
    }
    scratch.clear();
    elementEnd = unescapeUntil(at, end, scratch);
    if (elementEnd != nullptr) list->append(scratch.view());
    return elementEnd;
  });
}

}  // namespace

std::size_t HLXDictionary::Private::parseItem(std::string_view text, int32_t depth, hlxpipe::detail::Key& key,
                                              Value& value) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* const eq = unescapeInto(begin, end, key);
  if (eq == nullptr || eq == end || *eq != '=' || end - eq < 2) return std::string_view::npos;
  const char* const payload = eq + 2;
  const char* stop = nullptr;
  switch (eq[1]) {
    case 's':
      stop = readStringValue(payload, end, value);
      break;
    case 'i':
      stop = readIntegerValue(payload, end, value);
      break;
    case 'l':
      stop = readListValue(payload, end, value);
      break;
    case 'd':
      if (depth >= HLXDictionary::kMaxNesting) return std::string_view::npos;
      stop = readNestedValue(payload, end, depth, value);
      break;
    default:
      return std::string_view::npos;
  }
  if (stop == nullptr || !endsItem(stop, end)) return std::string_view::npos;
  return static_cast<std::size_t>(stop - begin);
}

const char* HLXDictionary::Private::readNestedValue(const char* p, const char* end, int32_t depth,
                                                    Value& value) {
  DictRef nested(new HLXDictionary);
  // Each element is the escaped item text of one nested entry, read with
  // its escapes undone. Under an item of the line, the elements are undone
  // into one buffer, which the parse owns: every level below undoes its own
  // elements over their bytes in that buffer (an element's text only
  // shrinks, and what follows it is not touched), so a nested item costs
  // one copy of itself, however deep. A copy per level would cost the line
  // once for every level.
  TStr scratch;
  const char* const stop = readCounted(p, end, [](int64_t) {}, [&](const char* at) -> const char* {
    const char* elementEnd = nullptr;
    std::string_view element;
    if (depth == 0) {
      scratch.clear();
      elementEnd = unescapeUntil(at, end, scratch);
      if (elementEnd == nullptr) return nullptr;
      element = scratch.view();
    } else {
      // Below the line's item, text lies in the buffer of the parse above,
      // which is writable (see above).
      char* const from = const_cast<char*>(at);
      const char* const written = unescapeOver(from, end, &elementEnd);
      if (written == nullptr) return nullptr;
      element = std::string_view(from, static_cast<std::size_t>(written - from));
    }
    return nested.get()->d_->readItem(element, depth + 1, true) != std::string_view::npos ? elementEnd
                                                                                         : nullptr;
  });
  value = std::move(nested);
  return stop;
}

// ---------------------------------------------------------------- reading into a dictionary
// Here, beside the parser, so that it is inlined into them.

// The item is parsed straight into a new last entry, so that a fresh
// dictionary (the common case: a packet just off the line) stores its
// entries without moving a key or a value.
std::size_t HLXDictionary::Private::readItem(std::string_view text, int32_t depth, bool whole, bool refill) {
  // Room for a packet's attributes at once; nested dictionaries, which a
  // hostile line may hold by the thousand, grow only as far as they need.
  if (depth == 0) reserveFirst();
  if (refill && depth == 0) return refillItem(text, whole);
  Entry& fresh = entries.emplace_back();
  const std::size_t length = parseItem(text, depth, fresh.key, fresh.value);
  if (length == std::string_view::npos || (whole && length != text.size())) {
    entries.pop_back();
    return std::string_view::npos;
  }
  const std::size_t last = entries.size() - 1;
  const std::size_t same = findAmong(fresh.key.view(), last);
  if (same != std::string_view::npos) {
    entries[same].value = std::move(fresh.value);  // a replaced entry keeps its place
    entries.pop_back();
    return length;
  }
  indexLast();
  return length;
}

// A dictionary read again mostly gets the keys it holds. The item is parsed
// into the spare value of its type (the letter after the key's "=": the key
// is escaped, so its first raw special byte is that "=") and swapped with
// the entry of its key: the replaced value's buffers become the spare's,
// for the next item of that type. Over a steady stream of lines every
// buffer grows to what it needs once, and then reading a line allocates
// nothing per attribute.
std::size_t HLXDictionary::Private::refillItem(std::string_view text, bool whole) {
  const char* const end = text.data() + text.size();
  const char* const eq = hlxpipe::detail::findSpecial(text.data(), end);
  const char type = eq != end && *eq == '=' && eq + 1 != end ? eq[1] : '\0';
  hlxpipe::detail::Spares& room = spares.get();
  hlxpipe::detail::Key& spareKey = room.key;
  Value& spare = room.values[type == 's' ? 0 : type == 'l' ? 1 : 2];
  spareKey.clear();
  const std::size_t length = parseItem(text, 0, spareKey, spare);
  if (length == std::string_view::npos || (whole && length != text.size())) return std::string_view::npos;
  const std::size_t same = findAmong(spareKey.view(), entries.size());
  if (same != std::string_view::npos) {
    std::swap(entries[same].value, spare);  // a replaced entry keeps its place
    return length;
  }
  entries.emplace_back(std::move(spareKey), std::move(spare));
  indexLast();
  return length;
}

// ---------------------------------------------------------------- list values

TList<TStr> hlxpipe::detail::ListValue::toList() const {
  TList<TStr> list;
  if (count_ == 0) return list;
  const char* p = text_.data();
  const char* const end = p + text_.size();
  for (;;) {
    TStr element;
    // The text is the writer's: every escape is whole and every "," raw.
    const char* stop = unescapeUntil(p, end, element);
    list.append(element);
    if (stop == nullptr || stop == end) break;
    p = stop + 1;
  }
  return list;
}

// ---------------------------------------------------------------- free helpers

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
