// Typed attributes: reading them from arguments and JSON, writing packets
// as JSON and as text.
#include "cli/attributes.h"

#include <cstdint>
#include <string_view>

#include "hlxpipe/foundation/HLXBase.h"

namespace hlxcli {
namespace {

// Marks a JSON object as a string in base64 instead of a dictionary. stringJson writes it and
// isBinaryString looks for it, so both must use this one constant or written strings stop reading
// back.
constexpr const char* kBinaryKey = "$base64";
// A name that is not UTF-8 cannot be a JSON name as it stands; it is
// written as this prefix and its bytes in base64. A UTF-8 name that happens
// to start with the prefix is written so too, and so is the name "$base64"
// itself (a dictionary of that one name would read back as a string that
// is not UTF-8), so every name reads back.
constexpr std::string_view kBinaryNamePrefix = "$base64:";

// Accepts an optional sign and decimal digits, nothing else: no spaces, no trailing text. The
// value is left untouched on failure.
bool readInteger(const std::string& text, int32_t* value) {
  // Twelve characters stay far inside 64 bits (at most 999999999999), so the loop needs no
  // overflow test and the range can be checked once at the end. Leading zeros count too:
  // 0000000000001 has 13 characters and is refused.
  if (text.empty() || text.size() > 12) return false;
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // A sign alone would otherwise pass the loop without a digit and read as 0.
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  // The sign is applied before the range test, because the range is not symmetric: -2147483648 is
  // accepted while 2147483648 is not.
  if (text[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// Splits at commas that are not escaped; "\," and "\\" stand for themselves.
bool splitList(const std::string& text, TList<TStr>* list, std::string* error) {
  if (text.empty()) return true;  // the empty list
  std::string item;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      // The length is tested first, so that a backslash at the very end is refused without looking
      // past it. Items appended before the error stay in the list, so a caller must drop the list
      // on failure.
      if (i + 1 >= text.size() || (text[i + 1] != ',' && text[i + 1] != '\\')) {
        *error = "in a list only \"\\,\" and \"\\\\\" are escapes";
        return false;
      }
      // Steps over the escaped character as well, so that an escaped comma never reaches the
      // branch that ends an item.
      item.push_back(text[++i]);
    } else if (c == ',') {
      list->append(TStr(item));
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  // No comma follows the last item, so it is appended here. The text "a,b\,c," gives three items:
  // "a", "b,c" and an empty string.
  list->append(TStr(item));
  return true;
}

// {"$base64": "..."}: a string that is not UTF-8, as stringJson writes it.
bool isBinaryString(const Json& json) {
  // An object with a second member beside the key is an ordinary dictionary. The count is tested
  // before the first member is read.
  return json.kind == Json::Kind::Object && json.members.size() == 1 &&
         json.members[0].first == kBinaryKey;
}

// Call it only after isBinaryString has said yes: the first member is read without a check. The
// name serves the error message alone.
bool binaryString(const std::string& name, const Json& json, std::string* bytes,
                  std::string* error) {
  if (json.members[0].second.kind != Json::Kind::String ||
      !base64Decode(json.members[0].second.text, bytes)) {
    *error = "\"" + name + "\": " + kBinaryKey + " needs base64 text";
    return false;
  }
  return true;
}

// Works in mutual recursion with addJsonAttributes, which brings each member here and is called
// again for a nested object. The key is set only once its value has been converted completely, so
// a failure sets nothing under it.
bool jsonToValue(const std::string& name, const Json& json, HLXDictionary* into,
                 std::string* error) {
  const TStr key(name);
  switch (json.kind) {
    case Json::Kind::String:
      into->set(key, TStr(json.text));
      return true;
    case Json::Kind::Number:
      // The range is tested on the wide integer, before the cast below could cut it: 2147483648 is
      // an error, not a negative number.
      if (!json.integral || json.integer < INT32_MIN || json.integer > INT32_MAX) {
        *error = "\"" + name + "\": only whole numbers of 32 bits can be sent";
        return false;
      }
      into->set(key, static_cast<int32_t>(json.integer));
      return true;
    case Json::Kind::Array: {
      TList<TStr> list;
      for (const Json& item : json.items) {
        // An item that is not UTF-8 comes as the list's JSON writes it.
        std::string bytes;
        if (isBinaryString(item)) {
          if (!binaryString(name, item, &bytes, error)) return false;
          list.append(TStr(bytes));
          continue;
        }
        if (item.kind != Json::Kind::String) {
          *error = "\"" + name + "\": a list may hold strings only";
          return false;
        }
        list.append(TStr(item.text));
      }
      into->set(key, list);
      return true;
    }
    case Json::Kind::Object: {
      // Must come before the nested case, or {"$base64":"QUJD"} would become a dictionary with one
      // entry instead of the string "ABC".
      if (isBinaryString(json)) {
        std::string bytes;
        if (!binaryString(name, json, &bytes, error)) return false;
        into->set(key, TStr(bytes));
        return true;
      }
      HLXDictionary nested(nullptr);
      if (!addJsonAttributes(json, &nested, error)) return false;
      into->set(key, nested);
      return true;
    }
    default:
      *error = "\"" + name + "\": true, false and null have no attribute type";
      return false;
  }
}

// The attribute name a JSON member name stands for (see kBinaryNamePrefix).
bool nameFromJson(const std::string& member, std::string* name, std::string* error) {
  // The plain "$base64" is shorter than the prefix, so it does not match and is taken as it
  // stands.
  if (member.compare(0, kBinaryNamePrefix.size(), kBinaryNamePrefix) != 0) {
    *name = member;
    return true;
  }
  // The caller has checked only that the member name is not empty; a bare prefix could still
  // decode to an empty attribute name, which is refused here.
  if (!base64Decode(member.substr(kBinaryNamePrefix.size()), name) || name->empty()) {
    *error = "\"" + member + "\": a name after " + std::string(kBinaryNamePrefix) + " needs base64 text";
    return false;
  }
  return true;
}

std::string nameJson(const TStr& name) {
  const std::string bytes(name.view());
  if (isUtf8(bytes) && bytes != kBinaryKey &&
      bytes.compare(0, kBinaryNamePrefix.size(), kBinaryNamePrefix) != 0) {
    return jsonString(bytes);
  }
  return jsonString(std::string(kBinaryNamePrefix) + base64Encode(bytes));
}

std::string stringJson(const TStr& text) {
  const std::string bytes(text.view());
  if (isUtf8(bytes)) return jsonString(bytes);
  // Base64 text holds no quotes or backslashes, so it can stand between quotes without jsonString.
  return std::string("{\"") + kBinaryKey + "\":\"" + base64Encode(bytes) + "\"}";
}

// Backslashes are doubled so that a real line break, shown as \n, differs from a backslash
// followed by an n in the text. The further characters to escape are given by the caller.
std::string escapedLine(const std::string& text, const char* alsoEscape) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\' || (c != '\0' && std::string(alsoEscape).find(c) != std::string::npos)) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return std::string(HLXBase::printable(TStr(out)).view());
}

}  // namespace

// Splits at the first equals sign, so the value may hold more of them: "A=b=c" sets A to "b=c",
// and "A=" sets an empty string.
bool addAttributeArgument(const std::string& argument, HLXDictionary* attributes,
                          std::string* error) {
  const size_t equals = argument.find('=');
  if (equals == std::string::npos || equals == 0) {
    *error = "attributes are written NAME=VALUE or NAME:TYPE=VALUE (TYPE s, i, l or d)";
    return false;
  }
  std::string name = argument.substr(0, equals);
  const std::string value = argument.substr(equals + 1);
  char type = 's';
  const size_t colon = name.rfind(':');
  // Only a last colon with exactly one character after it and a name before it gives a type.
  // "ns:key=v" keeps its colon in the name, while a name such as "a:b" needs its type spelled out,
  // as in "a:b:s=v".
  if (colon != std::string::npos && colon + 2 == name.size() && colon > 0) {
    type = name[colon + 1];
    name.resize(colon);
  }
  const TStr key(name);
  switch (type) {
    case 's':
      attributes->set(key, TStr(value));
      return true;
    case 'i': {
      int32_t number = 0;
      if (!readInteger(value, &number)) {
        *error = "\"" + name + "\": " + value + " is not a 32-bit integer";
        return false;
      }
      attributes->set(key, number);
      return true;
    }
    case 'l': {
      TList<TStr> list;
      if (!splitList(value, &list, error)) return false;
      attributes->set(key, list);
      return true;
    }
    case 'd': {
      Json json;
      std::string why;
      // Valid JSON of another kind, such as [1], is refused here too, so that the message names
      // the attribute.
      if (!parseJson(value, &json, &why) || json.kind != Json::Kind::Object) {
        *error = "\"" + name + "\": a dictionary is written as a JSON object" +
                 (why.empty() ? "" : " (" + why + ")");
        return false;
      }
      HLXDictionary nested(nullptr);
      if (!addJsonAttributes(json, &nested, error)) return false;
      attributes->set(key, nested);
      return true;
    }
    default:
      *error = "\"" + argument.substr(0, equals) + "\": the types are s, i, l and d";
      return false;
  }
}

// Stops at the first member that fails, with the members before it already set. The callers here
// that build a nested dictionary discard it then; others must expect a partly filled one.
bool addJsonAttributes(const Json& object, HLXDictionary* attributes, std::string* error) {
  if (object.kind != Json::Kind::Object) {
    *error = "the attributes must be a JSON object";
    return false;
  }
  for (const auto& member : object.members) {
    if (member.first.empty()) {
      *error = "an attribute needs a name";
      return false;
    }
    std::string name;
    if (!nameFromJson(member.first, &name, error)) return false;
    if (!jsonToValue(name, member.second, attributes, error)) return false;
  }
  return true;
}

// Recurses through dictionaryJson for nested dictionaries. Types without a case of their own are
// written as strings.
std::string valueJson(const HLXValue& value) {
  switch (value.type()) {
    case eValueInteger:
      return std::to_string(value.toLong());
    case eValueStringList: {
      std::string out = "[";
      for (const TStr& item : value.toStringList()) {
        // Longer than the opening bracket means that an item was written; even an empty string
        // adds its two quotes.
        if (out.size() > 1) out += ",";
        out += stringJson(item);
      }
      return out + "]";
    }
    case eValueDictionary:
      return value.toDictionary() != nullptr ? dictionaryJson(*value.toDictionary()) : "{}";
    default:
      return stringJson(value.toString());
  }
}

std::string dictionaryJson(const HLXDictionary& dictionary) {
  std::string out = "{";
  for (const TStr& key : dictionary.keys()) {
    if (out.size() > 1) out += ",";
    out += nameJson(key) + ":" + valueJson(dictionary.getValue(key));
  }
  return out + "}";
}

// The address, facility and code go through stringJson, so a reader finds an object with "$base64"
// in their place when they are not UTF-8.
std::string packetJson(const HLXPipePacket& packet) {
  return "{\"address\":" + stringJson(packet.facilityAndCode()) +
         ",\"facility\":" + stringJson(packet.facility()) +
         ",\"code\":" + stringJson(packet.code()) +
         ",\"session\":" + std::to_string(packet.sessionId()) +
         ",\"partner\":" + std::to_string(packet.partnerSessionId()) +
         ",\"sequence\":" + std::to_string(packet.sequence()) +
         ",\"synchronicity\":" + std::to_string(static_cast<int32_t>(packet.synchronicity())) +
         ",\"attributes\":" + dictionaryJson(packet.attributes()) + "}";
}

std::string oneLine(const std::string& text) { return escapedLine(text, ""); }

// Integers, lists and dictionaries show their type letter; a string has none, as s is the default
// for arguments. A list of "a,b" and "c" under the name N gives N:l=a\,b,c.
std::string attributeText(const std::string& name, const HLXValue& value) {
  const std::string shownName = oneLine(name);
  switch (value.type()) {
    case eValueInteger:
      return shownName + ":i=" + std::to_string(value.toLong());
    case eValueStringList: {
      std::string out = shownName + ":l=";
      // A flag is needed because an empty first item adds no text: the items "" and "x" must give
      // ",x".
      bool first = true;
      for (const TStr& item : value.toStringList()) {
        if (!first) out += ",";
        first = false;
        out += escapedLine(std::string(item.view()), ",");
      }
      return out;
    }
    case eValueDictionary:
      return shownName + ":d=" + oneLine(valueJson(value));
    default:
      return shownName + "=" + oneLine(std::string(value.toString().view()));
  }
}

// Every line ends with a line break, the last one included. Names and values are escaped, so a
// line break inside a value cannot look like the start of another attribute.
std::string packetText(const HLXPipePacket& packet) {
  std::string out = oneLine(std::string(packet.facilityAndCode().view())) + "\n";
  const HLXDictionary attributes = packet.attributes();
  for (const TStr& name : attributes.keys()) {
    out += attributeText(std::string(name.view()), attributes.getValue(name)) + "\n";
  }
  return out;
}

}  // namespace hlxcli
