// KeyIndex: key -> position for the entries of a dictionary that has
// outgrown a linear scan. Internal to the base library.
//
// One flat array of slots with open addressing: a slot holds the position
// of an entry and 32 bits of its key's hash, and the key itself is read
// from the entry. So entering a key costs no allocation (a node per key
// cost one for every attribute past the first few), the array grows by
// doubling, and it keeps its buffer when emptied, so that a dictionary
// read again or refilled after clear() allocates nothing for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace hlxpipe::detail {

// The high and low halves of the 128-bit product of a and b, folded: one
// multiply that mixes every bit of both into every bit of the result.
inline uint64_t foldedProduct(uint64_t a, uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
  __extension__ using Wide = unsigned __int128;
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
#else
  const uint64_t low = a * b;
  return low ^ (low >> 29) ^ ((a >> 32) * (b | 1));
#endif
}

// A hash of the short texts that keys mostly are: a key of up to sixteen
// bytes is read as at most two overlapping words, without a loop, and
// mixed by one folded multiply per word.
inline uint64_t hashKey(std::string_view key) noexcept {
  constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15u;
  constexpr uint64_t kMul2 = 0xC2B2AE3D27D4EB4Fu;
  const char* p = key.data();
  const std::size_t n = key.size();
  uint64_t a = 0;
  uint64_t b = uint64_t{n} << 56;
  if (n >= 8) {
    std::size_t at = 0;
    for (; n - at > 16; at += 16) {
      uint64_t x = 0;
      uint64_t y = 0;
      std::memcpy(&x, p + at, 8);
      std::memcpy(&y, p + at + 8, 8);
      a = foldedProduct(a ^ x, kMul1);
      b = foldedProduct(b ^ y, kMul2);
    }
    // The last one to sixteen bytes, as two words that end at the key's
    // end when fewer than eight are left (the loop ran, so sixteen bytes
    // lie before the end).
    const std::size_t first = n - at >= 8 ? at : n - 16;
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, p + first, 8);
    std::memcpy(&y, p + n - 8, 8);
    a ^= x;
    b ^= y;
  } else if (n >= 4) {
    uint32_t x = 0;
    uint32_t y = 0;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x | uint64_t{y} << 32;
  } else if (n != 0) {
    a = static_cast<unsigned char>(p[0]) | uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
        uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
  }
  return foldedProduct(a ^ kMul2, b ^ kMul1);
}

class KeyIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  KeyIndex() noexcept = default;
  KeyIndex(const KeyIndex& other) : count_(other.count_) {
    if (other.count_ == 0) return;  // an unused index is not worth a copy
    allocate(other.mask_ + 1);
    std::memcpy(slots_.get(), other.slots_.get(), (mask_ + 1) * sizeof(Slot));
  }
  KeyIndex(KeyIndex&& other) noexcept
      : slots_(std::move(other.slots_)), mask_(other.mask_), count_(other.count_) {
    other.mask_ = 0;
    other.count_ = 0;
  }
  KeyIndex& operator=(KeyIndex&& other) noexcept {
    if (this != &other) {
      slots_ = std::move(other.slots_);
      mask_ = other.mask_;
      count_ = other.count_;
      other.mask_ = 0;
      other.count_ = 0;
    }
    return *this;
  }
  KeyIndex& operator=(const KeyIndex&) = delete;

  // True while the index holds no key: the dictionary then scans.
  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }

  // Forgets every key, keeping the buffer.
  void clear() noexcept {
    if (count_ != 0) std::memset(slots_.get(), 0, (mask_ + 1) * sizeof(Slot));
    count_ = 0;
  }

  // Room for keys keys without growing.
  void reserve(std::size_t keys) {
    if (keys * 2 <= capacity()) return;
    std::size_t slots = 16;
    while (slots < keys * 2) slots *= 2;
    regrow(slots);
  }

  // Where a probe for a key ended: the position of its entry (npos when no
  // entry has the key) and the free slot that a new entry of the key fills.
  struct Probe {
    std::size_t position;
    std::size_t slot;
    uint32_t tag;
  };

  // Looks key up. keyAt(position) gives the key of the entry at position.
  // A probe of an index without slots finds nothing and may not be filled.
  template <typename KeyAt>
  Probe probe(std::string_view key, KeyAt&& keyAt) const noexcept {
    return probe(tagOf(key), key, keyAt);
  }

  // The same in two steps: the key's tag, with its first slot asked of
  // the cache at once, and the probe, which the caller makes once it has
  // done other work meanwhile (a line's reader checks the item's value).
  uint32_t tagOf(std::string_view key) const noexcept {
    const auto tag = static_cast<uint32_t>(hashKey(key) >> 32);
#if defined(__GNUC__)
    if (slots_) __builtin_prefetch(&slots_[tag & mask_]);
#endif
    return tag;
  }
  template <typename KeyAt>
  Probe probe(uint32_t tag, std::string_view key, KeyAt&& keyAt) const noexcept {
    if (!slots_) return {npos, 0, tag};
    std::size_t slot = tag & mask_;
    for (;;) {
      const Slot& at = slots_[slot];
      if (at.position == 0) return {npos, slot, tag};
      if (at.tag == tag) {
        const std::size_t position = at.position - 1;
        const std::string_view held = keyAt(position);
        if (held.size() == key.size() && std::memcmp(held.data(), key.data(), key.size()) == 0)
          return {position, slot, tag};
      }
      slot = (slot + 1) & mask_;
    }
  }

  // Enters position into the free slot that a probe just found (with no
  // change to the index in between), growing when the index fills.
  void fill(const Probe& probe, std::size_t position) {
    slots_[probe.slot] = Slot{probe.tag, static_cast<uint32_t>(position + 1)};
    ++count_;
    if (count_ * 2 > capacity()) regrow(capacity() * 2);
  }

  // Enters a key known to be held by no other entry.
  void insert(std::string_view key, std::size_t position) {
    reserve(count_ + 1);
    const auto tag = static_cast<uint32_t>(hashKey(key) >> 32);
    place(Slot{tag, static_cast<uint32_t>(position + 1)});
    ++count_;
  }

 private:
  struct Slot {
    uint32_t tag;       // the top 32 bits of the key's hash
    uint32_t position;  // the entry's position + 1; 0 for a free slot
  };

  std::size_t capacity() const noexcept { return slots_ ? mask_ + 1 : 0; }
  void allocate(std::size_t slots) {
    slots_ = std::make_unique<Slot[]>(slots);  // zeroed: every slot free
    mask_ = slots - 1;
  }
  void place(Slot entry) noexcept {
    std::size_t slot = entry.tag & mask_;
    while (slots_[slot].position != 0) slot = (slot + 1) & mask_;
    slots_[slot] = entry;
  }
  void regrow(std::size_t slots) {
    std::unique_ptr<Slot[]> old = std::move(slots_);
    const std::size_t oldSlots = old ? mask_ + 1 : 0;
    allocate(slots);
    for (std::size_t i = 0; i < oldSlots; ++i) {
      if (old[i].position != 0) place(old[i]);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

}  // namespace hlxpipe::detail
