// TList: the ordered list of the utility layer; index 0 is the oldest entry.
#pragma once

#include "hlxpipe/foundation/HLXLanguage.h"

#include <cstdint>
#include <deque>
#include <utility>

template <typename T>
class TList {
 public:
  using const_iterator = typename std::deque<T>::const_iterator;
  using iterator = typename std::deque<T>::iterator;

  TList() = default;
  TList(std::initializer_list<T> items) : items_(items) {}

  void append(const T& value) { items_.push_back(value); }
  void append(T&& value) { items_.push_back(std::move(value)); }
  void prepend(const T& value) { items_.push_front(value); }
  int32_t count() const { return static_cast<int32_t>(items_.size()); }
  bool isEmpty() const { return items_.empty(); }

  // Element access; the index must be in range.
  const T& at(int32_t index) const { return items_[static_cast<std::size_t>(index)]; }
  T& operator[](int32_t index) { return items_[static_cast<std::size_t>(index)]; }
  const T& operator[](int32_t index) const { return at(index); }
  const T& first() const { return items_.front(); }
  T& first() { return items_.front(); }
  const T& last() const { return items_.back(); }

  // Removes and returns the oldest entry; the list must not be empty.
  T takeFirst() {
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  void removeFirst() { items_.pop_front(); }
  void removeAt(int32_t index) { items_.erase(items_.begin() + index); }
  // Removes the first entry equal to value; false when there is none.
  bool removeOne(const T& value) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (*it == value) {
        items_.erase(it);
        return true;
      }
    }
    return false;
  }
  bool contains(const T& value) const {
    for (const T& item : items_) {
      if (item == value) return true;
    }
    return false;
  }
  void clear() { items_.clear(); }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }

  bool operator==(const TList& other) const { return items_ == other.items_; }

 private:
  std::deque<T> items_;
};
