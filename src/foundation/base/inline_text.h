// InlineText: the bytes of a dictionary key, string value or list element.
// Internal to the base library.
//
// Most keys and values of a packet are a few dozen bytes long. A TStr (a
// std::string inside) keeps at most 15 bytes in place and allocates for
// more; an InlineText keeps up to Room bytes in place, so that reading a
// typical packet allocates nothing per attribute, and it is copied, cut
// and appended to by inline code without a call into the string library.
// The public API still hands out TStr: a getter copies the bytes once, as
// it copied a TStr before.
//
// A text may also carry the mark that none of its bytes needs an escape in
// the item text. The reader sets it for free (it saw every byte), a setter
// once; the writer then copies the bytes without scanning them again.
// Every change to the bytes drops the mark.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "foundation/base/item_scan.h"

namespace hlxpipe::detail {

template <uint32_t Room>
class InlineText {
  static_assert(Room >= sizeof(char*), "the heap pointer shares the room");

 public:
  InlineText() noexcept = default;
  explicit InlineText(std::string_view bytes) { append(bytes); }
  InlineText(const InlineText& other) {
    append(other.view());
    markClean(other.isClean());
  }
  InlineText(InlineText&& other) noexcept { take(other); }
  InlineText& operator=(const InlineText& other) {
    if (this != &other) {
      assign(other.view());
      markClean(other.isClean());
    }
    return *this;
  }
  InlineText& operator=(InlineText&& other) noexcept {
    if (this != &other) {
      freeHeap();
      take(other);
    }
    return *this;
  }
  ~InlineText() { freeHeap(); }
  // A text holds no pointer into itself, so two are swapped member by
  // member (the room whole, a heap pointer with it); a refilled dictionary
  // swaps every value it reads.
  friend void swap(InlineText& a, InlineText& b) noexcept {
    std::swap(a.size_, b.size_);
    std::swap(a.capacity_, b.capacity_);
    char room[Room];
    std::memcpy(room, a.local_, Room);
    std::memcpy(a.local_, b.local_, Room);
    std::memcpy(b.local_, room, Room);
  }

  const char* data() const noexcept { return onHeap() ? heap_ : local_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }
  bool operator==(const InlineText& other) const noexcept { return view() == other.view(); }

  // True when the text is marked as holding no byte that must be escaped.
  bool isClean() const noexcept { return (capacity_ & kCleanMark) != 0; }
  void markClean(bool clean) noexcept { capacity_ = clean ? capacity_ | kCleanMark : capacity_ & ~kCleanMark; }

  // Empties the text but keeps its buffer.
  void clear() noexcept {
    size_ = 0;
    capacity_ &= ~kCleanMark;
  }
  void assign(std::string_view bytes) {
    clear();
    append(bytes);
  }
  // Lengthens the text by count bytes (unwritten) and returns where they
  // start; valid until the text next changes.
  char* extend(std::size_t count) {
    capacity_ &= ~kCleanMark;
    const std::size_t need = size_ + count;
    if (need > capacity_) grow(need);
    char* at = writable() + size_;
    size_ = static_cast<uint32_t>(need);
    return at;
  }
  void append(std::string_view bytes) { (void)copyBytes(extend(bytes.size()), bytes.data(), bytes.size()); }
  void append(char c) { *extend(1) = c; }

 private:
  // The top bit of capacity_ is the mark: no text passes TStr::kMaxLength
  // bytes, so no capacity needs that bit.
  static constexpr uint32_t kCleanMark = uint32_t{1} << 31;
  static constexpr uint32_t kMaxCapacity = kCleanMark - 1;

  bool onHeap() const noexcept { return (capacity_ & kMaxCapacity) > Room; }
  char* writable() noexcept { return onHeap() ? heap_ : local_; }
  // Room at least need bytes, doubling so that appends one by one stay
  // linear. Every text comes from a TStr or a line, so need fits 31 bits.
  // Called with the mark dropped. Kept out of line: most texts never grow,
  // and the appends that call it are then small enough to be inlined.
#if defined(__GNUC__)
  __attribute__((noinline, cold))
#endif
  void grow(std::size_t need) {
    const std::size_t capacity = std::max<std::size_t>(need, std::size_t{capacity_} * 2);
    char* bigger = new char[capacity];
    std::memcpy(bigger, data(), size_);
    freeHeap();
    heap_ = bigger;
    capacity_ = static_cast<uint32_t>(std::min<std::size_t>(capacity, kMaxCapacity));
  }
  void freeHeap() noexcept {
    if (onHeap()) delete[] heap_;
    capacity_ = Room;
  }
  // Takes other's bytes (its buffer, when on the heap) and leaves it empty;
  // this text must hold no buffer of its own.
  void take(InlineText& other) noexcept {
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (other.onHeap()) {
      heap_ = other.heap_;
    } else {
      std::memcpy(local_, other.local_, other.size_);
    }
    other.size_ = 0;
    other.capacity_ = Room;
  }

  uint32_t size_ = 0;
  uint32_t capacity_ = Room;  // more than Room: the bytes are on the heap
  union {
    char local_[Room];
    char* heap_;
  };
};

}  // namespace hlxpipe::detail
