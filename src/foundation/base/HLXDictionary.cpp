// HLXDictionary: typed, insertion-ordered entries with parent fallback.
#include "hlxpipe/foundation/HLXDictionary.h"

#include <utility>

#include "foundation/base/dictionary_private.h"

namespace hlxpipe::detail {

DictRef::DictRef(const DictRef& other)
    : dict_(other.dict_ != nullptr ? new HLXDictionary(*other.dict_) : nullptr) {}

DictRef& DictRef::operator=(const DictRef& other) {
  if (this != &other) {
    DictRef copy(other);
    std::swap(dict_, copy.dict_);
  }
  return *this;
}

DictRef& DictRef::operator=(DictRef&& other) noexcept {
  std::swap(dict_, other.dict_);
  return *this;
}

DictRef::~DictRef() {
  if (dict_ != nullptr) dict_->release();
}

eValueType typeOfValue(const Value& value) {
  switch (value.index()) {
    case 1: return eValueInteger;
    case 2: return eValueString;
    case 3: return eValueStringList;
    case 4: return eValueDictionary;
    default: return eValueNone;
  }
}

bool valuesEqual(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  if (const auto* da = std::get_if<DictRef>(&a)) return *da->get() == *std::get<DictRef>(b).get();
  if (const auto* sa = std::get_if<TStr>(&a)) return *sa == std::get<TStr>(b);
  if (const auto* la = std::get_if<ListRef>(&a)) return la->get() == std::get<ListRef>(b).get();
  if (const auto* ia = std::get_if<int32_t>(&a)) return *ia == std::get<int32_t>(b);
  return true;
}

}  // namespace hlxpipe::detail

using hlxpipe::detail::DictRef;
using hlxpipe::detail::ListRef;
using Entry = hlxpipe::detail::Entry;
using Value = hlxpipe::detail::Value;

namespace {

// Below this many entries a linear scan beats hashing the key.
constexpr std::size_t kIndexThreshold = 8;

// True when target is dictionary itself or nested anywhere inside it.
bool reaches(const HLXDictionary* dictionary, const HLXDictionary* target);

}  // namespace

// ---------------------------------------------------------------- Private

const Entry* HLXDictionary::Private::findOwn(const TStr& key) const {
  if (!index.empty()) {
    auto found = index.find(std::string(key.view()));
    return found == index.end() ? nullptr : &entries[found->second];
  }
  for (const Entry& entry : entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

HLXDictionary::Private::Entry* HLXDictionary::Private::findOwn(const TStr& key) {
  return const_cast<Entry*>(static_cast<const Private*>(this)->findOwn(key));
}

const Value* HLXDictionary::Private::lookup(const TStr& key) const {
  for (const Private* at = this; at != nullptr;
       at = at->parent != nullptr ? at->parent->d_ : nullptr) {
    if (const Entry* entry = at->findOwn(key)) return &entry->value;
  }
  return nullptr;
}

void HLXDictionary::Private::put(const TStr& key, Value value) { put(TStr(key), std::move(value)); }

void HLXDictionary::Private::put(TStr&& key, Value value) {
  if (Entry* entry = findOwn(key)) {
    entry->value = std::move(value);  // a replaced entry keeps its place
    return;
  }
  if (key.isNull()) key = TStr();  // a stored key is never the null string
  if (entries.empty()) entries.reserve(kIndexThreshold);
  entries.push_back(Entry{std::move(key), std::move(value)});
  if (!index.empty()) {
    index.emplace(std::string(entries.back().key.view()), entries.size() - 1);
  } else if (entries.size() > kIndexThreshold) {
    rebuildIndex();
  }
}

bool HLXDictionary::Private::erase(const TStr& key) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->key == key) {
      entries.erase(it);
      rebuildIndex();
      return true;
    }
  }
  return false;
}

void HLXDictionary::Private::rebuildIndex() {
  index.clear();
  if (entries.size() <= kIndexThreshold) return;
  index.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(std::string(entries[i].key.view()), i);
}

