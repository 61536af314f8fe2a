// What the parts of the C++ layer share: moving values between the layer's
// Dict and the packets and dictionaries underneath.
#pragma once

#include <string>
#include <string_view>

#include "hlxpipe/foundation/HLXDictionary.h"
#include "hlxpipe/hlxpipe.hpp"
#include "hlxpipe/packet/HLXPipePacket.h"

namespace hlxpipe::detail {

// The attributes that the transport puts on requests and answers; they are
// not the caller's values.
bool isTransportAttribute(std::string_view name);

inline TStr toTStr(std::string_view text) { return TStr(text); }
inline std::string toString(const TStr& text) { return std::string(text.view()); }

HLXDictionary toDictionary(const Dict& dict);
Dict fromDictionary(const HLXDictionary& dictionary);
// Stores every value of dict on packet. hx::Error kBadArgument for a value
// the line cannot carry (a text past the 32-bit length).
void storeValues(const Dict& dict, HLXPipePacket& packet);
// The packet's attributes, the transport's left out.
Dict valuesOf(const HLXPipePacket& packet);

// Splits "facility.code" at the first "."; hx::Error kBadArgument when
// either part is empty or holds a byte the line cannot carry.
void splitName(std::string_view name, std::string_view* facility, std::string_view* code);

}  // namespace hlxpipe::detail
