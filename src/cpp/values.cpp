// The layer's values (Value, Dict), the Request view of a packet, and the
// conversions between them and the packets underneath.
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>

#include "cpp/layer_internal.h"
#include "foundation/base/held.h"
#include "hlxpipe/hlxpipe.hpp"

namespace hlxpipe {

// ---- Value

Value::Value(std::string text) : v_(std::in_place_index<0>, std::move(text)) {}
Value::Value(std::string_view text) : v_(std::in_place_index<0>, text) {}
// A null pointer is stored as the empty string, since building a std::string from null is
// undefined.
Value::Value(const char* text) : v_(std::in_place_index<0>, text != nullptr ? text : "") {}
Value::Value(int32_t number) : v_(std::in_place_index<1>, number) {}
Value::Value(StringList list) : v_(std::in_place_index<2>, std::move(list)) {}
// A dictionary is kept on the heap behind the variant's fourth alternative, and this constructor
// clones the caller's. Later changes to the caller's dictionary do not reach the value.
Value::Value(const Dict& dict) : v_(std::in_place_index<3>, std::make_unique<Dict>(dict)) {}
Value::Value(Dict&& dict) : v_(std::in_place_index<3>, std::make_unique<Dict>(std::move(dict))) {}

namespace {
using Storage = std::variant<std::string, int32_t, StringList, std::unique_ptr<Dict>>;
// A unique_ptr cannot be copied, so neither can the variant as a whole; each alternative is copied
// by hand here. The indices follow the order in Storage. Cloning a Dict copies its values, which
// come back through this function, so nested dictionaries are copied to their full depth. The
// pointer must be set: a value whose dictionary was moved away may be assigned or destroyed, but
// not copied.
Storage copyOf(const Storage& from) {
  switch (from.index()) {
    case 0: return Storage(std::in_place_index<0>, std::get<0>(from));
    case 1: return Storage(std::in_place_index<1>, std::get<1>(from));
    case 2: return Storage(std::in_place_index<2>, std::get<2>(from));
    default: return Storage(std::in_place_index<3>, std::make_unique<Dict>(*std::get<3>(from)));
  }
}
}  // namespace

Value::Value(const Value& other) : v_(copyOf(other.v_)) {}
// The moved-from value keeps its type. If it held a dictionary, its pointer is now null.
Value::Value(Value&& other) noexcept : v_(std::move(other.v_)) {}
Value& Value::operator=(const Value& other) {
  // The copy is complete before the old content is dropped, so an exception while copying leaves
  // this value as it was, and a value may be assigned from an entry inside its own dictionary.
  if (this != &other) v_ = copyOf(other.v_);
  return *this;
}
Value& Value::operator=(Value&& other) noexcept {
  v_ = std::move(other.v_);
  return *this;
}
Value::~Value() = default;

// Values of different types are unequal, with no conversion: the integer 1 is not the text "1".
// Dictionaries are compared by content, not by pointer.
bool Value::operator==(const Value& other) const {
  if (v_.index() != other.v_.index()) return false;
  switch (v_.index()) {
    case 0: return std::get<0>(v_) == std::get<0>(other.v_);
    case 1: return std::get<1>(v_) == std::get<1>(other.v_);
    case 2: return std::get<2>(v_) == std::get<2>(other.v_);
    default: return *std::get<3>(v_) == *std::get<3>(other.v_);
  }
}

const char* Value::typeName(Type type) noexcept {
  switch (type) {
    case Type::kString: return "string";
    case Type::kInteger: return "integer";
    case Type::kList: return "list";
    case Type::kDict: return "dictionary";
  }
  // Reached only by a number outside the enumeration; the switch above answers for the four types.
  return "value";
}

// Throws in every case. A text asked for as a list gives "a string where a list was asked for".
void Value::wrongType(Type wanted) const {
  throw Error(Error::kWrongType, std::string("a ") + typeName(type()) + " where a " +
                                     typeName(wanted) + " was asked for");
}

// ---- Dict

Dict::Dict(std::initializer_list<std::pair<const std::string, Value>> entries) {
  // When a name is listed twice the later entry wins: {"a", 1}, {"a", 2} leaves a=2.
  for (const auto& entry : entries) entries_.insert_or_assign(entry.first, entry.second);
}

bool Dict::has(std::string_view name) const { return entries_.find(name) != entries_.end(); }

// The result points into the dictionary, so it must not be used once the entry is erased or the
// dictionary is gone. A missing name gives null, where at() throws kMissing.
const Value* Dict::find(std::string_view name) const {
  const auto it = entries_.find(name);
  return it != entries_.end() ? &it->second : nullptr;
}

const Value& Dict::at(std::string_view name) const {
  const Value* value = find(name);
  if (value == nullptr) throw Error(Error::kMissing, "no value \"" + std::string(name) + "\"");
  return *value;
}

Dict& Dict::set(std::string_view name, Value value) {
  // Looking up by view first means that a std::string key is built only for a new name. An
  // existing entry takes the new value even when its type differs.
  const auto it = entries_.find(name);
  if (it != entries_.end()) {
    it->second = std::move(value);
  } else {
    entries_.emplace(std::string(name), std::move(value));
  }
  return *this;
}

bool Dict::erase(std::string_view name) {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<std::string> Dict::names() const {
  std::vector<std::string> result;
  result.reserve(entries_.size());
  for (const auto& entry : entries_) result.push_back(entry.first);
  return result;
}

// ---- printing

namespace {

// Makes control characters visible so that a printed value stays on one line. A backslash in the
// text is passed on as it is, so the output is for reading and cannot be turned back into the
// exact text.
void appendText(std::string& out, std::string_view text) {
  for (const char c : text) {
    // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 would be negative, pass
    // the test for less than 0x20 and be escaped; as it is, bytes from 0x80 up go out unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      // The longest result is a backslash, an x, two digits and the closing zero: five bytes. The
      // byte 0x1B prints as \x1B.
      char escaped[8];
      (void)std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
      out += escaped;
    } else {
      out += c;
    }
  }
}

// Declared ahead because appendValue and appendDict call each other for nested dictionaries.
void appendDict(std::string& out, const Dict& dict);

void appendValue(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::Type::kString: appendText(out, value.as<std::string>()); break;
    case Value::Type::kInteger: out += std::to_string(value.as<int32_t>()); break;
    case Value::Type::kList: {
      // Empty before the first item and a comma afterwards, so two items print as a,b and an empty
      // list prints nothing.
      const char* separator = "";
      for (const std::string& item : value.as<StringList>()) {
        out += separator;
        appendText(out, item);
        separator = ",";
      }
      break;
    }
    case Value::Type::kDict:
      // Only a nested dictionary gets braces; they keep its entries apart from those of the
      // dictionary around it.
      out += '{';
      appendDict(out, value.as<Dict>());
      out += '}';
      break;
  }
}

void appendDict(std::string& out, const Dict& dict) {
  const char* separator = "";
  for (const auto& [name, value] : dict) {
    out += separator;
    appendText(out, name);
    out += '=';
    appendValue(out, value);
    separator = " ";
  }
}

}  // namespace

