// The private record of HLXDictionary and the item-text codec that works on
// it. Internal to the base library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "foundation/base/entry_table.h"
#include "foundation/base/inline_text.h"
#include "foundation/base/key_index.h"
#include "hlxpipe/foundation/HLXDictionary.h"

namespace hlxpipe::detail {

class EscapeIndex;

// Owns one reference to a nested dictionary. A copy is a deep copy, so that
// copies of a dictionary never share nested state. Neither the copy nor the
// release recurses: the first of them on a thread takes the nested ones
// that follow from a list, so any depth costs the stack nothing.
class DictRef {
 public:
  explicit DictRef(HLXDictionary* adopted) : dict_(adopted) {}
  DictRef(const DictRef& other);
  DictRef(DictRef&& other) noexcept : dict_(other.dict_) { other.dict_ = nullptr; }
  DictRef& operator=(const DictRef& other);
  DictRef& operator=(DictRef&& other) noexcept;
  ~DictRef();
  HLXDictionary* get() const { return dict_; }

 private:
  HLXDictionary* dict_;
};

// The bytes of a key and of a string value: keys are mostly short, values
// a little longer.
using Key = InlineText<24>;
using String = InlineText<48>;

// A key or value made from bytes that a caller set: measured once here for
// the clean mark, so that every later write of it only copies.
template <typename Text>
Text markedText(std::string_view bytes) {
  Text text(bytes);
  text.markClean(countSpecial(bytes.data(), bytes.data() + bytes.size()) == 0);
  return text;
}

// A string list value, kept as the text its item carries after the count:
// every element in escaped form, joined by ",". A short list so sits in
// place, in the value itself, and costs no allocation (a vector of
// elements cost one per list); it is written by one copy, and read by one
// from a line whose elements hold no escape. The escaped form is the
// writer's own (every special byte as "%XX", nothing else), so two equal
// lists have the same text. The public TList form is built only when a
// caller asks for it.
class ListValue {
 public:
  using Text = InlineText<40>;
  ListValue() = default;
  explicit ListValue(const TList<TStr>& list);  // HLXItemWrite.cpp
  uint32_t count() const noexcept { return count_; }
  const Text& text() const noexcept { return text_; }
  // Holds count elements whose escaped form, joined by ",", is escaped.
  void assign(std::string_view escaped, uint32_t count) {
    text_.assign(escaped);
    count_ = count;
  }
  void clear() noexcept {
    text_.clear();
    count_ = 0;
  }
  // Appends one element of the given raw bytes (HLXItemWrite.cpp).
  void append(std::string_view bytes);
  // Appends one element given in the writer's escaped form.
  void appendEscaped(std::string_view escaped) {
    if (count_ != 0) text_.append(',');
    text_.append(escaped);
    ++count_;
  }
  TList<TStr> toList() const;  // HLXItemText.cpp
  bool operator==(const ListValue& other) const noexcept {
    return count_ == other.count_ && text_ == other.text_;
  }

 private:
  Text text_;
  uint32_t count_ = 0;
};

// One typed value: monostate is "nothing" and never stored.
using Value = std::variant<std::monostate, int32_t, String, ListValue, DictRef>;

eValueType typeOfValue(const Value& value);
bool valuesEqual(const Value& a, const Value& b);

struct Entry {
  // Written out, not defaulted: a defaulted one would have emplace_back()
  // zero the whole entry before constructing its members.
  Entry() noexcept : key(), value() {}
  Entry(Key&& k, Value&& v) noexcept : key(std::move(k)), value(std::move(v)) {}
  Key key;
  Value value;
};
// The entry table grows by moving its entries, never by copying them.
static_assert(std::is_nothrow_move_constructible_v<Entry>);

// Where an item read into a dictionary again is parsed: a key, and one
// value for strings, one for lists and one for the rest, whose buffers are
// those of values they replaced earlier, so that reading the same keys
// again allocates nothing.
struct Spares {
  Key key;
  Value values[3];
};

// Holds the spares of a dictionary that is read again. Most dictionaries
// are read once (a packet just off the line) and never make them. They
// are scratch space: a copy of a dictionary starts without.
class SpareSlot {
 public:
  SpareSlot() = default;
  SpareSlot(const SpareSlot&) noexcept {}
  SpareSlot& operator=(const SpareSlot&) noexcept { return *this; }
  SpareSlot(SpareSlot&&) noexcept = default;
  SpareSlot& operator=(SpareSlot&&) noexcept = default;
  ~SpareSlot() = default;
  Spares& get() {
    if (!spares_) spares_ = std::make_unique<Spares>();
    return *spares_;
  }

