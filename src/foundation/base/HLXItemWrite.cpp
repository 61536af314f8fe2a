// The writer of the item text (grammar in docs/wire-format.md). A packet
// line is written in two passes over its entries: the first measures the
// exact length of every item, the second writes the bytes through a raw
// pointer into the line, lengthened once. So a line costs one allocation
// and no call per piece, where appending piece by piece cost a call (and a
// capacity check) for every name, "=", letter, number and value.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/base/dictionary_private.h"
#include "foundation/base/item_scan.h"
#include "hlxpipe/foundation/HLXDictionary.h"

using hlxpipe::detail::copyBytes;
using hlxpipe::detail::countSpecial;
using hlxpipe::detail::DictRef;
using hlxpipe::detail::findSpecial;
using hlxpipe::detail::ListValue;
using Value = hlxpipe::detail::Value;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Room for the longest int64_t in decimal, sign included.
constexpr std::size_t kMaxDecimal = 20;

// The number of characters value takes in decimal, sign included.
HLX_ITEM_INLINE std::size_t decimalLength(int64_t value) {
  std::size_t length = value < 0 ? 2 : 1;
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  for (; magnitude >= 10; magnitude /= 10) ++length;
  return length;
}

// Writes value in decimal and returns the end. The numbers of a line are
// short (ids, counts, small integers): their digits are put in from the
// back, over the length that decimalLength gives, without a call.
HLX_ITEM_INLINE char* writeDecimal(char* out, int64_t value) {
  const std::size_t length = decimalLength(value);
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (value < 0) *out = '-';
  char* const end = out + length;
  char* at = end;
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  return end;
}

// The length of bytes in escaped form: each special byte becomes "%XX".
HLX_ITEM_INLINE std::size_t escapedLength(std::string_view bytes) {
  return bytes.size() + 2 * countSpecial(bytes.data(), bytes.data() + bytes.size());
}

// The same for a stored text, which its clean mark may spare the scan; and
// clean stays true only while every text measured needs no escape.
template <uint32_t Room>
HLX_ITEM_INLINE std::size_t escapedLength(const hlxpipe::detail::InlineText<Room>& text,
                                           bool& clean) {
  if (text.isClean()) return text.size();
  const std::size_t length = escapedLength(text.view());
  clean = clean && length == text.size();
  return length;
}

// Writes bytes in escaped form. clean says that the measure found nothing
// to escape, so that a large value is copied without a second scan.
HLX_ITEM_INLINE char* writeEscaped(char* out, std::string_view bytes, bool clean) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  if (clean) return copyBytes(out, p, bytes.size());
  for (;;) {
    const char* stop = findSpecial(p, end);
    out = copyBytes(out, p, static_cast<std::size_t>(stop - p));
    if (stop == end) return out;
    const auto b = static_cast<unsigned char>(*stop);
    out[0] = '%';
    out[1] = kHex[b >> 4];
    out[2] = kHex[b & 0x0F];
    out += 3;
    p = stop + 1;
  }
}

// Appends head (at most two bytes: "=" and a type letter), a number in
// decimal and, unless it is 0, the byte after, as one piece.
void appendNumber(TStr& out, std::string_view head, int64_t value, char after) {
  char buffer[2 + kMaxDecimal + 1];
  const std::size_t headSize = std::min<std::size_t>(head.size(), 2);
  std::memcpy(buffer, head.data(), headSize);
  char* at = writeDecimal(buffer + headSize, value);
  if (after != '\0') *at++ = after;
  out.append(std::string_view(buffer, static_cast<std::size_t>(at - buffer)));
}

// "<count>:" and the escaped elements joined by ",", as the public helper
// gives a TList.
void appendList(TStr& out, std::string_view head, const TList<TStr>& list) {
  appendNumber(out, head, list.count(), ':');
  bool first = true;
  for (const TStr& element : list) {
    if (!first) out.append(',');
    first = false;
    hlxpipe::detail::appendEscaped(out, element.view());
  }
}

