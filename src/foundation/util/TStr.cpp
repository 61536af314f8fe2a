// TStr: construction, editing, searching, %N formatting and number parsing.
#include "hlxpipe/foundation/TStr.h"

#include <bit>
#include <cstring>
#include <utility>

const TStr TStr::null = [] {
  TStr s;
  s.null_ = true;
  return s;
}();

TStr::TStr(const char* text) {
  if (text != nullptr) bytes_.assign(text);
}

TStr::TStr(const char* data, int32_t length, int32_t /*unused*/) {
  if (data != nullptr && length > 0) bytes_.assign(data, static_cast<std::size_t>(length));
}

void TStr::freeUtf16() const {
  memory_free(utf16_);
  utf16_ = nullptr;
}

TStr& TStr::operator=(const char* text) {
  if (text != nullptr) {
    bytes_.assign(text);
  } else {
    bytes_.clear();
  }
  null_ = false;
  return *this;
}

bool TStr::operator==(const char* text) const {
  return bytes_ == std::string_view(text != nullptr ? text : "");
}

TStr TStr::operator+(const TStr& other) const {
  TStr result(*this);
  result += other;
  return result;
}

TStr TStr::operator+(const char* text) const {
  TStr result(*this);
  result += text;
  return result;
}

TStr& TStr::operator+=(const TStr& other) {
  bytes_ += other.bytes_;
  null_ = false;
  return *this;
}

TStr& TStr::operator+=(const char* text) {
  if (text != nullptr) bytes_ += text;
  null_ = false;
  return *this;
}

TStr& TStr::append(const char* data, int32_t length) {
  if (data != nullptr && length > 0) bytes_.append(data, static_cast<std::size_t>(length));
  null_ = false;
  return *this;
}

