// HLXDictionary's record: the references between nested dictionaries (copied
// and released without recursion), the entries with their key index, and the
// nesting bound.
#include "hlxpipe/foundation/HLXDictionary.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/base/dictionary_private.h"
#include "foundation/base/escape_index.h"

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

using hlxpipe::detail::kNowhere;

// Key equality for the linear scan: the length and the first byte rule out
// most other keys before any call to compare the rest.
bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a.front() == b.front() && a == b));
}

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
