// TMap: the hash map of the utility layer, keyed by TStr or int32_t.
//
// Iteration runs in insertion order (an entry that is replaced keeps its
// place), so listings built from a map are stable and predictable. Inserting
// a key that is present replaces its value.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

#include "hlxpipe/foundation/TStr.h"

namespace hlxpipe::detail {
struct TMapHash {
  std::size_t operator()(const TStr& key) const { return key.hash(); }
  std::size_t operator()(int32_t key) const { return std::hash<int32_t>()(key); }
};
}  // namespace hlxpipe::detail

template <typename K, typename V>
class TMap {
  using Entries = std::list<std::pair<K, V>>;

 public:
  using iterator = typename Entries::iterator;
  using const_iterator = typename Entries::const_iterator;

  // The entries a new map has room for before its index grows.
  static constexpr int32_t kDefaultInitialSize = 17;

  explicit TMap(int32_t initialSize = kDefaultInitialSize) {
    index_.reserve(static_cast<std::size_t>(initialSize));
  }
  TMap(const TMap& other) { copyFrom(other); }
  TMap& operator=(const TMap& other) {
    if (this != &other) copyFrom(other);
    return *this;
  }

  // Inserts or replaces the value of key.
  void insert(const K& key, const V& value) {
    auto found = index_.find(key);
    if (found != index_.end()) {
      found->second->second = value;
      return;
    }
    entries_.emplace_back(key, value);
    index_.emplace(key, std::prev(entries_.end()));
  }
  // The stored value, or nullptr. The pointer stays valid until the entry
  // is removed.
  V* find(const K& key) {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->second;
  }
  const V* find(const K& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->second;
  }
  bool contains(const K& key) const { return index_.count(key) != 0; }
  // Removes key; false when it was absent.
  bool remove(const K& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    entries_.erase(found->second);
    index_.erase(found);
    return true;
  }
  // Removes the entry at it and returns the iterator after it.
  iterator erase(iterator it) {
    index_.erase(it->first);
    return entries_.erase(it);
  }
  int32_t count() const { return static_cast<int32_t>(entries_.size()); }
  bool isEmpty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    index_.clear();
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  void copyFrom(const TMap& other) {
    clear();
    for (const auto& entry : other.entries_) insert(entry.first, entry.second);
  }

  Entries entries_;
  std::unordered_map<K, iterator, hlxpipe::detail::TMapHash> index_;
};

template <typename K, typename V>
using TMapIterator = typename TMap<K, V>::iterator;