// The outermost dictionary has no braces: a=1 with a nested b holding c=x prints as a=1 b={c=x}.
// An empty one gives an empty string.
std::string to_string(const Dict& dict) {
  std::string out;
  appendDict(out, dict);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Dict& dict) { return out << to_string(dict); }

// ---- conversions

namespace detail {

// valuesOf, Request::has and the typed getters treat these names as absent even when the packet
// carries them. Request::sender_pid reads CPID from the packet directly.
bool isTransportAttribute(std::string_view name) {
  return name == "RSCD" || name == "RCOD" || name == "EMSG" || name == "CPID";
}

namespace {

// A text the line cannot carry would come back from TStr as the null
// string; say so instead of sending a value that silently went missing.
TStr checkedText(std::string_view text, std::string_view name) {
  if (!TStr::canGrow(0, text.size())) {
    throw Error(Error::kBadArgument, "value \"" + std::string(name) + "\" is too long to send");
  }
  return TStr(text);
}

// One item that is too long fails the whole list; the error names the value, not the item.
TList<TStr> checkedList(const StringList& list, std::string_view name) {
  TList<TStr> result;
  for (const std::string& item : list) result.append(checkedText(item, name));
  return result;
}

StringList fromList(const TList<TStr>& list) {
  StringList result;
  result.reserve(static_cast<std::size_t>(list.count()));
  for (const TStr& item : list) result.emplace_back(item.view());
  return result;
}

void checkName(std::string_view name) {
  if (name.empty()) throw Error(Error::kBadArgument, "a value without a name");
}

}  // namespace

// Nested dictionaries are converted by recursion, so an empty name or a text that is too long at
// any depth throws out of the outermost call, before the caller has a result to store.
HLXDictionary toDictionary(const Dict& dict) {
  HLXDictionary result(nullptr);
  for (const auto& [name, value] : dict) {
    checkName(name);
    // The name is subject to the same length limit as a text, and serves as its own label in the
    // error.
    const TStr key = checkedText(name, name);
    switch (value.type()) {
      case Value::Type::kString: result.set(key, checkedText(value.as<std::string>(), name)); break;
      case Value::Type::kInteger: result.set(key, value.as<int32_t>()); break;
      case Value::Type::kList: result.set(key, checkedList(value.as<StringList>(), name)); break;
      case Value::Type::kDict: result.set(key, toDictionary(value.as<Dict>())); break;
    }
  }
  return result;
}

Dict fromDictionary(const HLXDictionary& dictionary) {
  Dict result;
  for (const TStr& key : dictionary.keys()) {
    const std::string name(key.view());
    switch (dictionary.typeOf(key)) {
      case eValueString: result.set(name, Value(std::string(dictionary.getString(key).view()))); break;
      case eValueInteger: result.set(name, Value(dictionary.getLong(key))); break;
      case eValueStringList: result.set(name, Value(fromList(dictionary.getStringList(key)))); break;
      case eValueDictionary: {
        // Held takes over the dictionary that getDictionary returns and lets go of it at the end
        // of this case. A null result leaves the key out.
        const auto nested = Held<HLXDictionary>::adopt(dictionary.getDictionary(key));
        if (nested) result.set(name, Value(fromDictionary(*nested)));
        break;
      }
      // A value of another type is left out without an error.
      default: break;
    }
  }
  return result;
}

// Entries are written one by one, so when one is refused those before it are already in the
// packet. The server's wrapper clears the response before it fills in an error answer for this
// reason.
void storeValues(const Dict& dict, HLXPipePacket& packet) {
  for (const auto& [name, value] : dict) {
    checkName(name);
    const TStr key = checkedText(name, name);
    switch (value.type()) {
      case Value::Type::kString:
        packet.setAttribute(key, checkedText(value.as<std::string>(), name));
        break;
      case Value::Type::kInteger: packet.setAttribute(key, value.as<int32_t>()); break;
      case Value::Type::kList: packet.setAttribute(key, checkedList(value.as<StringList>(), name)); break;
      case Value::Type::kDict: packet.setAttribute(key, toDictionary(value.as<Dict>())); break;
    }
  }
}

Dict valuesOf(const HLXPipePacket& packet) {
  Dict result;
  for (const TStr& key : packet.attributeNames()) {
    const std::string_view name = key.view();
    if (isTransportAttribute(name)) continue;
    // One look-up for an integer other than 0 (which is also what any
    // other type reads as), the common answer value.
    const int32_t number = packet.attributeAsInt(key);
    // A 7 is settled by the first test alone. A stored 0 and a text both read as 0, and
    // hasIntAttribute tells them apart.
    if (number != 0 || packet.hasIntAttribute(key)) {
      result.set(name, Value(number));
    } else if (packet.hasStringAttribute(key)) {
      result.set(name, Value(packet.attributeAsString(key).view()));
    } else if (packet.hasStringListAttribute(key)) {
      result.set(name, Value(fromList(packet.attributeAsStringList(key))));
    } else if (packet.hasDictionaryAttribute(key)) {
      result.set(name, Value(fromDictionary(packet.attributeAsDictionary(key))));
    }
  }
  return result;
}

// Splits at the first dot, so "a.b.c" gives the facility "a" and the code "b.c". Both results are
// views into name and last only as long as its text; when this throws they are not set.
void splitName(std::string_view name, std::string_view* facility, std::string_view* code) {
  const std::size_t dot = name.find('.');
  // Both parts must have at least one character: in "a." the dot is at 1 and the size is 2, so 2 <
  // 2 fails. The npos test comes first because npos + 1 wraps to 0.
  const bool ok = dot != std::string_view::npos && dot > 0 && dot + 1 < name.size() &&
                  name.find_first_of(";\r\n") == std::string_view::npos;
  if (!ok) {
    throw Error(Error::kBadArgument,
                "\"" + std::string(name) + "\" is not a name of the form facility.code");
  }
  *facility = name.substr(0, dot);
  *code = name.substr(dot + 1);
}

}  // namespace detail

