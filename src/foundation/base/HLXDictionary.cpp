// HLXDictionary: typed, insertion-ordered entries with parent fallback.
#include "hlxpipe/foundation/HLXDictionary.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/base/dictionary_private.h"
#include "foundation/base/escape_index.h"
#include "foundation/base/held.h"

namespace hlxpipe::detail {

namespace {

// While a copy of nested dictionaries runs on this thread: the copies made
// but not filled yet, each with the dictionary it copies. A copy made
// meanwhile (one nested in what is being filled) is only noted here, so
// that the first copy fills them all from its loop.
struct CopyWork {
  std::vector<std::pair<const HLXDictionary*, HLXDictionary*>> pending;
};
// While a release of nested dictionaries runs on this thread: the
// references still to be given up. A dictionary that one of them ends
// notes its own nested ones here instead of giving them up in its
// destructor, one stack frame deeper per level.
struct ReleaseWork {
  std::vector<HLXDictionary*> pending;
};
// Plain pointers, so a thread that ends runs no destructor for them.
thread_local CopyWork* tCopying = nullptr;
thread_local ReleaseWork* tReleasing = nullptr;

// Sets a thread's work pointer for the length of a scope.
template <typename Work>
class WorkScope {
 public:
  WorkScope(Work*& slot, Work& work) : slot_(slot) { slot_ = &work; }
  ~WorkScope() { slot_ = nullptr; }
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;

 private:
  Work*& slot_;
};

}  // namespace

DictRef::DictRef(const DictRef& other) : dict_(nullptr) {
  if (other.dict_ == nullptr) return;
  dict_ = new HLXDictionary(nullptr);  // filled from other's entries below, or by the copy running
  if (tCopying != nullptr) {
    tCopying->pending.emplace_back(other.dict_, dict_);
    return;
  }
  CopyWork work;
  const WorkScope<CopyWork> scope(tCopying, work);
  // Assigning copies the entries of one level; their nested dictionaries
  // come back here as pending copies.
  *dict_ = *other.dict_;
  while (!work.pending.empty()) {
    const auto [from, to] = work.pending.back();
    work.pending.pop_back();
    *to = *from;
  }
}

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
  if (dict_ == nullptr) return;
  if (tReleasing != nullptr) {
    tReleasing->pending.push_back(dict_);
    return;
  }
  ReleaseWork work;
  const WorkScope<ReleaseWork> scope(tReleasing, work);
  dict_->release();  // this holder's own reference, as Held would give it up
  while (!work.pending.empty()) {
    HLXDictionary* next = work.pending.back();
    work.pending.pop_back();
    next->release();  // a nested holder's, deferred here so no chain recurses
  }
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
  // Nested dictionaries are compared by operator==, from a list.
  if (std::holds_alternative<DictRef>(a)) return false;
  if (const auto* sa = std::get_if<String>(&a)) return *sa == std::get<String>(b);
  if (const auto* la = std::get_if<ListValue>(&a)) return *la == std::get<ListValue>(b);
  if (const auto* ia = std::get_if<int32_t>(&a)) return *ia == std::get<int32_t>(b);
  return true;
}

}  // namespace hlxpipe::detail

using hlxpipe::detail::DictRef;
using hlxpipe::detail::ListValue;
using hlxpipe::detail::String;
using Entry = hlxpipe::detail::Entry;
using Value = hlxpipe::detail::Value;

namespace {

using hlxpipe::detail::kIndexThreshold;

// No position, no item: what findAmong and readItem give for "none".
constexpr std::size_t kNowhere = std::string_view::npos;

// Key equality for the linear scan: the length and the first byte rule out
// most other keys before any call to compare the rest.
bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a.front() == b.front() && a == b));
}

// True when target is dictionary itself or nested anywhere inside it.
bool reaches(const HLXDictionary* dictionary, const HLXDictionary* target);

}  // namespace

// ---------------------------------------------------------------- Private

std::size_t HLXDictionary::Private::entriesAt() {
  // The record, then the entries' room, aligned as the heap aligns a
  // block: entries that sit 8 bytes off it were measured to read and write
  // a line a sixth slower (more of their loads cross a cache line).
  constexpr std::size_t kHeapAlignment = 16;
  static_assert(alignof(Entry) <= kHeapAlignment);
  return (sizeof(Private) + kHeapAlignment - 1) / kHeapAlignment * kHeapAlignment;
}

std::size_t HLXDictionary::Private::bytes(std::size_t room) {
  return room == 0 ? sizeof(Private) : entriesAt() + room * sizeof(Entry);
}

HLXDictionary::Private* HLXDictionary::Private::makeIn(void* storage, std::size_t room) {
  if (room == 0) return ::new (storage) Private;
  auto* entries = reinterpret_cast<Entry*>(static_cast<char*>(storage) + entriesAt());
  return ::new (storage) Private(entries, room);
}

HLXDictionary::Private* HLXDictionary::Private::make(std::size_t room) {
  return makeIn(::operator new(bytes(room)), room);
}

