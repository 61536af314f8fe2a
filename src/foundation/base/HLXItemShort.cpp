// The short way of reading the items of a packet line into a dictionary:
// an item whose key and value hold no escape, with a string, an integer or
// a list, is checked whole and only then stored, straight into its
// place: a new last entry, or (for a dictionary read again, as a packet
// kept by a reader is for every line) the value of the entry at the item's
// own position when that entry has its key and type, whose buffers are
// reused. Any other item is read the general way, by
// HLXDictionary::Private::readItem.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "foundation/base/dictionary_private.h"
#include "foundation/base/item_scan.h"
#include "foundation/base/escape_index.h"

using hlxpipe::detail::EscapeIndex;
using hlxpipe::detail::ListValue;
using hlxpipe::detail::readDecimal;
using Entry = hlxpipe::detail::Entry;

namespace {

constexpr std::size_t kNowhere = std::string_view::npos;

// An item ends at the end of the line or at the ";" before the next one.
HLX_ITEM_INLINE bool endsItem(const char* p, const char* end) { return p == end || *p == ';'; }

// True when the first and the last sizeof(Word) bytes of the n at a and
// b are the same (n at least sizeof(Word), at most twice that): the two
// words overlap when n is smaller.
template <typename Word>
HLX_ITEM_INLINE bool sameEnds(const char* a, const char* b, std::size_t n) {
  Word a0 = 0, a1 = 0, b0 = 0, b1 = 0;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// True when the n bytes at a and b are the same. Keys are short, and a
// call to memcmp costs more than comparing them: up to sixteen bytes are
// compared as two overlapping words.
HLX_ITEM_INLINE bool sameBytes(const char* a, const char* b, std::size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return sameEnds<uint64_t>(a, b, n);
  if (n >= 4) return sameEnds<uint32_t>(a, b, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The payload of an item of one of the three short types, found and
// checked whole before anything is stored, so that a malformed item
// changes nothing.
struct ShortValue {
  char type = '\0';
  int32_t number = 0;
  uint32_t count = 0;        // the elements of a list
  const char* data = nullptr;  // the string, or the list's elements as they are written
  std::size_t size = 0;
  std::string_view text() const { return {data, size}; }
  void take(const char* from, const char* to) {
    data = from;
    size = static_cast<std::size_t>(to - from);
  }
};

// A string with no escape in it: its bytes run to the end of the item.
HLX_ITEM_INLINE const char* scanString(const char* p, const char* end,
                                        const EscapeIndex& escapes, ShortValue& out) {
  const char* stop = escapes.find(p);
  if (!endsItem(stop, end)) return nullptr;
  out.take(p, stop);
  return stop;
}

HLX_ITEM_INLINE const char* scanInteger(const char* p, const char* end, ShortValue& out) {
  int64_t number = 0;
  const char* stop = readDecimal(p, end, true, INT32_MAX, number);
  if (stop == nullptr || !endsItem(stop, end)) return nullptr;
  out.number = static_cast<int32_t>(number);
  return stop;
}

// "<count>:" and exactly count elements with no escape in them, kept as
// they are written: the list's own form.
const char* scanList(const char* p, const char* end, const EscapeIndex& escapes,
                     ShortValue& out) {
  int64_t count = 0;
  // Each element after the first costs one ",": a count past the text's
  // length is malformed (and no count passes 32 bits).
  const char* colon = readDecimal(p, end, false, std::min<int64_t>(end - p, INT32_MAX), count);
  if (colon == nullptr || colon == end || *colon != ':') return nullptr;
  const char* const first = colon + 1;
  const char* at = first;
  int64_t seen = 0;
  if (count != 0) {
    for (;;) {
      const char* stop = escapes.find(at);
      ++seen;
      at = stop;
      if (endsItem(stop, end)) break;
      // An escape (which the general way reads), a stray special, or more
      // elements than counted.
      if (*stop != ',' || seen == count) return nullptr;
      ++at;
    }
  }
  if (seen != count || !endsItem(at, end)) return nullptr;
  out.count = static_cast<uint32_t>(count);
  out.take(first, at);
  return at;
}

// The payload after "=" and its type letter; null when it is not of a
// short type or not well-formed.
HLX_ITEM_INLINE const char* scanValue(char type, const char* p, const char* end,
                                       const EscapeIndex& escapes, ShortValue& out) {
  out.type = type;
  switch (type) {
    case 's':
      return scanString(p, end, escapes, out);
    case 'i':
      return scanInteger(p, end, out);
    case 'l':
      return scanList(p, end, escapes, out);
    default:
      return nullptr;
  }
}

// Every text read here was seen byte by byte: none needs an escape.
template <typename Text>
HLX_ITEM_INLINE void storeText(Text& text, std::string_view bytes) {
  text.assign(bytes);
  text.markClean(true);
}

// Writes a scanned value over value, reusing its buffers when it holds the
// same type already.
HLX_ITEM_INLINE void storeValue(hlxpipe::detail::Value& value, const ShortValue& scanned) {
  switch (scanned.type) {
    case 's': {
      auto* string = std::get_if<hlxpipe::detail::String>(&value);
      storeText(string != nullptr ? *string : value.emplace<hlxpipe::detail::String>(),
                scanned.text());
      break;
    }
    case 'i':
      value = scanned.number;
      break;
    default: {
      auto* list = std::get_if<ListValue>(&value);
      (list != nullptr ? *list : value.emplace<ListValue>()).assign(scanned.text(), scanned.count);
      break;
    }
  }
}

// The type of value as its item's letter spells it.
HLX_ITEM_INLINE char letterOf(const hlxpipe::detail::Value& value) {
  switch (value.index()) {
    case 1:
      return 'i';
    case 2:
      return 's';
    case 3:
      return 'l';
    default:
      return '\0';
  }
}

}  // namespace

std::size_t HLXDictionary::Private::refillInPlace(std::string_view text, std::size_t position,
                                                  const EscapeIndex& escapes) {
  if (position >= entries.size()) return kNowhere;
  Entry& entry = entries[position];
  // A key with no escape is spelt in the item as it is, and ends at the
  // item's first "=" (a raw "=" is always the key's end).
  const std::string_view key = entry.key.view();
  if (!entry.key.isClean() || text.size() < key.size() + 2 || text[key.size()] != '=' ||
      text[key.size() + 1] != letterOf(entry.value) ||
      !sameBytes(text.data(), key.data(), key.size())) {
    return kNowhere;
  }
  const char* const end = text.data() + text.size();
  ShortValue scanned;
  const char* stop =
      scanValue(text[key.size() + 1], text.data() + key.size() + 2, end, escapes, scanned);
  if (stop == nullptr) return kNowhere;
  storeValue(entry.value, scanned);
  return static_cast<std::size_t>(stop - text.data());
}

std::size_t HLXDictionary::Private::appendShort(std::string_view text,
                                                const EscapeIndex& escapes) {
  const char* const end = text.data() + text.size();
  const char* const eq = escapes.find(text.data());
  if (eq == end || *eq != '=' || end - eq < 2) return kNowhere;
  const std::string_view key(text.data(), static_cast<std::size_t>(eq - text.data()));
  // A key held already is replaced in its place, the general way. Most
  // keys of a fresh line are told new by their mark alone.
  const uint64_t mark = keyMark(key);
  // With the key index, one probe tells a new key and where it goes. Its
  // slot is asked of the cache first and read once the value is checked:
  // in a long line the index is mostly not in the nearest cache.
  const bool indexed = !index.empty();
  const uint32_t tag = indexed ? index.tagOf(key) : 0;
  if (!indexed && (keyMarks & mark) != 0 && findAmong(key, entries.size()) != kNowhere) return kNowhere;
  ShortValue scanned;
  const char* stop = scanValue(eq[1], eq + 2, end, escapes, scanned);
  if (stop == nullptr) return kNowhere;
  hlxpipe::detail::KeyIndex::Probe probe{kNowhere, 0, 0};
  if (indexed) {
    probe = index.probe(tag, key, [this](std::size_t at) { return entries[at].key.view(); });
    if (probe.position != kNowhere) return kNowhere;
  }
  reserveFirst();
  Entry& fresh = entries.emplace_back();
  storeText(fresh.key, key);
  storeValue(fresh.value, scanned);
  keyMarks |= mark;
  if (!index.empty()) {
    index.fill(probe, entries.size() - 1);
  } else if (entries.size() > hlxpipe::detail::kIndexThreshold) {
    indexLast();
  }
  return static_cast<std::size_t>(stop - text.data());
}
