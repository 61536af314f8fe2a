// HLXValue, HLXDictionaryList and HLXTranslatorCache: the small companions
// of the dictionary.
#include <mutex>

#include "foundation/base/held.h"
#include "hlxpipe/foundation/HLXDictionary.h"

// ---------------------------------------------------------------- HLXValue

HLXValue::HLXValue() = default;

// A null text is replaced by a default-constructed one, so the value still has the string type.
HLXValue::HLXValue(const TStr& text) : type_(eValueString), text_(text.isNull() ? TStr() : text) {}

HLXValue::HLXValue(int32_t number) : type_(eValueInteger), number_(number) {}

HLXValue::HLXValue(const TList<TStr>& list) : type_(eValueStringList), list_(list) {}

// Takes a deep copy and holds the one reference to it, which the destructor or a later assignment
// releases.
HLXValue::HLXValue(const HLXDictionary& dictionary)
    : type_(eValueDictionary), dictionary_(new HLXDictionary(dictionary)) {}

HLXValue::HLXValue(const HLXValue& other)
    : type_(other.type_),
      text_(other.text_),
      number_(other.number_),
      list_(other.list_),
      dictionary_(other.dictionary_ != nullptr ? new HLXDictionary(*other.dictionary_) : nullptr) {}

HLXValue& HLXValue::operator=(const HLXValue& other) {
  if (this != &other) {
    HLXDictionary* copy = other.dictionary_ != nullptr ? new HLXDictionary(*other.dictionary_) : nullptr;
    hlxpipe::detail::dropHeld(dictionary_);
    dictionary_ = copy;
    type_ = other.type_;
    text_ = other.text_;
    number_ = other.number_;
    list_ = other.list_;
  }
  return *this;
}

HLXValue::~HLXValue() { hlxpipe::detail::dropHeld(dictionary_); }

// An integer 42 gives "42" and a list of a and b gives "2:a,b"; a dictionary or an unset value
// gives the null text.
TStr HLXValue::toString() const {
  switch (type_) {
    case eValueString: return text_;
    case eValueInteger: return TStr::number(number_);
    case eValueStringList: return marshalStringList(list_);
    default: return TStr::null;
  }
}

// Nothing is converted: a string "12" gives 0, just as a stored 0 does.
int32_t HLXValue::toLong() const { return type_ == eValueInteger ? number_ : 0; }

TList<TStr> HLXValue::toStringList() const { return type_ == eValueStringList ? list_ : TList<TStr>(); }

// ---------------------------------------------------------------- HLXDictionaryList

HLXDictionaryList::HLXDictionaryList() = default;

HLXDictionaryList::~HLXDictionaryList() { clear(); }

// The list takes a reference of its own and the caller keeps theirs. A dictionary appended twice
// is retained twice, which clear() balances with one release per slot.
void HLXDictionaryList::append(HLXDictionary* dictionary) {
  if (dictionary == nullptr) return;
  dictionary->retain();
  items_.append(dictionary);
}

int32_t HLXDictionaryList::count() const { return items_.count(); }

// The pointer is borrowed: no reference is added for the caller, who must retain it to keep it
// beyond clear().
HLXDictionary* HLXDictionaryList::at(int32_t index) const {
  return (index < 0 || index >= items_.count()) ? nullptr : items_.at(index);
}

void HLXDictionaryList::clear() {
  for (HLXDictionary*& dictionary : items_) hlxpipe::detail::dropHeld(dictionary);
  items_.clear();
}

// ---------------------------------------------------------------- HLXTranslatorCache

namespace {

struct LocaleTable {
  std::mutex mutex;
  TList<TStr> locales{TStr("en")};  // guarded by mutex
};

// Built on the first call, which the language makes safe between threads.
LocaleTable& localeTable() {
  static LocaleTable table;
  return table;
}

}  // namespace

// The returned copy is made before the lock is let go.
TList<TStr> HLXTranslatorCache::availableLocales() {
  LocaleTable& table = localeTable();
  std::lock_guard<std::mutex> hold(table.mutex);
  return table.locales;
}

// Replaces the whole list, the initial "en" included.
void HLXTranslatorCache::setAvailableLocales(const TList<TStr>& locales) {
  LocaleTable& table = localeTable();
  std::lock_guard<std::mutex> hold(table.mutex);
  table.locales = locales;
}