void HLXDictionary::Private::destroy(Private* record) {
  // Both forms of make() allocate with the plain operator new; a record in
  // its owner's storage is the owner's to free.
  const bool borrowed = record->storage.borrowed;
  record->~Private();
  if (!borrowed) ::operator delete(static_cast<void*>(record));
}

const Entry* HLXDictionary::Private::findOwn(const TStr& key) const {
  const std::size_t at = findAmong(key.view(), entries.size());
  return at == kNowhere ? nullptr : &entries[at];
}

std::size_t HLXDictionary::Private::findAmong(std::string_view key, std::size_t count) const {
  if (!index.empty()) {
    const std::size_t found = index.probe(key, [this](std::size_t at) { return entries[at].key.view(); }).position;
    return found >= count ? kNowhere : found;
  }
  // A key whose mark was never entered is held by no entry: most keys
  // read into a fresh dictionary are told new without a scan.
  if ((keyMarks & keyMark(key)) == 0) return kNowhere;
  for (std::size_t i = 0; i < count; ++i) {
    if (sameKey(entries[i].key.view(), key)) return i;
  }
  return kNowhere;
}

Entry* HLXDictionary::Private::findOwn(const TStr& key) {
  return const_cast<Entry*>(static_cast<const Private*>(this)->findOwn(key));
}

const Value* HLXDictionary::Private::lookup(const TStr& key) const {
  for (const Private* at = this; at != nullptr;
       at = at->parent != nullptr ? at->parent->d_ : nullptr) {
    if (const Entry* entry = at->findOwn(key)) return &entry->value;
  }
  return nullptr;
}

void HLXDictionary::Private::put(std::string_view key, Value&& value) {
  const std::size_t at = findAmong(key, entries.size());
  if (at != kNowhere) {
    entries[at].value = std::move(value);  // a replaced entry keeps its place
    return;
  }
  reserveFirst();
  entries.emplace_back(hlxpipe::detail::markedText<hlxpipe::detail::Key>(key), std::move(value));
  indexLast();
}

void HLXDictionary::Private::reserveForLine(std::string_view items) {
  // A line this short for the room the dictionary has mostly fits it: a
  // typical item takes more than this many bytes.
  constexpr std::size_t kBytesPerRoom = 20;
  // Past this many the room grows as it fills: a reservation is made
  // before any item is known to be readable.
  constexpr std::size_t kMostReserved = 4096;
  if (!entries.empty() || items.size() < kBytesPerRoom * std::max<std::size_t>(entries.capacity(), 4)) return;
  const std::size_t fields = hlxpipe::detail::countByte(items.data(), items.data() + items.size(), ';') + 1;
  const std::size_t room = std::min({fields, (items.size() + 1) / 3, kMostReserved});
  entries.reserve(room);
  if (room > kIndexThreshold) index.reserve(room);
}

void HLXDictionary::Private::indexLast() {
  keyMarks |= keyMark(entries.back().key.view());
  if (!index.empty()) {
    index.insert(entries.back().key.view(), entries.size() - 1);
  } else if (entries.size() > kIndexThreshold) {
    rebuildIndex();
  }
}

bool HLXDictionary::Private::erase(const TStr& key) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (sameKey(it->key.view(), key.view())) {
      entries.erase(it);
      rebuildIndex();
      return true;
    }
  }
  return false;
}

void HLXDictionary::Private::rebuildIndex() {
  keyMarks = 0;
  for (const Entry& entry : entries) keyMarks |= keyMark(entry.key.view());
  index.clear();
  if (entries.size() <= kIndexThreshold) return;
  index.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) index.insert(entries[i].key.view(), i);
}

namespace {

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

int32_t HLXDictionary::Private::levels(const Private& record, int32_t bound) {
  const auto holdsDictionary = [](const Private& at) {
    for (const Entry& entry : at.entries) {
      if (std::holds_alternative<DictRef>(entry.value)) return true;
    }
    return false;
  };
  if (!holdsDictionary(record)) return 1;  // nearly every dictionary: no allocation
  std::vector<const Private*> level{&record};
  std::vector<const Private*> next;
  std::unordered_set<const Private*> seen;
  int32_t depth = 1;
  while (!level.empty() && depth <= bound) {
    next.clear();
    seen.clear();
    for (const Private* at : level) {
      for (const Entry& entry : at->entries) {
        const auto* nested = std::get_if<DictRef>(&entry.value);
        if (nested != nullptr && seen.insert(nested->get()->d_).second) next.push_back(nested->get()->d_);
      }
    }
    if (next.empty()) return depth;
    ++depth;
    std::swap(level, next);
  }
  return depth;
}

bool HLXDictionary::Private::fitsItem(const Value& value) {
  const auto* nested = std::get_if<DictRef>(&value);
  return nested == nullptr || levels(*nested->get()->d_, kMaxNesting) <= kMaxNesting;
}

void HLXDictionary::Private::logTooDeep(const char* what, std::string_view key) {
  HLXBase::logError(TStr("%1 \"%2\": its dictionary nests more than %3 levels, the most an item text carries")
                        .arg(what)
                        .arg(HLXBase::printable(TStr(key)))
                        .arg(int64_t{kMaxNesting}));
}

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