// The exact item length of a value that is not a dictionary ("=" and the
// type letter included, the key not), and whether nothing in it needs an
// escape.
HLX_ITEM_INLINE std::size_t valueLength(const Value& value, bool& clean) {
  if (const auto* text = std::get_if<hlxpipe::detail::String>(&value)) return 2 + escapedLength(*text, clean);
  if (const auto* number = std::get_if<int32_t>(&value)) return 2 + decimalLength(*number);
  // A list is held in its escaped form already.
  const auto& list = std::get<ListValue>(value);
  return 2 + decimalLength(int64_t{list.count()}) + 1 + list.text().size();
}

// True when the clean marks tell that nothing in value needs an escape (a
// list is held escaped already).
HLX_ITEM_INLINE bool markedClean(const Value& value) {
  const auto* text = std::get_if<hlxpipe::detail::String>(&value);
  return text == nullptr || text->isClean();
}

HLX_ITEM_INLINE char* writeValue(char* out, const Value& value, bool clean) {
  *out++ = '=';
  if (const auto* text = std::get_if<hlxpipe::detail::String>(&value)) {
    *out++ = 's';
    return writeEscaped(out, text->view(), clean);
  }
  if (const auto* number = std::get_if<int32_t>(&value)) {
    *out++ = 'i';
    return writeDecimal(out, *number);
  }
  const auto& list = std::get<ListValue>(value);
  *out++ = 'l';
  out = writeDecimal(out, int64_t{list.count()});
  *out++ = ':';
  return copyBytes(out, list.text().data(), list.text().size());
}

// The exact length of the item text of a value that is not a dictionary,
// and (clean) whether nothing in it needs an escape (keyClean: the key is
// known to need none); and its writer, which writes exactly that many
// bytes at out and returns their end.
HLX_ITEM_INLINE std::size_t itemLength(std::string_view key, bool keyClean, const Value& value,
                                        bool& clean) {
  const std::size_t keyLength = keyClean ? key.size() : escapedLength(key);
  clean = keyLength == key.size();
  return keyLength + valueLength(value, clean);
}

HLX_ITEM_INLINE char* writeItem(char* out, std::string_view key, const Value& value, bool clean) {
  out = writeEscaped(out, key, clean);
  return writeValue(out, value, clean);
}

}  // namespace

namespace hlxpipe::detail {

void appendEscaped(TStr& out, std::string_view bytes) {
  char* at = out.extend(escapedLength(bytes));
  if (at != nullptr) (void)writeEscaped(at, bytes, false);
}

ListValue::ListValue(const TList<TStr>& list) {
  for (const TStr& element : list) append(element.view());
}

void ListValue::append(std::string_view bytes) {
  const std::size_t length = escapedLength(bytes);
  char* at = text_.extend(length + (count_ != 0 ? 1 : 0));
  if (count_ != 0) *at++ = ',';
  (void)writeEscaped(at, bytes, length == bytes.size());
  ++count_;
}

}  // namespace hlxpipe::detail

bool HLXDictionary::Private::appendItem(TStr& out, std::string_view key, const Value& value) {
  const auto* dict = std::get_if<DictRef>(&value);
  if (dict == nullptr) {
    bool clean = true;
    const std::size_t length = itemLength(key, false, value, clean);
    if (char* at = out.extend(length)) (void)writeItem(at, key, value, clean);
    return true;
  }
  // Measured before anything is written: an item that no reader would take
  // back is not written at all. Below this level the writer recurses at
  // most kMaxNesting deep.
  if (!fitsItem(value)) {
    logTooDeep("Refused to write dictionary entry", key);
    return false;
  }
  appendNested(out, key, *dict->get()->d_);
  return true;
}

void HLXDictionary::Private::appendNested(TStr& out, std::string_view key, const Private& nested) {
  // A nested dictionary's elements are the escaped item texts of its
  // entries, each written on its own first.
  hlxpipe::detail::appendEscaped(out, key);
  appendNumber(out, "=d", static_cast<int64_t>(nested.entries.size()), ':');
  for (std::size_t i = 0; i < nested.entries.size(); ++i) {
    if (i != 0) out.append(',');
    TStr item;
    const Entry& entry = nested.entries[i];
    if (const auto* inner = std::get_if<DictRef>(&entry.value)) {
      appendNested(item, entry.key.view(), *inner->get()->d_);
    } else {
      (void)appendItem(item, entry.key.view(), entry.value);
    }
    hlxpipe::detail::appendEscaped(out, item.view());
  }
}

