// Typed dictionaries of the base layer: the abstract view, the concrete
// dictionary with its item text, values, lists of dictionaries, and the text
// helpers that the packet line uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hlxpipe/foundation/HLXBase.h"
#include "hlxpipe/foundation/TList.h"
#include "hlxpipe/foundation/TStr.h"

class HLXDictionary;

// The type of a dictionary entry. 0 means the key holds nothing.
enum eValueType : int32_t {
  eValueNone = 0,
  eValueInteger = 3,
  eValueString = 7,
  eValueDictionary = 8,
  eValueStringList = 9,
};

// One typed value, as getValue() hands it out.
class HLX_BASE_API HLXValue {
 public:
  HLXValue();
  explicit HLXValue(const TStr& text);
  explicit HLXValue(int32_t number);
  explicit HLXValue(const TList<TStr>& list);
  explicit HLXValue(const HLXDictionary& dictionary);
  HLXValue(const HLXValue& other);
  HLXValue& operator=(const HLXValue& other);
  ~HLXValue();

  eValueType type() const { return type_; }
  bool isValid() const { return type_ != eValueNone; }
  // The value as text: a string as it is, an integer in decimal, a list as
  // marshalStringList gives it; the null string for a dictionary or nothing.
  TStr toString() const;
  int32_t toLong() const;  // 0 unless the value is an integer
  TList<TStr> toStringList() const;
  // The nested dictionary (a copy owned by the value), or null.
  const HLXDictionary* toDictionary() const { return dictionary_; }

 private:
  eValueType type_ = eValueNone;
  TStr text_;
  int32_t number_ = 0;
  TList<TStr> list_;
  HLXDictionary* dictionary_ = nullptr;
};

class HLX_BASE_API HLXDictionaryBase : public HLXBase {
 public:
  virtual void clear() = 0;
  virtual void set(const TStr& key, const TStr& value) = 0;
  virtual TStr get(const TStr& key) const = 0;
  virtual bool contains(const TStr& key) const = 0;
  virtual TList<TStr> keys() const = 0;
  virtual TList<TStr> values() const = 0;
  virtual TStr operator[](const TStr& key) const = 0;
  virtual HLXValue getValue(const TStr& key) const = 0;
};

// A dictionary of typed entries keyed by text. keys() lists the entries in
// the order they were first set. A dictionary may have a parent: reads of a
// key that it does not hold itself fall through to the parent (writes never
// do). The parent is not owned and must outlive the dictionary.
class HLX_BASE_API HLXDictionary : public HLXDictionaryBase {
 public:
  explicit HLXDictionary(HLXDictionary* parent = nullptr);
  // The same, with room for the first roomFor entries (at most kMaxRoom)
  // made in the one allocation of the dictionary itself, for a dictionary
  // that is made and dropped often and holds a few entries (a packet's
  // attributes): those then cost no allocation of their own. 0 or less
  // makes no room. Behaves in every other way as the dictionary above.
  HLXDictionary(HLXDictionary* parent, int32_t roomFor);
  static constexpr int32_t kMaxRoom = 16;
  // The deepest nesting an entry's value may have for its item text to be
  // written and read back: a value that is a dictionary is level 1, one it
  // holds level 2, and so on (docs/wire-format.md). The reader, the writer
  // and the setters all keep to it.
  static constexpr int32_t kMaxNesting = 32;
  // Copying, assigning, comparing and destroying work at any depth without
  // recursion, so a chain of dictionaries shared by pointer (which no
  // setter can bound) never runs the stack out.
  HLXDictionary(const HLXDictionary& other);
  HLXDictionary& operator=(const HLXDictionary& other);
  ~HLXDictionary() override;

  // HLXDictionaryBase
  void clear() override;
  void set(const TStr& key, const TStr& value) override;
  TStr get(const TStr& key) const override;  // getString()
  bool contains(const TStr& key) const override;  // exists()
  TList<TStr> keys() const override;  // own keys only
  TList<TStr> values() const override;  // HLXValue::toString() of each own entry
  TStr operator[](const TStr& key) const override;  // getString()
  HLXValue getValue(const TStr& key) const override;

  void set(const TStr& key, const char* value) { set(key, TStr(value)); }
  void set(const TStr& key, int32_t value);
  void set(const TStr& key, const TList<TStr>& value);
  void set(const TStr& key, const HLXDictionary& value);  // stores a copy
  // Stores the dictionary itself with a reference of its own, so later
  // changes to it show through this entry. A null pointer stores nothing; a
  // dictionary that holds this one (which would make a cycle) is stored as a
  // copy instead.
  // Both dictionary setters refuse a value that nests more than kMaxNesting
  // levels (nestingDepth() above it): one error line is logged and the
  // entry is left as it was.
  void set(const TStr& key, HLXDictionary* value);
  bool remove(const TStr& key);