namespace {

char foldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int32_t findIn(std::string_view hay, std::string_view what, int32_t from, bool caseSensitive) {
  if (from < 0) from = 0;
  const auto start = static_cast<std::size_t>(from);
  if (start > hay.size()) return -1;
  if (caseSensitive) {
    const std::size_t at = hay.find(what, start);
    return at == std::string_view::npos ? -1 : static_cast<int32_t>(at);
  }
  if (what.size() > hay.size()) return -1;
  for (std::size_t i = start; i + what.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < what.size() && foldCase(hay[i + k]) == foldCase(what[k])) ++k;
    if (k == what.size()) return static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace

int32_t TStr::find(const char* what, int32_t from, bool caseSensitive) const {
  return findIn(bytes_, what != nullptr ? what : "", from, caseSensitive);
}

int32_t TStr::find(const TStr& what, int32_t from, bool caseSensitive) const {
  return findIn(bytes_, what.bytes_, from, caseSensitive);
}

TStr TStr::left(int32_t n) const {
  if (n < 0 || n >= length()) return *this;
  return TStr(std::string_view(bytes_).substr(0, static_cast<std::size_t>(n)));
}

TStr TStr::mid(int32_t start, int32_t count) const {
  if (start < 0) start = 0;
  if (start >= length()) return TStr();
  const std::size_t n = count < 0 ? std::string_view::npos : static_cast<std::size_t>(count);
  return TStr(std::string_view(bytes_).substr(static_cast<std::size_t>(start), n));
}

TStr& TStr::replace(const TStr& what, const TStr& with) {
  null_ = false;
  if (what.bytes_.empty()) return *this;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = bytes_.find(what.bytes_); at != std::string::npos;
       at = bytes_.find(what.bytes_, pos)) {
    out.append(bytes_, pos, at - pos);
    out += with.bytes_;
    pos = at + what.bytes_.size();
  }
  if (pos == 0) return *this;
  out.append(bytes_, pos, std::string::npos);
  bytes_ = std::move(out);
  return *this;
}

std::size_t TStr::hash() const { return std::hash<std::string_view>()(bytes_); }

std::size_t hash(const TStr& key) { return key.hash(); }
std::size_t hash(int32_t key) { return std::hash<int32_t>()(key); }

// ---------------------------------------------------------------- numbers

namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string formatNumber(int64_t value, int32_t base) {
  if (base < 2 || base > 36) base = 10;
  std::string out;
  if (base == 10) {
    // Work on the magnitude as unsigned so that INT64_MIN needs no negation.
    const bool negative = value < 0;
    uint64_t magnitude = negative ? (~static_cast<uint64_t>(value) + 1u) : static_cast<uint64_t>(value);
    do {
      out.push_back(kDigits[magnitude % 10u]);
      magnitude /= 10u;
    } while (magnitude != 0);
    if (negative) out.push_back('-');
  } else {
    // Other bases write the low 32 bits unsigned (pointers, bit masks).
    uint32_t bits = static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
    const auto b = static_cast<uint32_t>(base);
    do {
      out.push_back(kDigits[bits % b]);
      bits /= b;
    } while (bits != 0);
  }
  return std::string(out.rbegin(), out.rend());
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Finds the lowest-numbered %N marker (N = 1..99). Returns its number, or 0.
int lowestMarker(std::string_view text) {
  int lowest = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%' || text[i + 1] < '1' || text[i + 1] > '9') continue;
    int n = text[i + 1] - '0';
    if (i + 2 < text.size() && text[i + 2] >= '0' && text[i + 2] <= '9') n = n * 10 + (text[i + 2] - '0');
    if (lowest == 0 || n < lowest) lowest = n;
  }
  return lowest;
}

std::string padded(std::string_view value, int32_t fieldWidth, char fill) {
  std::string out(value);
  const int64_t width = fieldWidth < 0 ? -static_cast<int64_t>(fieldWidth) : fieldWidth;
  if (static_cast<int64_t>(out.size()) >= width) return out;
  const std::string pad(static_cast<std::size_t>(width) - out.size(), fill);
  return fieldWidth > 0 ? pad + out : out + pad;
}

// Replaces every occurrence of the lowest marker in one pass, so a value
// that itself holds "%N" is never scanned again.
std::string fillMarker(std::string_view text, std::string_view value) {
  const int marker = lowestMarker(text);
  if (marker == 0) return std::string(text);
  std::string out;
  out.reserve(text.size() + value.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      std::size_t len = 2;
      int n = text[i + 1] - '0';
      if (i + 2 < text.size() && text[i + 2] >= '0' && text[i + 2] <= '9') {
        n = n * 10 + (text[i + 2] - '0');
        len = 3;
      }
      if (n == marker) {
        out += value;
        i += len;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

TStr TStr::arg(int64_t value, int32_t fieldWidth, int32_t base, char fill) const {
  return TStr(fillMarker(bytes_, padded(formatNumber(value, base), fieldWidth, fill)));
}

TStr TStr::arg(const TStr& text, int32_t fieldWidth, char fill) const {
  return TStr(fillMarker(bytes_, padded(text.bytes_, fieldWidth, fill)));
}

TStr TStr::arg(const char* text, int32_t fieldWidth, char fill) const {
  return TStr(fillMarker(bytes_, padded(text != nullptr ? text : "", fieldWidth, fill)));
}

TStr TStr::number(int64_t value, int32_t base) { return TStr(formatNumber(value, base)); }

int32_t TStr::toLong(bool* ok, int32_t base) const {
  if (ok != nullptr) *ok = false;
  if (base < 2 || base > 36 || bytes_.empty()) return 0;
  std::size_t i = 0;
  const bool negative = bytes_[0] == '-';
  if (bytes_[0] == '-' || bytes_[0] == '+') i = 1;
  if (i == bytes_.size()) return 0;
  // The magnitude may reach 2^31 (for INT32_MIN); anything past it fails.
  constexpr int64_t kLimit = int64_t{1} << 31;
  int64_t magnitude = 0;
  for (; i < bytes_.size(); ++i) {
    const int d = digitValue(bytes_[i]);
    if (d >= base) return 0;
    magnitude = magnitude * base + d;
    if (magnitude > kLimit) return 0;
  }
  if (!negative && magnitude == kLimit) return 0;
  if (ok != nullptr) *ok = true;
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// ---------------------------------------------------------------- UTF-16

namespace {

// Decodes one UTF-8 sequence at text[i]; returns the code point and sets
// len, or U+FFFD with len 1 for a byte that starts no valid sequence.
char32_t decodeUtf8(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (i + need >= text.size()) return 0xFFFD;  // sequence cut off by the end
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0u) != 0x80u) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return cp;
}

char16_t littleEndian(char16_t unit) {
  if constexpr (std::endian::native == std::endian::big) {
    return static_cast<char16_t>(((unit & 0xFFu) << 8) | (unit >> 8));
  }
  return unit;
}

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t cp = decodeUtf8(text, i, len);
    i += len;
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      out.push_back(littleEndian(static_cast<char16_t>(0xD800 + (v >> 10))));
      out.push_back(littleEndian(static_cast<char16_t>(0xDC00 + (v & 0x3FF))));
    } else {
      out.push_back(littleEndian(static_cast<char16_t>(cp)));
    }
  }
  return out;
}

}  // namespace

const char16_t* TStr::toUtf16LE() const {
  char16_t* fresh = utf16le_alloc();
  memory_free(utf16_);
  utf16_ = fresh;
  return utf16_ != nullptr ? utf16_ : u"";
}

char16_t* TStr::utf16le_alloc() const {
  const std::u16string units = toUtf16(bytes_);
  auto* block = static_cast<char16_t*>(memory_allocate((units.size() + 1) * sizeof(char16_t)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, units.c_str(), (units.size() + 1) * sizeof(char16_t));
  return block;
}
