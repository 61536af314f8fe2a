// HLXDictionary: typed, insertion-ordered entries with parent fallback; the
// public operations on the record (HLXDictionaryRecord.cpp).
#include "hlxpipe/foundation/HLXDictionary.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/base/dictionary_private.h"
#include "foundation/base/escape_index.h"
#include "foundation/base/held.h"

using hlxpipe::detail::DictRef;
using hlxpipe::detail::ListValue;
using hlxpipe::detail::String;
using hlxpipe::detail::kNowhere;
using Entry = hlxpipe::detail::Entry;
using Value = hlxpipe::detail::Value;

namespace {

// True when target is dictionary itself or nested anywhere inside it.
bool reaches(const HLXDictionary* dictionary, const HLXDictionary* target) {
  // From a list, each dictionary looked at once: a chain of any depth, or
  // one dictionary shared many times over, costs no recursion and no walk
  // of every path.
  std::vector<const HLXDictionary*> pending{dictionary};
  std::unordered_set<const HLXDictionary*> seen{dictionary};
  while (!pending.empty()) {
    const HLXDictionary* at = pending.back();
    pending.pop_back();
    if (at == target) return true;
    for (const TStr& key : at->keys()) {
      if (at->typeOf(key) != eValueDictionary) continue;
      // The reference goes at once: the entry still holds the dictionary.
      const auto nested = hlxpipe::detail::Held<HLXDictionary>::adopt(at->getDictionary(key));
      if (!nested) continue;
      if (seen.insert(nested.get()).second) pending.push_back(nested.get());
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- HLXDictionary

HLXDictionary::HLXDictionary(HLXDictionary* parent) : d_(Private::make(0)) { d_->parent = parent; }

HLXDictionary::HLXDictionary(HLXDictionary* parent, int32_t roomFor)
    : d_(Private::make(static_cast<std::size_t>(std::clamp(roomFor, int32_t{0}, kMaxRoom)))) {
  d_->parent = parent;
}

HLXDictionary::HLXDictionary(HLXDictionary* parent, int32_t roomFor, void* storage)
    : d_(Private::makeIn(storage, static_cast<std::size_t>(std::clamp(roomFor, int32_t{0}, kMaxRoom)))) {
  d_->parent = parent;
  d_->storage.borrowed = true;
}

std::size_t HLXDictionary::recordBytes(int32_t roomFor) {
  return Private::bytes(static_cast<std::size_t>(std::clamp(roomFor, int32_t{0}, kMaxRoom)));
}

HLXDictionary::HLXDictionary(const HLXDictionary& other) : HLXDictionaryBase(other), d_(new Private(*other.d_)) {}

HLXDictionary& HLXDictionary::operator=(const HLXDictionary& other) {
  if (this != &other) {
    Private copy(*other.d_);  // deep copy first: other may be nested in this
    // Taken over field by field: this record keeps its room (and its
    // spares, which are scratch).
    d_->parent = copy.parent;
    d_->entries = std::move(copy.entries);
    d_->index = std::move(copy.index);
    d_->keyMarks = copy.keyMarks;
  }
  return *this;
}

HLXDictionary::~HLXDictionary() { Private::destroy(d_); }

void HLXDictionary::clear() {
  d_->entries.clear();
  d_->keyMarks = 0;
  d_->index.clear();
}

void HLXDictionary::set(const TStr& key, const TStr& value) {
  d_->put(key.view(), Value(hlxpipe::detail::markedText<String>(value.view())));
}

void HLXDictionary::set(const TStr& key, int32_t value) { d_->put(key.view(), Value(value)); }

void HLXDictionary::set(const TStr& key, const TList<TStr>& value) { d_->put(key.view(), Value(ListValue(value))); }

void HLXDictionary::set(const TStr& key, const HLXDictionary& value) {
  // Measured before the copy: a value that no item text could carry is
  // refused, not copied.
  if (Private::levels(*value.d_, kMaxNesting) > kMaxNesting) {
    Private::logTooDeep("Refused dictionary entry", key.view());
    return;
  }
  d_->put(key.view(), Value(DictRef(new HLXDictionary(value))));
}

void HLXDictionary::set(const TStr& key, HLXDictionary* value) {
  if (value == nullptr) return;
  if (Private::levels(*value->d_, kMaxNesting) > kMaxNesting) {
    Private::logTooDeep("Refused dictionary entry", key.view());
    return;
  }
  // Sharing a dictionary that holds this one would make a cycle that no
  // release could ever break; such a value is stored as a copy instead.
  if (reaches(value, this)) {
    set(key, *value);
    return;
  }
  value->retain();
  d_->put(key.view(), Value(DictRef(value)));
}

bool HLXDictionary::remove(const TStr& key) { return d_->erase(key); }

TStr HLXDictionary::get(const TStr& key) const { return getString(key); }

bool HLXDictionary::contains(const TStr& key) const { return exists(key); }

TList<TStr> HLXDictionary::keys() const {
  TList<TStr> result;
  for (const Entry& entry : d_->entries) result.append(TStr(entry.key.view()));
  return result;
}

TList<TStr> HLXDictionary::values() const {
  TList<TStr> result;
  for (const Entry& entry : d_->entries) result.append(getValue(TStr(entry.key.view())).toString());
  return result;
}

TStr HLXDictionary::operator[](const TStr& key) const { return getString(key); }

HLXValue HLXDictionary::getValue(const TStr& key) const {
  const Value* value = d_->lookup(key);
  if (value == nullptr) return HLXValue();
  if (const auto* text = std::get_if<String>(value)) return HLXValue(TStr(text->view()));
  if (const auto* number = std::get_if<int32_t>(value)) return HLXValue(*number);
  if (const auto* list = std::get_if<ListValue>(value)) return HLXValue(list->toList());
  if (const auto* dict = std::get_if<DictRef>(value)) return HLXValue(*dict->get());
  return HLXValue();
}

TStr HLXDictionary::getString(const TStr& key) const {
  const Value* value = d_->lookup(key);
  const auto* text = value != nullptr ? std::get_if<String>(value) : nullptr;
  return text != nullptr ? TStr(text->view()) : TStr::null;
}

int32_t HLXDictionary::getLong(const TStr& key) const {
  const Value* value = d_->lookup(key);
  const auto* number = value != nullptr ? std::get_if<int32_t>(value) : nullptr;
  return number != nullptr ? *number : 0;
}

TList<TStr> HLXDictionary::getStringList(const TStr& key) const {
  const Value* value = d_->lookup(key);
  const auto* list = value != nullptr ? std::get_if<ListValue>(value) : nullptr;
  return list != nullptr ? list->toList() : TList<TStr>();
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

int32_t HLXDictionary::nestingDepth() const { return Private::levels(*d_, INT32_MAX - 1); }

void HLXDictionary::update(const HLXDictionary& other) {
  if (&other == this) return;
  for (const Entry& entry : other.d_->entries) d_->put(entry.key.view(), Value(entry.value));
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
  TStr out;
  out.reserve(64);
  if (!Private::appendItem(out, key.view(), *value)) return TStr::null;
  return out;
}

bool HLXDictionary::unmarshalItem(const TStr& item) {
  return d_->readItem(item.view(), 0, true) != kNowhere;
}

TStr HLXDictionary::marshalItems(const TStr& separator) const {
  TStr out;
  out.reserve(static_cast<int32_t>(d_->entries.size() * 32));
  appendItems(out, separator);
  return out;
}

void HLXDictionary::appendItems(TStr& text, const TStr& separator) const {
  d_->appendItems(text, separator.view());
}

int32_t HLXDictionary::unmarshalItems(const TStr& text, const TStr& separator) {
  return unmarshalItems(text, separator, 0);
}

int32_t HLXDictionary::unmarshalItems(const TStr& text, const TStr& separator, int32_t from) {
  std::string_view rest = text.view();
  if (from > 0) rest.remove_prefix(std::min(rest.size(), static_cast<std::size_t>(from)));
  const std::string_view sep = separator.view();
  int32_t accepted = 0;
  // Items read into a dictionary that holds entries already reuse the
  // buffers of the values they replace.
  const bool refill = !d_->entries.empty();
  if (sep == ";") {
    // The packet line's own separator: an item can hold no raw ";", so each
    // item is read straight off the text and ends at the next ";". An item
    // that cannot be read is skipped up to that ";".
    // Most items are read the short way: a packet read again mostly gets a
    // line shaped as the last one, so each item is tried first against the
    // entry at its own position, and then as a new entry.
    if (!refill) d_->reserveForLine(rest);
    const hlxpipe::detail::EscapeIndex escapes(rest.data(), rest.data() + rest.size(), !refill);
    for (std::size_t position = 0; !rest.empty(); ++position) {
      std::size_t length = refill ? d_->refillInPlace(rest, position, escapes) : kNowhere;
      if (length == kNowhere) length = d_->appendShort(rest, escapes);
      if (length == kNowhere) length = d_->readItem(rest, 0, false, refill);
      if (length != kNowhere) {
        ++accepted;
      } else {
        length = rest.find(';');
      }
      rest = length >= rest.size() ? std::string_view() : rest.substr(length + 1);
    }
    return accepted;
  }
  while (!rest.empty()) {
    const std::size_t at = sep.empty() ? kNowhere : rest.find(sep);
    const std::string_view part = rest.substr(0, at);
    rest = at == kNowhere ? std::string_view() : rest.substr(at + sep.size());
    if (d_->readItem(part, 0, true, refill) != kNowhere) ++accepted;
  }
  return accepted;
}

bool HLXDictionary::operator==(const HLXDictionary& other) const {
  // Level by level from a list: nested dictionaries are compared without
  // recursion, at any depth.
  std::vector<std::pair<const Private*, const Private*>> pending;
  const Private* a = d_;
  const Private* b = other.d_;
  for (;;) {
    if (a != b) {
      if (a->entries.size() != b->entries.size()) return false;
      for (const Entry& entry : a->entries) {
        const std::size_t at = b->findAmong(entry.key.view(), b->entries.size());
        if (at == kNowhere) return false;
        const Value& match = b->entries[at].value;
        const auto* nested = std::get_if<DictRef>(&entry.value);
        if (nested == nullptr) {
          if (!hlxpipe::detail::valuesEqual(entry.value, match)) return false;
          continue;
        }
        const auto* matched = std::get_if<DictRef>(&match);
        if (matched == nullptr) return false;
        pending.emplace_back(nested->get()->d_, matched->get()->d_);
      }
    }
    if (pending.empty()) return true;
    std::tie(a, b) = pending.back();
    pending.pop_back();
  }
}
