// EntryTable: the entries of a dictionary in one array, in order. Internal
// to the base library.
//
// A vector that may start in room made with its dictionary's own record, so
// that a dictionary made and dropped for every line (a packet's attributes)
// costs one allocation, not two. It moves to the heap when it outgrows that
// room. The room belongs to the table object for its whole life: a move
// takes another table's heap buffer, but elements that sit in another's
// room are moved one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace hlxpipe::detail {

template <typename T>
class EntryTable {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>,
                "entries are moved as the table grows, and a move must not fail half way");

 public:
  EntryTable() noexcept = default;
  // Starts in room for capacity elements (unconstructed), which the caller
  // owns and keeps for as long as the table lives.
  EntryTable(T* room, std::size_t capacity) noexcept
      : data_(room), capacity_(capacity), room_(room), roomCapacity_(capacity) {}
  // A copy is made on the heap, to its exact size.
  EntryTable(const EntryTable& other) {
    reserve(other.size_);
    for (const T& element : other) emplace_back(element);
  }
  // Takes other's heap buffer, or moves the elements out of its room (which
  // may allocate); other is left empty.
  EntryTable(EntryTable&& other) { take(other); }
  EntryTable& operator=(EntryTable&& other) {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  EntryTable& operator=(const EntryTable&) = delete;
  ~EntryTable() {
    clear();
    releaseHeap();
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& back() noexcept { return data_[size_ - 1]; }

  void reserve(std::size_t capacity) {
    if (capacity > capacity_) moveTo(capacity);
  }
  // The arguments must not refer to an element of this table.
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) moveTo(capacity_ < 4 ? 4 : capacity_ * 2);
    T* slot = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void pop_back() noexcept { data_[--size_].~T(); }
  // Removes the element at, keeping the order of the rest.
  void erase(T* at) noexcept {
    for (T* next = at + 1; next != end(); ++at, ++next) *at = std::move(*next);
    pop_back();
  }
  // Ends every element; the buffer is kept.
  void clear() noexcept {
    while (size_ != 0) pop_back();
  }

 private:
  bool onHeap() const noexcept { return data_ != room_; }
  // Back to the room (or to nothing), the heap buffer freed. Empty only.
  void releaseHeap() noexcept {
    if (onHeap()) ::operator delete(static_cast<void*>(data_));
    data_ = room_;
    capacity_ = roomCapacity_;
  }
  void moveTo(std::size_t capacity) {
    T* bigger = static_cast<T*>(::operator new(capacity * sizeof(T)));
    for (std::size_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(bigger + i)) T(std::move(data_[i]));
      data_[i].~T();
    }
    if (onHeap()) ::operator delete(static_cast<void*>(data_));
    data_ = bigger;
    capacity_ = capacity;
  }
  // Takes other's elements into this empty table and leaves other empty,
  // in its own room.
  void take(EntryTable& other) {
    if (other.onHeap()) {
      releaseHeap();
      data_ = other.data_;
      capacity_ = other.capacity_;
      size_ = other.size_;
      other.data_ = other.room_;
      other.capacity_ = other.roomCapacity_;
      other.size_ = 0;
      return;
    }
    reserve(other.size_);
    for (T& element : other) emplace_back(std::move(element));
    other.clear();
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  T* room_ = nullptr;  // not owned; null when the table has none
  std::size_t roomCapacity_ = 0;
};

}  // namespace hlxpipe::detail
