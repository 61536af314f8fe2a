// Item texts of a chain of nested dictionaries, written straight from the
// escaping rule so that a chain thousands of levels deep (whose text grows
// with the square of its depth) costs one pass over its bytes: at level j
// below the item a special byte is written as "%", then "25" j - 1 times,
// then its two hex digits.
#pragma once

#include <cstdint>
#include <string>

namespace hlxtest {

// "N=d1:" nested levels times around "LEAF=sx": an attribute N whose
// dictionary holds a dictionary N, and so on, levels dictionaries deep.
inline std::string nestedChainItem(int32_t levels) {
  const auto equalsAt = [](int32_t level) {
    if (level == 0) return std::string("=");
    std::string escaped = "%";
    for (int32_t i = 1; i < level; ++i) escaped += "25";
    return escaped + "3D";
  };
  std::string item;
  const auto total = static_cast<size_t>(levels) * static_cast<size_t>(levels + 6) + 64;
  item.reserve(total);
  // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about the
  // temporaries of "text" + std::string.
  for (int32_t level = 0; level < levels; ++level) {
    item += "N";
    item += equalsAt(level);
    item += "d1:";
  }
  item += "LEAF";
  item += equalsAt(levels);
  item += "sx";
  return item;
}

}  // namespace hlxtest
