// The private record of HLXDictionary and the item-text codec that works on
// it. Internal to the base library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "hlxpipe/foundation/HLXDictionary.h"

namespace hlxpipe::detail {

// Owns one reference to a nested dictionary. A copy is a deep copy, so that
// copies of a dictionary never share nested state.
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

// A string list held behind a pointer, so that moving a value (which the
// entry table does as it grows) never touches the list itself.
class ListRef {
 public:
  ListRef() : list_(std::make_unique<TList<TStr>>()) {}
  explicit ListRef(const TList<TStr>& list) : list_(std::make_unique<TList<TStr>>(list)) {}
  ListRef(const ListRef& other) : list_(std::make_unique<TList<TStr>>(*other.list_)) {}
  ListRef(ListRef&&) noexcept = default;
  ListRef& operator=(const ListRef& other) {
    if (this != &other) list_ = std::make_unique<TList<TStr>>(*other.list_);
    return *this;
  }
  ListRef& operator=(ListRef&&) noexcept = default;
  ~ListRef() = default;
  const TList<TStr>& get() const { return *list_; }
  TList<TStr>& get() { return *list_; }

 private:
  std::unique_ptr<TList<TStr>> list_;
};

// One typed value: monostate is "nothing" and never stored.
using Value = std::variant<std::monostate, int32_t, TStr, ListRef, DictRef>;

eValueType typeOfValue(const Value& value);
bool valuesEqual(const Value& a, const Value& b);

struct Entry {
  TStr key;
  Value value;
};

// The deepest nesting of dictionaries that an item text may hold.
inline constexpr int32_t kMaxItemNesting = 32;

// Appends bytes in the escaped form of the item text (HLXItemText.cpp).
void appendEscaped(std::string& out, std::string_view bytes);

}  // namespace hlxpipe::detail

struct HLXDictionary::Private {
  using Entry = hlxpipe::detail::Entry;
  using Value = hlxpipe::detail::Value;

  HLXDictionary* parent = nullptr;  // not owned
  std::vector<Entry> entries;       // in the order keys were first set
  // Key -> position, kept only once the dictionary outgrows a linear scan.
  std::unordered_map<std::string, std::size_t> index;

  const Entry* findOwn(const TStr& key) const;
  Entry* findOwn(const TStr& key);
  // Own entry or, failing that, the nearest parent's.
  const Value* lookup(const TStr& key) const;
  void put(const TStr& key, Value value);
  void put(TStr&& key, Value value);
  bool erase(const TStr& key);
  void rebuildIndex();

  // Item-text codec (HLXItemText.cpp). Members, so that they may read the
  // records of nested dictionaries.
  static void appendItem(std::string& out, std::string_view key, const Value& value);
  // Parses one item text at the given nesting depth; false for anything that
  // is not a well-formed item.
  static bool parseItem(std::string_view text, int32_t depth, TStr& key, Value& value);
};
