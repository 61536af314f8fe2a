// Fuzz target for the item text: any bytes go to unmarshalItem, and what it
// accepts must survive a marshal/unmarshal round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hlxpipe/foundation/HLXDictionary.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TStr item(std::string_view(reinterpret_cast<const char*>(data), size));

  HLXDictionary first;
  first.set("seed", int32_t{1});
  const HLXDictionary before(first);
  if (!first.unmarshalItem(item)) {
    check(first == before);  // a rejected item changes nothing
    return 0;
  }
  first.remove("seed");
  if (first.count() == 0) return 0;  // the item was named "seed" itself
  check(first.count() == 1);

  const TStr key = first.keys().first();
  const TStr again = first.marshalItem(key);
  for (const char c : again.view()) check(c != ';' && c != '\n' && c != '\r');

  HLXDictionary second;
  check(second.unmarshalItem(again));
  check(second == first);
  check(second.marshalItem(key) == again);

  // The number parser sees the same hostile bytes.
  bool ok = false;
  (void)item.toLong(&ok, 10);
  return 0;
}