// ---- Request

Request::Request(const HLXPipePacket& packet) : packet_(&packet) {}

std::string Request::name() const { return std::string(packet_->facilityAndCode().view()); }

bool Request::has(std::string_view name) const {
  return !detail::isTransportAttribute(name) && packet_->hasAttribute(TStr(name));
}

namespace {
// Does not return, which is why the getters can end with a call to it. A transport name is
// reported as missing, not as a wrong type, so its presence stays hidden.
[[noreturn]] void missingOrWrong(const HLXPipePacket& packet, std::string_view name,
                                 Value::Type wanted) {
  const TStr key(name);
  if (detail::isTransportAttribute(name) || !packet.hasAttribute(key)) {
    throw Error(Error::kMissing, "no value \"" + std::string(name) + "\"");
  }
  // The last branch is not tested: what is none of the first three types is reported as a
  // dictionary.
  const Value::Type found = packet.hasIntAttribute(key)          ? Value::Type::kInteger
                            : packet.hasStringAttribute(key)     ? Value::Type::kString
                            : packet.hasStringListAttribute(key) ? Value::Type::kList
                                                                 : Value::Type::kDict;
  throw Error(Error::kWrongType, "value \"" + std::string(name) + "\" is a " +
                                     Value::typeName(found) + ", not a " + Value::typeName(wanted));
}
}  // namespace

