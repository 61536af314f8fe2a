// Typed attributes on the hlxpipe command line and in JSON, and the two
// forms in which the command prints packets.
//
// On the command line: NAME=text (a string), NAME:s=text, NAME:i=42 (a
// 32-bit integer), NAME:l=a,b,c (a string list; "\," is a comma and "\\" a
// backslash inside an item), NAME:d=<JSON object> (a nested dictionary).
// In JSON: a string, an integer, an array of strings, an object (nested),
// or {"$base64": "..."} for a string that is not UTF-8.
#pragma once

#include <string>

#include "cli/json.h"
#include "hlxpipe/foundation/HLXDictionary.h"
#include "hlxpipe/packet/HLXPipePacket.h"

namespace hlxcli {

// Adds one NAME[:TYPE]=VALUE argument to attributes; false with *error.
bool addAttributeArgument(const std::string& argument, HLXDictionary* attributes,
                          std::string* error);
// Adds the members of a JSON object; false with *error naming the member.
bool addJsonAttributes(const Json& object, HLXDictionary* attributes, std::string* error);

// A dictionary, a value and a packet as JSON, one line, types kept.
std::string dictionaryJson(const HLXDictionary& dictionary);
std::string valueJson(const HLXValue& value);
std::string packetJson(const HLXPipePacket& packet);

// The text form for people: first facility.code, then one line per
// attribute in the command-line syntax above (NAME=text, NAME:i=42,
// NAME:l=..., NAME:d={...}); line breaks, backslashes and control bytes in
// strings are escaped (\n, \r, \\, \xNN), so each attribute is one line.
std::string packetText(const HLXPipePacket& packet);
std::string attributeText(const std::string& name, const HLXValue& value);
// A string safe for one line of a terminal.
std::string oneLine(const std::string& text);

}  // namespace hlxcli
