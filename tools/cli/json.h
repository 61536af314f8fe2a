// A small JSON reader and the writing of JSON strings, for the typed
// attributes of the hlxpipe command: what --data and NAME:d= read, and what
// --json prints.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hlxcli {

struct JsonMember;

struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  bool integral = false;  // the number was written without fraction or exponent
  double number = 0;
  int64_t integer = 0;    // the value when integral and within int64
  std::string text;       // String
  std::vector<Json> items;                                // Array
  std::vector<JsonMember> members;                        // Object, in the order written
};

// One name and value of an object. A type of its own rather than a
// std::pair: a pair may not hold the still incomplete Json.
struct JsonMember {
  std::string first;  // the name
  Json second;        // the value
};

// Reads one JSON value that fills the whole text (white space around it
// allowed). Nesting is bounded (64 levels), so hostile input cannot
// exhaust the stack. False with *error set (naming the byte offset) on
// anything that is not JSON.
bool parseJson(const std::string& text, Json* value, std::string* error);

// text as a JSON string literal, quotes included. Control bytes are
// escaped; the text must be valid UTF-8 (see isUtf8).
std::string jsonString(const std::string& text);
bool isUtf8(const std::string& text);

// Compact JSON text (as this program writes it) indented for people: each
// member and item on a line of its own, two spaces per level, a space after
// each colon; empty objects and arrays stay "{}" and "[]". Strings are
// copied as they are.
std::string prettyJson(const std::string& compact);

std::string base64Encode(const std::string& bytes);
bool base64Decode(const std::string& text, std::string* bytes);

}  // namespace hlxcli