 private:
  std::unique_ptr<Spares> spares_;
};

// Below this many entries a linear scan beats hashing the key; a packet's
// attributes get room for this many at once.
inline constexpr std::size_t kIndexThreshold = 8;

// No position, no item: what findAmong and readItem give for "none".
inline constexpr std::size_t kNowhere = std::string_view::npos;

// Appends bytes in the escaped form of the item text (HLXItemText.cpp).
void appendEscaped(TStr& out, std::string_view bytes);

}  // namespace hlxpipe::detail

// The record and its codec are internal to the base library. Being nested in
// an exported class, they would be exported too and every call between them
// would go through the symbol table; hidden, they are called directly and
// may be inlined.
#if defined(__GNUC__)
#define HLX_DICTIONARY_INTERNAL __attribute__((visibility("hidden")))
#else
#define HLX_DICTIONARY_INTERNAL
#endif

struct HLX_DICTIONARY_INTERNAL HLXDictionary::Private {
  using Entry = hlxpipe::detail::Entry;
  using Value = hlxpipe::detail::Value;

  Private() = default;
  // The entries start in room for capacity of them, made with the record.
  Private(Entry* room, std::size_t capacity) : entries(room, capacity) {}
  Private(const Private&) = default;
  Private& operator=(const Private&) = delete;

  // A record, with room for its first room entries in the same allocation
  // (none for 0); ended by destroy().
  static Private* make(std::size_t room);
  // The same in storage of bytes(room) bytes that the caller owns, which
  // destroy() then ends the record in but does not free.
  static Private* makeIn(void* storage, std::size_t room);
  static std::size_t bytes(std::size_t room);
  static std::size_t entriesAt();  // where the room starts in the block
  static void destroy(Private* record);

  // Whether the record sits in storage of its owner's. Never copied: a
  // copy of the record is always made on the heap.
  struct StorageMark {
    StorageMark() = default;
    StorageMark(const StorageMark&) noexcept {}
    StorageMark& operator=(const StorageMark&) noexcept { return *this; }
    bool borrowed = false;
  };
  StorageMark storage;

  HLXDictionary* parent = nullptr;                // not owned
  hlxpipe::detail::EntryTable<Entry> entries;     // in the order keys were first set
  // Key -> position, kept only once the dictionary outgrows a linear scan.
  hlxpipe::detail::KeyIndex index;
  // One bit per entry's key, chosen by its length and first byte: a key
  // whose bit is clear is held by no entry. Bits are only entered, never
  // taken out, until the entries are cleared or the index rebuilt.
  uint64_t keyMarks = 0;
  static uint64_t keyMark(std::string_view key) {
    const unsigned first = key.empty() ? 0u : static_cast<unsigned char>(key.front());
    return uint64_t{1} << ((key.size() * 7 + first) & 63);
  }
  // Where a refilled item is parsed (see Spares); made on the first refill.
  hlxpipe::detail::SpareSlot spares;

