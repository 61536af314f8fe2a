// Fuzz target for what the hlxpipe command reads from its user: a JSON text
// (--data, NAME:d=) and one NAME[:TYPE]=VALUE attribute argument. Nothing
// may crash, leak or hang, every refusal says why, and what is taken must
// survive the command's own JSON: attributes read from JSON, written as
// JSON and read again are the same attributes, and a UTF-8 text written as
// a JSON string reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/attributes.h"
#include "cli/json.h"
#include "hlxpipe/foundation/HLXDictionary.h"

namespace {

// The dictionary's JSON, read back, gives an equal dictionary.
void checkJsonRoundTrip(const HLXDictionary& attributes) {
  const std::string written = hlxcli::dictionaryJson(attributes);
  hlxcli::Json again;
  std::string error;
  if (!hlxcli::parseJson(written, &again, &error)) std::abort();
  HLXDictionary reread;
  if (!hlxcli::addJsonAttributes(again, &reread, &error)) std::abort();
  if (!(reread == attributes)) std::abort();
  if (hlxcli::dictionaryJson(reread) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  hlxcli::Json value;
  std::string error;
  if (hlxcli::parseJson(text, &value, &error)) {
    if (!error.empty()) std::abort();
    HLXDictionary attributes;
    std::string why;
    if (hlxcli::addJsonAttributes(value, &attributes, &why)) {
      checkJsonRoundTrip(attributes);
    } else if (why.empty()) {
      std::abort();
    }
  } else if (error.empty()) {
    std::abort();
  }

  if (hlxcli::isUtf8(text)) {
    const std::string literal = hlxcli::jsonString(text);
    hlxcli::Json back;
    std::string why;
    if (!hlxcli::parseJson(literal, &back, &why)) std::abort();
    if (back.kind != hlxcli::Json::Kind::String || back.text != text) std::abort();
  }

  HLXDictionary fromArgument;
  std::string why;
  if (hlxcli::addAttributeArgument(text, &fromArgument, &why)) {
    checkJsonRoundTrip(fromArgument);
  } else if (why.empty()) {
    std::abort();
  }
  return 0;
}
