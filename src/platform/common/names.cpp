// The name checks that both backends share: splitting a name into levels
// and refusing the levels and bytes that could lead a name out of the place
// the backend keeps its objects in.
#include "platform/common/names.h"

#include <cstdio>
#include <cstring>

namespace hlxpipe::platform::common {
namespace {

constexpr size_t kMaxPrintable = 300;

bool safeByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero, which is not a name byte.
  return c != '\0' && std::strchr("._+@=,-", c) != nullptr;
}

// Splits text at "\" and "/" into checked levels; null or why not.
const char* splitLevels(const char* text, std::vector<std::string>* levels) {
  levels->clear();
  std::string level;
  for (const char* p = text;; ++p) {
    if (*p == '\\' || *p == '/' || *p == '\0') {
      if (level.empty()) return "empty level";
      if (level == "." || level == "..") return "\".\" or \"..\" level";
      if (level.size() > kMaxNameLevel) return "level too long";
      levels->push_back(level);
      level.clear();
      if (*p == '\0') return nullptr;
      continue;
    }
    if (!safeByte(static_cast<unsigned char>(*p))) return "unsafe byte";
    level += *p;
  }
}

}  // namespace

const char* splitPipeName(const char* name, std::vector<std::string>* levels) {
  const size_t prefixLength = sizeof kPipeNamePrefix - 1;
  if (std::strncmp(name, kPipeNamePrefix, prefixLength) != 0) {
    return "not of the form \\\\.\\pipe\\<name>";
  }
  return splitLevels(name + prefixLength, levels);
}

const char* splitMutexName(const char* name, std::vector<std::string>* levels) {
  return splitLevels(name, levels);
}

bool hasObjectNamespace(const std::vector<std::string>& levels) {
  return levels.size() > 1 && (levels[0] == "Global" || levels[0] == "Local");
}

std::string printableName(const char* name) {
  std::string out;
  for (const char* p = name; *p != '\0' && out.size() < kMaxPrintable; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string refusalLine(const char* what, const char* name, const char* why) {
  return std::string("hlxpipe: refused ") + what + " name \"" + printableName(name) + "\": " + why;
}

}  // namespace hlxpipe::platform::common