// Items this long in all are appended piece by piece: lengthening the text
// by the whole first would fill it with zeros, one more pass over a large
// value than its copy.
constexpr std::size_t kAppendedItems = 64 * 1024;

void HLXDictionary::Private::appendLargeItems(TStr& out, std::string_view separator,
                                              const std::vector<TStr>& nestedItems,
                                              const std::vector<std::size_t>& refused,
                                              std::size_t total) const {
  if (!TStr::canGrow(static_cast<std::size_t>(out.length()), total)) {
    (void)out.extend(total);  // refused, and counted: the caller sees it
    return;
  }
  std::size_t nested = 0;
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (skipped < refused.size() && refused[skipped] == i) {
      ++skipped;
      continue;
    }
    out.append(separator);
    const Entry& entry = entries[i];
    if (std::holds_alternative<DictRef>(entry.value)) {
      out.append(nestedItems[nested++].view());
      continue;
    }
    const auto* text = std::get_if<hlxpipe::detail::String>(&entry.value);
    bool clean = true;
    if (text == nullptr || !text->isClean()) {
      // A number, a list or a text that needs escapes: written as a whole
      // through the pointer, as a short line is.
      const std::size_t length = itemLength(entry.key.view(), entry.key.isClean(), entry.value, clean);
      (void)writeItem(out.extend(length), entry.key.view(), entry.value, clean);
      continue;
    }
    // A clean text: its key and head, then the value copied straight in.
    const std::size_t keyLength = entry.key.isClean() ? entry.key.size() : escapedLength(entry.key.view());
    char* at = out.extend(keyLength + 2);
    at = writeEscaped(at, entry.key.view(), keyLength == entry.key.size());
    at[0] = '=';
    at[1] = 's';
    out.append(text->view());
  }
}

void HLXDictionary::Private::appendItems(TStr& out, std::string_view separator) const {
  // Measure first, then write. An item whose texts carry the clean mark
  // (nearly all: the reader and the setters mark them) is copied without a
  // scan in both passes; only an unmarked text is scanned, in each. The
  // item of a nested dictionary is written on its own first (its entries
  // are escaped once more inside it) and then copied; one too deep to be
  // read back is left out (appendItem logs it).
  std::size_t total = 0;
  std::vector<TStr> nestedItems;
  std::vector<std::size_t> refused;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if (std::holds_alternative<DictRef>(entry.value)) {
      TStr& item = nestedItems.emplace_back();
      if (!appendItem(item, entry.key.view(), entry.value)) {
        nestedItems.pop_back();
        refused.push_back(i);
        continue;
      }
      total += separator.size() + item.view().size();
      continue;
    }
    total += separator.size();
    bool clean = true;
    total += itemLength(entry.key.view(), entry.key.isClean(), entry.value, clean);
  }
  // One byte of room beyond the items: a line is sent with its line end
  // appended, and a large text sized exactly would be copied whole to take
  // it. (A short line has room to spare in what its writer reserved.)
  constexpr std::size_t kLargeItems = 4096;
  if (total >= kLargeItems && TStr::canGrow(static_cast<std::size_t>(out.length()), total + 1)) {
    out.reserve(static_cast<int32_t>(static_cast<std::size_t>(out.length()) + total + 1));
  }
  if (total >= kAppendedItems) {
    appendLargeItems(out, separator, nestedItems, refused, total);
    return;
  }
  char* at = out.extend(total);
  if (at == nullptr) return;  // refused, and counted: the caller sees it
  std::size_t nested = 0;
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (skipped < refused.size() && refused[skipped] == i) {
      ++skipped;
      continue;
    }
    at = copyBytes(at, separator.data(), separator.size());
    if (std::holds_alternative<DictRef>(entries[i].value)) {
      const std::string_view item = nestedItems[nested++].view();
      at = copyBytes(at, item.data(), item.size());
      continue;
    }
    const Entry& entry = entries[i];
    at = writeItem(at, entry.key.view(), entry.value, entry.key.isClean() && markedClean(entry.value));
  }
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