  // Getters: a missing key or one of another type gives the null string, 0
  // or an empty list.
  TStr getString(const TStr& key) const;
  int32_t getLong(const TStr& key) const;
  TList<TStr> getStringList(const TStr& key) const;
  // The nested dictionary with a reference for the caller, or null.
  HLXDictionary* getDictionary(const TStr& key) const;
  bool exists(const TStr& key) const;
  eValueType typeOf(const TStr& key) const;
  int32_t count() const;
  // How many levels of dictionaries this one is: 1 when it holds none, else
  // 1 + the deepest nestingDepth() among those it holds. An entry can be
  // written as an item text when its value is at most kMaxNesting deep.
  int32_t nestingDepth() const;

  // Copies the other's own entries in; entries of the same key are replaced.
  void update(const HLXDictionary& other);

  HLXDictionary* parent() const;
  void setParent(HLXDictionary* parent);

  // The item text of one entry: one line with no ";" (see docs/wire-format.md).
  // The null string when the key is missing, and (with an error line) when
  // its value nests deeper than kMaxNesting, which no reader would take.
  TStr marshalItem(const TStr& key) const;
  // Reads an item text back into an entry (replacing one of the same name).
  // False, with the dictionary unchanged, for any text that is not a
  // well-formed item, nesting deeper than kMaxNesting included. Reading
  // costs memory in proportion to the text, whatever its nesting.
  bool unmarshalItem(const TStr& item);

  // All own entries at once, for the packet line: each entry's item text,
  // in keys() order, preceded by separator ("" for no entry). Same bytes as
  // appending separator + marshalItem(key) for every key, without the
  // per-item copies. An entry that marshalItem refuses is left out, with
  // its error line: a caller that must not lose one checks nestingDepth()
  // first.
  TStr marshalItems(const TStr& separator) const;
  // Appends the same bytes as marshalItems(separator) to text, so that a
  // line whose head is already built needs no second buffer.
  void appendItems(TStr& text, const TStr& separator) const;
  // Reads every part of text between separators (as stringSplit cuts it)
  // with unmarshalItem; parts that it rejects are skipped. Returns the
  // number of parts read.
  int32_t unmarshalItems(const TStr& text, const TStr& separator);
  // The same for the text from byte offset from on (all of it when from is
  // 0 or less, none when it is at or past the end), so that the tail of a
  // line is read without a copy.
  int32_t unmarshalItems(const TStr& text, const TStr& separator, int32_t from);

  // Same own keys, each with the same type and value (nested dictionaries
  // compared by content); neither order nor parents are compared.
  bool operator==(const HLXDictionary& other) const;

 private:
  // A packet makes its own record and its attributes' in one allocation.
  friend class HLXPipePacket;
  // The dictionary with room (as above) whose record and room are made in
  // storage the caller provides: recordBytes(roomFor) bytes, aligned as
  // operator new aligns a block, that outlive the dictionary.
  HLXDictionary(HLXDictionary* parent, int32_t roomFor, void* storage);
  static std::size_t recordBytes(int32_t roomFor);

  struct Private;
  Private* d_;
};

// A reference-counted list of dictionaries, each held by reference.
class HLX_BASE_API HLXDictionaryList : public HLXBase {
 public:
  HLXDictionaryList();
  ~HLXDictionaryList() override;
  HLXDictionaryList(const HLXDictionaryList&) = delete;
  HLXDictionaryList& operator=(const HLXDictionaryList&) = delete;

  void append(HLXDictionary* dictionary);  // takes a reference of its own
  int32_t count() const;
  HLXDictionary* at(int32_t index) const;  // borrowed, or null out of range
  void clear();

 private:
  TList<HLXDictionary*> items_;
};

// The locales the product has translations for.
class HLX_BASE_API HLXTranslatorCache {
 public:
  // The locale names that a program has set, {"en"} until it sets any.
  // Both calls are safe from any thread.
  static TList<TStr> availableLocales();
  // Replaces the list that availableLocales() reports (an empty list too).
  static void setAvailableLocales(const TList<TStr>& locales);
};

// Payload texts of the item form, without the type letter: a string in its
// escaped form ("a%2Cb"), and a string list as "<count>:" and its escaped
// elements joined by "," ("3:a,b,").
HLX_BASE_API TStr marshalString(const TStr& text);
HLX_BASE_API TStr marshalStringList(const TList<TStr>& list);
// The parts of text between separators, in order. An empty text gives no
// part; a separator at the very end gives a last, empty part.
HLX_BASE_API TList<TStr> stringSplit(const TStr& text, const TStr& separator);
// Cuts the text before the first separator, and the separator, off text and
// returns it; with no separator it returns all of text and empties it.
HLX_BASE_API TStr stringPopFront(TStr& text, const TStr& separator);