  const Entry* findOwn(const TStr& key) const;
  Entry* findOwn(const TStr& key);
  // The position of key among the first count entries, or npos.
  std::size_t findAmong(std::string_view key, std::size_t count) const;
  // Own entry or, failing that, the nearest parent's.
  const Value* lookup(const TStr& key) const;
  void put(std::string_view key, Value&& value);
  // Before a first entry: a table without room of its own takes room for
  // a linear scan's worth at once; one made with room keeps to it.
  void reserveFirst() {
    if (entries.capacity() == 0) entries.reserve(hlxpipe::detail::kIndexThreshold);
  }
  // Before the items of a long line are read into an empty dictionary:
  // room for as many entries as the line has fields, so that neither the
  // entries nor the key index grow (and move) on the way. The room is
  // bounded by what the line could hold: an item takes three bytes at
  // least, with its separator.
  void reserveForLine(std::string_view items);
  // Reads the item at the front of text (at the given nesting depth) into an
  // entry, replacing one of the same key, and returns its length (whole:
  // text must hold that item and nothing else). npos, with the entries
  // unchanged, for text that does not hold a well-formed item.
  // With refill (a dictionary read again, as a packet reused for the next
  // line is) the item goes through the spare entry: see refillItem.
  std::size_t readItem(std::string_view text, int32_t depth, bool whole, bool refill = false);
  std::size_t refillItem(std::string_view text, bool whole);
  // The short ways of reading an item at the front of a packet line's rest
  // (HLXItemShort.cpp): an item with no escape in it, of a string, an
  // integer or a list. refillInPlace takes one that
  // names the key of the entry at position, with that entry's type, and
  // writes its value over the entry's own, reusing its buffers; appendShort
  // one whose key no entry holds, into a new last entry. Both return the
  // item's length, or npos, with nothing changed, for any other item
  // (which readItem then reads).
  // escapes indexes the line's rest, from text on or from before it.
  std::size_t refillInPlace(std::string_view text, std::size_t position,
                            const hlxpipe::detail::EscapeIndex& escapes);
  std::size_t appendShort(std::string_view text, const hlxpipe::detail::EscapeIndex& escapes);
  // Enters the last entry into the key index (or builds the index once the
  // entries outgrow a linear scan).
  void indexLast();
  bool erase(const TStr& key);
  void rebuildIndex();

  // Item-text writer (HLXItemWrite.cpp). Members, so that they may read the
  // records of nested dictionaries.
  // False, with nothing appended, for a value that fitsItem refuses.
  static bool appendItem(TStr& out, std::string_view key, const Value& value);
  // The item text of an entry whose value is the dictionary nested, known
  // to fit.
  static void appendNested(TStr& out, std::string_view key, const Private& nested);
  // Every entry's item text, each after separator, in one lengthening of out.
  void appendItems(TStr& out, std::string_view separator) const;
  void appendLargeItems(TStr& out, std::string_view separator, const std::vector<TStr>& nestedItems,
                        const std::vector<std::size_t>& refused, std::size_t total) const;
  // Item-text reader (HLXItemText.cpp).
  // Parses the item at the front of text, at the given nesting depth, into
  // key and value. key must be empty; value may hold an earlier value, whose
  // buffers are then reused. The
  // item ends at the end of text or at a ";" (inside a packet line). Returns
  // its length, or npos for text that does not start with a well-formed
  // item (key and value are then of no use).
  static std::size_t parseItem(std::string_view text, int32_t depth, hlxpipe::detail::Key& key, Value& value);
  // parseItem's step for a dictionary value below depth (which is below
  // kMaxNesting): reads the payload from p into value and returns where it
  // stopped, or null.
  static const char* readNestedValue(const char* p, const char* end, int32_t depth, Value& value);

  // The levels of dictionaries in record (1 for one that holds none),
  // counted without recursion, level by level over the distinct
  // dictionaries of each (a shared one is counted once per level). The
  // count stops at bound + 1: a caller that only asks whether a value fits
  // never walks further than that.
  static int32_t levels(const Private& record, int32_t bound);
  // True when value may be written as the value of an item: not a
  // dictionary, or one of at most kMaxNesting levels.
  static bool fitsItem(const Value& value);
  // Logs the one error line of an entry refused for its depth.
  static void logTooDeep(const char* what, std::string_view key);
};
