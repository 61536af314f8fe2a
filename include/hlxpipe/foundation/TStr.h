// TStr: the 8-bit, binary-safe string of the utility layer.
//
// A TStr holds any bytes, zero bytes included, and tells the null string
// (TStr::null, isNull() true) apart from an empty one. Every operation is a
// plain value operation; nothing throws.
//
// Lengths are 32-bit: a text never holds more than kMaxLength bytes. An
// operation that would pass that refuses to: an edit (=, +=, append,
// replace) leaves the text as it was, + and arg give a copy of the text they
// were called on, unchanged, and a constructor gives the null string. Each
// refusal is counted (growthRefusals()), so that code which builds a text
// piece by piece can tell that its text is not whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "hlxpipe/foundation/HLXExport.h"

class HLX_UTIL_API TStr {
 public:
  // The null string: isNull() and isEmpty() are true.
  static const TStr null;

  TStr() = default;             // empty, not null
  TStr(const char* text);       // copies up to the first zero byte; nullptr gives an empty string
  TStr(const char* data, int32_t length, int32_t unused = 0);  // copies exactly length bytes
  explicit TStr(std::string_view bytes) {
    if (canGrow(0, bytes.size())) [[likely]] {
      bytes_.assign(bytes);
    } else {
      refuseConstruction();
    }
  }
  // Takes the bytes over without a copy.
  explicit TStr(std::string&& bytes) noexcept : bytes_(std::move(bytes)) {
    if (!canGrow(0, bytes_.size())) [[unlikely]] {
      bytes_ = std::string();
      refuseConstruction();
    }
  }
  // From a standard string, implicitly: `TStr t = std::string(...)`. A text
  // past kMaxLength gives the null string, as the other constructors do.
  TStr(const std::string& bytes) : TStr(std::string_view(bytes)) {}
  // A copy or a move carries the bytes and the null mark, never the UTF-16
  // buffer. The hot value operations are inline: strings are copied and
  // moved on every path of the packet line.
  TStr(const TStr& other) : bytes_(other.bytes_), null_(other.null_) {}
  TStr(TStr&& other) noexcept : bytes_(std::move(other.bytes_)), null_(other.null_) { other.bytes_.clear(); }
  virtual ~TStr() {
    if (utf16_ != nullptr) freeUtf16();
  }

  TStr& operator=(const TStr& other) {
    bytes_ = other.bytes_;
    null_ = other.null_;
    return *this;
  }
  TStr& operator=(TStr&& other) noexcept {
    if (this != &other) {
      bytes_ = std::move(other.bytes_);
      null_ = other.null_;
      other.bytes_.clear();
    }
    return *this;
  }
  TStr& operator=(const char* text);

  bool isNull() const { return null_; }
  bool isEmpty() const { return bytes_.empty(); }  // also true for the null string
  // Never negative: no text holds more than kMaxLength bytes.
  int32_t length() const { return static_cast<int32_t>(bytes_.size()); }

  // The most bytes a text holds: every length and index fits an int32_t.
  static constexpr int32_t kMaxLength = INT32_MAX;
  // True when a text of current bytes may take added bytes more and stay
  // within kMaxLength. Every operation that lengthens a text asks this
  // before it allocates anything.
  static constexpr bool canGrow(std::size_t current, std::size_t added) noexcept {
    constexpr auto kMax = static_cast<std::size_t>(kMaxLength);
    return current <= kMax && added <= kMax - current;
  }
  // How many operations on this thread have refused to make a text longer
  // than kMaxLength. A builder compares it before and after its appends.
  static uint32_t growthRefusals() noexcept;
  const char* data() const { return bytes_.c_str(); }  // always zero-terminated
  std::string_view view() const { return bytes_; }
  explicit operator const char*() const { return bytes_.c_str(); }
  // To a standard string, implicitly: `std::string s = packet.attributeAsString(...)`.
  // The null string gives an empty one. A string_view is had with view():
  // an implicit one would make std::string's constructors ambiguous.
  operator std::string() const& { return bytes_; }
  operator std::string() && { return std::move(bytes_); }
  std::string toStdString() const { return bytes_; }

  // Equality compares the bytes; the null string equals the empty string.
  bool operator==(const TStr& other) const { return bytes_ == other.bytes_; }
  bool operator==(const char* text) const;
  // The same comparison with standard strings, either way round.
  bool operator==(const std::string& other) const { return bytes_ == other; }
  bool operator==(std::string_view other) const { return std::string_view(bytes_) == other; }