namespace {

bool reaches(const HLXDictionary* dictionary, const HLXDictionary* target) {
  if (dictionary == target) return true;
  for (const TStr& key : dictionary->keys()) {
    if (dictionary->typeOf(key) != eValueDictionary) continue;
    HLXDictionary* nested = dictionary->getDictionary(key);
    const bool found = nested != nullptr && reaches(nested, target);
    if (nested != nullptr) nested->release();
    if (found) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- HLXDictionary

HLXDictionary::HLXDictionary(HLXDictionary* parent) : d_(new Private) { d_->parent = parent; }

HLXDictionary::HLXDictionary(const HLXDictionary& other) : HLXDictionaryBase(other), d_(new Private(*other.d_)) {}

HLXDictionary& HLXDictionary::operator=(const HLXDictionary& other) {
  if (this != &other) {
    Private copy(*other.d_);  // deep copy first: other may be nested in this
    std::swap(*d_, copy);
  }
  return *this;
}

HLXDictionary::~HLXDictionary() { delete d_; }

void HLXDictionary::clear() {
  d_->entries.clear();
  d_->index.clear();
}

void HLXDictionary::set(const TStr& key, const TStr& value) {
  d_->put(key, Value(value.isNull() ? TStr() : value));
}

void HLXDictionary::set(const TStr& key, int32_t value) { d_->put(key, Value(value)); }

void HLXDictionary::set(const TStr& key, const TList<TStr>& value) { d_->put(key, Value(ListRef(value))); }

void HLXDictionary::set(const TStr& key, const HLXDictionary& value) {
  d_->put(key, Value(DictRef(new HLXDictionary(value))));
}

void HLXDictionary::set(const TStr& key, HLXDictionary* value) {
  if (value == nullptr) return;
  // Sharing a dictionary that holds this one would make a cycle that no
  // release could ever break; such a value is stored as a copy instead.
  if (reaches(value, this)) {
    set(key, *value);
    return;
  }
  value->retain();
  d_->put(key, Value(DictRef(value)));
}

bool HLXDictionary::remove(const TStr& key) { return d_->erase(key); }

TStr HLXDictionary::get(const TStr& key) const { return getString(key); }

bool HLXDictionary::contains(const TStr& key) const { return exists(key); }

TList<TStr> HLXDictionary::keys() const {
  TList<TStr> result;
  for (const Entry& entry : d_->entries) result.append(entry.key);
  return result;
}

TList<TStr> HLXDictionary::values() const {
  TList<TStr> result;
  for (const Entry& entry : d_->entries) result.append(getValue(entry.key).toString());
  return result;
}

TStr HLXDictionary::operator[](const TStr& key) const { return getString(key); }

HLXValue HLXDictionary::getValue(const TStr& key) const {
  const Value* value = d_->lookup(key);
  if (value == nullptr) return HLXValue();
  if (const auto* text = std::get_if<TStr>(value)) return HLXValue(*text);
  if (const auto* number = std::get_if<int32_t>(value)) return HLXValue(*number);
  if (const auto* list = std::get_if<ListRef>(value)) return HLXValue(list->get());
  if (const auto* dict = std::get_if<DictRef>(value)) return HLXValue(*dict->get());
  return HLXValue();
}

TStr HLXDictionary::getString(const TStr& key) const {
  const Value* value = d_->lookup(key);
  const auto* text = value != nullptr ? std::get_if<TStr>(value) : nullptr;
  return text != nullptr ? *text : TStr::null;
}

int32_t HLXDictionary::getLong(const TStr& key) const {
  const Value* value = d_->lookup(key);
  const auto* number = value != nullptr ? std::get_if<int32_t>(value) : nullptr;
  return number != nullptr ? *number : 0;
}

TList<TStr> HLXDictionary::getStringList(const TStr& key) const {
  const Value* value = d_->lookup(key);
  const auto* list = value != nullptr ? std::get_if<ListRef>(value) : nullptr;
  return list != nullptr ? list->get() : TList<TStr>();
}

HLXDictionary* HLXDictionary::getDictionary(const TStr& key) const {
  const Value* value = d_->lookup(key);
  const auto* dict = value != nullptr ? std::get_if<DictRef>(value) : nullptr;
  if (dict == nullptr) return nullptr;
  dict->get()->retain();
  return dict->get();
}

bool HLXDictionary::exists(const TStr& key) const { return d_->lookup(key) != nullptr; }

eValueType HLXDictionary::typeOf(const TStr& key) const {
  const Value* value = d_->lookup(key);
  return value != nullptr ? hlxpipe::detail::typeOfValue(*value) : eValueNone;
}

int32_t HLXDictionary::count() const { return static_cast<int32_t>(d_->entries.size()); }

void HLXDictionary::update(const HLXDictionary& other) {
  if (&other == this) return;
  for (const Entry& entry : other.d_->entries) d_->put(entry.key, entry.value);
}

HLXDictionary* HLXDictionary::parent() const { return d_->parent; }

void HLXDictionary::setParent(HLXDictionary* parent) {
  // A parent chain that led back here would make every missed read loop.
  for (const HLXDictionary* at = parent; at != nullptr; at = at->d_->parent) {
    if (at == this) return;
  }
  d_->parent = parent;
}

TStr HLXDictionary::marshalItem(const TStr& key) const {
  const Value* value = d_->lookup(key);
  if (value == nullptr) return TStr::null;
  std::string out;
  out.reserve(64);
  Private::appendItem(out, key.view(), *value);
  return TStr(std::move(out));
}

bool HLXDictionary::unmarshalItem(const TStr& item) {
  TStr key;
  Value value;
  if (!Private::parseItem(item.view(), 0, key, value)) return false;
  d_->put(std::move(key), std::move(value));
  return true;
}

TStr HLXDictionary::marshalItems(const TStr& separator) const {
  std::string out;
  out.reserve(d_->entries.size() * 32);
  for (const Entry& entry : d_->entries) {
    out += separator.view();
    Private::appendItem(out, entry.key.view(), entry.value);
  }
  return TStr(std::move(out));
}

int32_t HLXDictionary::unmarshalItems(const TStr& text, const TStr& separator) {
  std::string_view rest = text.view();
  const std::string_view sep = separator.view();
  int32_t accepted = 0;
  while (!rest.empty()) {
    const std::size_t at = sep.empty() ? std::string_view::npos : rest.find(sep);
    const std::string_view part = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + sep.size());
    TStr key;
    Value value;
    if (!Private::parseItem(part, 0, key, value)) continue;
    d_->put(std::move(key), std::move(value));
    ++accepted;
  }
  return accepted;
}

bool HLXDictionary::operator==(const HLXDictionary& other) const {
  if (this == &other) return true;
  if (d_->entries.size() != other.d_->entries.size()) return false;
  for (const Entry& entry : d_->entries) {
    const Entry* match = other.d_->findOwn(entry.key);
    if (match == nullptr || !hlxpipe::detail::valuesEqual(entry.value, match->value)) return false;
  }
  return true;
}
