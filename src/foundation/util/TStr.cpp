// TStr: construction, editing with its 32-bit length checks, searching, %N
// formatting and number parsing. The UTF-16 copies are in TStrUtf16.cpp.
#include "hlxpipe/foundation/TStr.h"

#include <algorithm>
#include <cstring>
#include <utility>

const TStr TStr::null = [] {
  TStr s;
  s.null_ = true;
  return s;
}();

namespace {

// Refusals of this thread, read by builders around their appends (twice
// for every packet line). In an ELF library the initial-exec model makes
// each read one load from the thread's block, where the default model calls
// __tls_get_addr; one word fits the room glibc keeps for such variables
// even in a library loaded late.
#if defined(__ELF__) && defined(__GNUC__)
#define HLX_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define HLX_FAST_TLS
#endif
HLX_FAST_TLS thread_local uint32_t tGrowthRefusals = 0;

}  // namespace

// Defined here as well, so that the library exports it: a program that binds
// it to a reference (or takes its address) imports it from the DLL, and on
// Windows an inline member of an imported class exists nowhere else.
constexpr int32_t TStr::kMaxLength;

uint32_t TStr::growthRefusals() noexcept { return tGrowthRefusals; }

TStr& TStr::refuseGrowth() noexcept {
  ++tGrowthRefusals;
  return *this;
}

void TStr::refuseConstruction() noexcept {
  ++tGrowthRefusals;
  null_ = true;
}

TStr::TStr(const char* text) {
  if (text == nullptr) return;
  const std::size_t size = std::strlen(text);
  if (!canGrow(0, size)) {
    refuseConstruction();
    return;
  }
  bytes_.assign(text, size);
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
    const std::size_t size = std::strlen(text);
    if (!canGrow(0, size)) return refuseGrowth();
    bytes_.assign(text, size);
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

TStr& TStr::operator+=(const TStr& other) { return append(std::string_view(other.bytes_)); }

TStr& TStr::operator+=(const char* text) {
  return append(text != nullptr ? std::string_view(text) : std::string_view());
}

TStr& TStr::append(const char* data, int32_t length) {
  if (data == nullptr || length <= 0) {
    null_ = false;
    return *this;
  }
  // Asked before the bytes are touched: a length past what fits is refused
  // whatever data points to.
  if (!canGrow(bytes_.size(), static_cast<std::size_t>(length))) return refuseGrowth();
  bytes_.append(data, static_cast<std::size_t>(length));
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
  if (what.bytes_.empty()) {
    null_ = false;
    return *this;
  }
  // The length of the result is known before anything is built: a few
  // occurrences of a short text replaced by a long one could otherwise
  // allocate gigabytes before the result is found too long.
  if (with.bytes_.size() > what.bytes_.size()) {
    uint64_t occurrences = 0;
    for (std::size_t at = bytes_.find(what.bytes_); at != std::string::npos;
         at = bytes_.find(what.bytes_, at + what.bytes_.size())) {
      ++occurrences;
    }
    const uint64_t growth = occurrences * (with.bytes_.size() - what.bytes_.size());
    if (growth > static_cast<uint64_t>(kMaxLength) ||
        !canGrow(bytes_.size(), static_cast<std::size_t>(growth))) {
      return refuseGrowth();
    }
  }
  null_ = false;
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

// The width a value is padded to: |fieldWidth|, up to 2^31.
uint64_t padWidth(int32_t fieldWidth) {
  return fieldWidth < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(fieldWidth))
                        : static_cast<uint64_t>(fieldWidth);
}

std::string padded(std::string_view value, int32_t fieldWidth, char fill) {
  std::string out(value);
  const uint64_t width = padWidth(fieldWidth);
  if (out.size() >= width) return out;
  const std::string pad(static_cast<std::size_t>(width) - out.size(), fill);
  return fieldWidth > 0 ? pad + out : out + pad;
}

// Length of the %N marker at text[i] (2 or 3) and its number, or 0 when no
// marker starts there.
std::size_t markerAt(std::string_view text, std::size_t i, int& number) {
  if (text[i] != '%' || i + 1 >= text.size() || text[i + 1] < '1' || text[i + 1] > '9') return 0;
  number = text[i + 1] - '0';
  if (i + 2 < text.size() && text[i + 2] >= '0' && text[i + 2] <= '9') {
    number = number * 10 + (text[i + 2] - '0');
    return 3;
  }
  return 2;
}

// The length of text once every marker numbered marker is replaced by a
// value of valueSize bytes; computed in 64 bits, so it cannot wrap.
uint64_t filledLength(std::string_view text, int marker, uint64_t valueSize) {
  uint64_t length = 0;
  for (std::size_t i = 0; i < text.size();) {
    int n = 0;
    const std::size_t len = markerAt(text, i, n);
    if (len != 0 && n == marker) {
      length += valueSize;
      i += len;
    } else {
      ++length;
      ++i;
    }
  }
  return length;
}

// Replaces every occurrence of the lowest marker in one pass, so a value
// that itself holds "%N" is never scanned again.
std::string fillMarker(std::string_view text, int marker, std::string_view value) {
  std::string out;
  out.reserve(text.size() + value.size());
  for (std::size_t i = 0; i < text.size();) {
    int n = 0;
    const std::size_t len = markerAt(text, i, n);
    if (len != 0 && n == marker) {
      out += value;
      i += len;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

// Fills the lowest marker with value padded to fieldWidth. The length of the
// result is checked before the padding or the result is allocated: a wide
// field or many markers could otherwise ask for gigabytes.
TStr TStr::fillArg(std::string_view value, int32_t fieldWidth, char fill) const {
  const int marker = lowestMarker(bytes_);
  if (marker == 0) return TStr(std::string(bytes_));
  const uint64_t valueSize = std::max<uint64_t>(value.size(), padWidth(fieldWidth));
  if (valueSize > static_cast<uint64_t>(kMaxLength) ||
      filledLength(bytes_, marker, valueSize) > static_cast<uint64_t>(kMaxLength)) {
    TStr unchanged(*this);
    unchanged.refuseGrowth();
    return unchanged;
  }
  return TStr(fillMarker(bytes_, marker, padded(value, fieldWidth, fill)));
}

TStr TStr::arg(int64_t value, int32_t fieldWidth, int32_t base, char fill) const {
  return fillArg(formatNumber(value, base), fieldWidth, fill);
}

TStr TStr::arg(const TStr& text, int32_t fieldWidth, char fill) const {
  return fillArg(text.bytes_, fieldWidth, fill);
}

TStr TStr::arg(const char* text, int32_t fieldWidth, char fill) const {
  return fillArg(text != nullptr ? text : "", fieldWidth, fill);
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