  TStr operator+(const TStr& other) const;
  TStr operator+(const char* text) const;
  TStr& operator+=(const TStr& other);
  TStr& operator+=(const char* text);
  TStr& append(const char* data, int32_t length);
  // The two appends that text builders (the item text, the packet line)
  // call for every run of bytes: inline, so that building a line costs no
  // call per piece.
  TStr& append(std::string_view bytes) {
    if (!canGrow(bytes_.size(), bytes.size())) [[unlikely]] return refuseGrowth();
    bytes_.append(bytes);
    null_ = false;
    return *this;
  }
  TStr& append(char c) {
    if (!canGrow(bytes_.size(), 1)) [[unlikely]] return refuseGrowth();
    bytes_.push_back(c);
    null_ = false;
    return *this;
  }
  // Lengthens the text by count bytes and returns where they start, for a
  // builder that has measured what it writes and then writes it through the
  // pointer (one allocation at most, no call per piece). The new bytes are
  // zero until written; the pointer is valid until the text next changes.
  // Null, with the text unchanged and the refusal counted, when the text
  // would pass kMaxLength.
  char* extend(std::size_t count) {
    if (!canGrow(bytes_.size(), count)) [[unlikely]] {
      refuseGrowth();
      return nullptr;
    }
    const std::size_t at = bytes_.size();
    bytes_.resize(at + count);
    null_ = false;
    return bytes_.data() + at;
  }
  // Empties the text (not null) but keeps its buffer, so that a text filled
  // again and again allocates once.
  void clear() noexcept {
    bytes_.clear();
    null_ = false;
  }
  // Makes room for at least capacity bytes, so that a text built piece by
  // piece is allocated once. Changes neither the bytes nor the null mark.
  void reserve(int32_t capacity) {
    if (capacity > 0) bytes_.reserve(static_cast<std::size_t>(capacity));
  }

  // Index of the first occurrence of what at or after from; -1 when absent.
  // An empty what is found at from (when from <= length()).
  int32_t find(const char* what, int32_t from = 0, bool caseSensitive = true) const;
  int32_t find(const TStr& what, int32_t from = 0, bool caseSensitive = true) const;

  // The first n bytes (all of them when n < 0 or n >= length()).
  TStr left(int32_t n) const;
  // length bytes from start (the rest when length < 0). A start at or past
  // the end gives an empty (not null) string.
  TStr mid(int32_t start, int32_t length = -1) const;
  // Replaces every occurrence of what, in place. An empty what changes nothing.
  TStr& replace(const TStr& what, const TStr& with);

  // A copy in which the lowest-numbered %N marker (N = 1..99) is replaced by
  // the value, padded with fill to fieldWidth (left-padded when positive).
  // Every occurrence of that lowest marker is replaced. With no marker the
  // copy is unchanged. Integers are written in base 10 or 16 (16: unsigned,
  // lower case, of the value's low 32 bits).
  TStr arg(int64_t value, int32_t fieldWidth = 0, int32_t base = 10, char fill = ' ') const;
  TStr arg(const TStr& text, int32_t fieldWidth = 0, char fill = ' ') const;
  TStr arg(const char* text, int32_t fieldWidth = 0, char fill = ' ') const;

  static TStr number(int64_t value, int32_t base = 10);

  // The value of a text that is, as a whole, an optional sign followed by
  // one or more digits of the base, and fits a 32-bit signed integer.
  // Anything else (empty text, blanks, trailing bytes, overflow) gives 0
  // with *ok false. Never undefined behaviour.
  int32_t toLong(bool* ok = nullptr, int32_t base = 10) const;

  // The bytes as a zero-terminated UTF-8 buffer owned by the string.
  const char* toUtf8() const { return bytes_.c_str(); }
  // A UTF-16LE copy, zero-terminated, owned by the string (valid until the
  // string changes). Invalid UTF-8 bytes become U+FFFD.
  const char16_t* toUtf16LE() const;
  // A new UTF-16LE copy that the caller frees with memory_free.
  char16_t* utf16le_alloc() const;

  std::size_t hash() const;

 private:
  void freeUtf16() const;
  // Count a refused operation; refuseGrowth() leaves the text as it is,
  // refuseConstruction() makes it the null string.
  TStr& refuseGrowth() noexcept;
  void refuseConstruction() noexcept;
  TStr fillArg(std::string_view value, int32_t fieldWidth, char fill) const;

  std::string bytes_;
  bool null_ = false;
  // The buffer toUtf16LE() handed out last, freed by the next call or the
  // destructor; never copied with the string.
  mutable char16_t* utf16_ = nullptr;
};

HLX_UTIL_API std::size_t hash(const TStr& key);
HLX_UTIL_API std::size_t hash(int32_t key);

// Heap blocks handed across the library boundary.
HLX_UTIL_API void* memory_allocate(std::size_t size);
HLX_UTIL_API void memory_free(void* block);
