// The short way of reading a packet line into a dictionary that already
// holds the line's keys (a packet kept by a reader and read again for every
// line): an item is matched against the entry at its own position and its
// value written over that entry's, in place. Anything else goes the general
// way, through HLXDictionary::Private::readItem.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/base/dictionary_private.h"
#include "foundation/base/item_scan.h"

using hlxpipe::detail::Element;
using hlxpipe::detail::findSpecial;
using hlxpipe::detail::ListValue;
using Entry = hlxpipe::detail::Entry;

namespace {

constexpr std::size_t kNowhere = std::string_view::npos;

// The most elements a list may have to be read the short way: their places
// are noted on the stack before any is stored.
constexpr std::size_t kMaxShortList = 16;

bool endsItem(const char* p, const char* end) { return p == end || *p == ';'; }

// A run of digits (after a "-" when negative is allowed) whose magnitude
// stays within limit, limit + 1 when negative, as the general reader takes
// counts and integers. Null for anything else.
const char* readNumber(const char* p, const char* end, bool allowSign, int64_t limit, int64_t& value) {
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

// A string with no escape in it: its bytes run to the end of the item.
const char* refillString(const char* p, const char* end, hlxpipe::detail::String& out) {
  const char* stop = findSpecial(p, end);
  if (!endsItem(stop, end)) return nullptr;
  out.assign(std::string_view(p, static_cast<std::size_t>(stop - p)));
  out.markClean(true);
  return stop;
}

const char* refillInteger(const char* p, const char* end, int32_t& out) {
  int64_t number = 0;
  const char* stop = readNumber(p, end, true, INT32_MAX, number);
  if (stop == nullptr || !endsItem(stop, end)) return nullptr;
  out = static_cast<int32_t>(number);
  return stop;
}

// "<count>:" and at most kMaxShortList elements with no escape in them.
// Every element is found and the count checked before the list changes,
// so that a malformed item leaves it as it was.
const char* refillList(const char* p, const char* end, ListValue& out) {
  int64_t count = 0;
  const char* colon = readNumber(p, end, false, static_cast<int64_t>(kMaxShortList), count);
  if (colon == nullptr || colon == end || *colon != ':') return nullptr;
  std::string_view found[kMaxShortList];
  std::size_t seen = 0;
  const char* at = colon + 1;
  if (count != 0) {
    for (;;) {
      const char* stop = findSpecial(at, end);
      found[seen++] = std::string_view(at, static_cast<std::size_t>(stop - at));
      at = stop;
      if (endsItem(stop, end)) break;
      // An escape (which the general way reads), a stray special, or more
      // elements than counted.
      if (*stop != ',' || seen == static_cast<std::size_t>(count)) return nullptr;
      ++at;
    }
  }
  if (seen != static_cast<std::size_t>(count) || !endsItem(at, end)) return nullptr;
  std::vector<Element>& items = out.items();
  items.resize(seen);  // kept elements keep their buffers
  for (std::size_t i = 0; i < seen; ++i) {
    items[i].assign(found[i]);
    items[i].markClean(true);
  }
  return at;
}

}  // namespace

std::size_t HLXDictionary::Private::refillInPlace(std::string_view text, std::size_t position) {
  if (position >= entries.size()) return kNowhere;
  Entry& entry = entries[position];
  // A key with no escape is spelt in the item as it is, and ends at the
  // item's first "=" (a raw "=" is always the key's end).
  const std::string_view key = entry.key.view();
  if (!entry.key.isClean() || text.size() < key.size() + 2 || text[key.size()] != '=' ||
      std::memcmp(text.data(), key.data(), key.size()) != 0) {
    return kNowhere;
  }
  const char* const payload = text.data() + key.size() + 2;
  const char* const end = text.data() + text.size();
  const char* stop = nullptr;
  switch (text[key.size() + 1]) {
    case 's':
      if (auto* string = std::get_if<hlxpipe::detail::String>(&entry.value)) stop = refillString(payload, end, *string);
      break;
    case 'i':
      if (auto* number = std::get_if<int32_t>(&entry.value)) stop = refillInteger(payload, end, *number);
      break;
    case 'l':
      if (auto* list = std::get_if<ListValue>(&entry.value)) stop = refillList(payload, end, *list);
      break;
    default:
      break;
  }
  // Each reader stores nothing unless the whole item is well-formed.
  return stop == nullptr ? kNowhere : static_cast<std::size_t>(stop - text.data());
}