// The getters look a value up once when it is there: what a missing value
// or one of another type reads as (the null string, 0) sends them to the
// slower look that says which it was.
std::string Request::getString(std::string_view name) const {
  const TStr key(name);
  if (!detail::isTransportAttribute(name)) {
    const TStr text = packet_->attributeAsString(key);
    // A stored empty text has to be told from a missing value, so only an empty result costs the
    // second look-up.
    if (!text.isEmpty() || packet_->hasStringAttribute(key)) return std::string(text.view());
  }
  missingOrWrong(*packet_, name, Value::Type::kString);
}

int32_t Request::getInteger(std::string_view name) const {
  const TStr key(name);
  if (!detail::isTransportAttribute(name)) {
    const int32_t number = packet_->attributeAsInt(key);
    if (number != 0 || packet_->hasIntAttribute(key)) return number;
  }
  missingOrWrong(*packet_, name, Value::Type::kInteger);
}

StringList Request::getList(std::string_view name) const {
  const TStr key(name);
  // The type is asked for before reading, unlike in the getters for texts and integers, so an
  // empty list that is present is returned as such.
  if (detail::isTransportAttribute(name) || !packet_->hasStringListAttribute(key)) {
    missingOrWrong(*packet_, name, Value::Type::kList);
  }
  return detail::fromList(packet_->attributeAsStringList(key));
}

Dict Request::getDict(std::string_view name) const {
  const TStr key(name);
  if (detail::isTransportAttribute(name) || !packet_->hasDictionaryAttribute(key)) {
    missingOrWrong(*packet_, name, Value::Type::kDict);
  }
  return detail::fromDictionary(packet_->attributeAsDictionary(key));
}

// Converts every value just to list the names, so it costs as much as values(). In return the two
// agree on which names there are.
std::vector<std::string> Request::names() const { return detail::valuesOf(*packet_).names(); }

Dict Request::values() const { return detail::valuesOf(*packet_); }

int32_t Request::sender_pid() const { return packet_->attributeAsInt("CPID"); }

// An unspecified kind counts as one-way, like an asynchronous one. LayerFacility::run relies on
// this to drop the reply, and to log a failure instead of sending it.
bool Request::awaits_answer() const {
  const HLXPipe::Synchronicity s = packet_->synchronicity();
  return s != HLXPipe::Unspecified && s != HLXPipe::Asynchronous;
}

}  // namespace hlxpipe
