// Names of pipes and mutexes on Win32: the checks that keep every name to
// the levels and bytes the library uses, and their UTF-16 forms. The names
// the library builds already are Win32 names ("\\.\pipe\Corvadel\vork\..."
// and "Global\Corvadel_VORK_..."); the checks refuse what a hostile prefix
// could make of them (empty, "." or ".." levels, other bytes, too long).
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/win32/win32_named_internal.h"

namespace hlxpipe::platform::win32 {
namespace {

constexpr const char* kPipePrefix = "\\\\.\\pipe\\";
constexpr size_t kMaxLevel = 255;
// Win32 limits: a pipe name to 256 characters in all, a kernel object name
// to MAX_PATH.
constexpr size_t kMaxPipeName = 256;
constexpr size_t kMaxMutexName = MAX_PATH;

bool safeByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("._+@=,-", c) != nullptr;
}

bool refuse(const char* what, const char* name, const char* why) {
  diagnostic(std::string("hlxpipe: refused ") + what + " name \"" + printableName(name) +
             "\": " + why);
  return fail(kErrorInvalidName);
}

// Splits text at "\" and "/" into checked levels.
bool splitLevels(const char* what, const char* name, const char* text,
                 std::vector<std::string>* levels) {
  std::string level;
  for (const char* p = text;; ++p) {
    if (*p == '\\' || *p == '/' || *p == '\0') {
      if (level.empty()) return refuse(what, name, "empty level");
      if (level == "." || level == "..") return refuse(what, name, "\".\" or \"..\" level");
      if (level.size() > kMaxLevel) return refuse(what, name, "level too long");
      levels->push_back(level);
      level.clear();
      if (*p == '\0') return true;
      continue;
    }
    if (!safeByte(static_cast<unsigned char>(*p))) return refuse(what, name, "unsafe byte");
    level += *p;
  }
}

// The checked bytes are ASCII, so each becomes one UTF-16 unit.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

bool failNamed(DWORD err) {
  switch (err) {
    case kErrorFileNotFound:
    case kErrorAccessDenied:
    case kErrorInvalidHandle:
    case kErrorBrokenPipe:
    case kErrorInvalidName:
    case kErrorAlreadyExists:
    case kErrorPipeBusy:
    case kWaitTimeout:
    case kErrorPipeConnected:
    case kErrorPipeListening:
      return fail(err);
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NO_DATA:
      return fail(kErrorBrokenPipe);
    case ERROR_SEM_TIMEOUT:
      return fail(kWaitTimeout);
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
      return fail(kErrorFileNotFound);
    case ERROR_OPERATION_ABORTED:
      return fail(kErrorInvalidHandle);
    default:
      return fail(kErrorGeneric);
  }
}

std::string printableName(const char* name) {
  std::string out;
  for (const char* p = name; *p != '\0' && out.size() < 300; ++p) {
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

bool pipeWideName(const char* name, std::wstring* wide) {
  if (name == nullptr) return fail(kErrorInvalidName);
  const size_t prefixLength = std::strlen(kPipePrefix);
  if (std::strncmp(name, kPipePrefix, prefixLength) != 0) {
    return refuse("pipe", name, "not of the form \\\\.\\pipe\\<name>");
  }
  std::vector<std::string> levels;
  if (!splitLevels("pipe", name, name + prefixLength, &levels)) return false;
  std::string joined = kPipePrefix;
  for (size_t i = 0; i < levels.size(); ++i) joined += (i == 0 ? "" : "\\") + levels[i];
  if (joined.size() > kMaxPipeName) return refuse("pipe", name, "too long");
  *wide = widen(joined);
  return true;
}

bool mutexWideName(const char* name, std::wstring* wide) {
  if (name == nullptr) return fail(kErrorInvalidName);
  std::vector<std::string> levels;
  if (!splitLevels("mutex", name, name, &levels)) return false;
  // "Global" and "Local" name a namespace; past it, and in a name without
  // one, levels are joined with "/".
  const bool spaced = levels.size() > 1 && (levels[0] == "Global" || levels[0] == "Local");
  std::string joined;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) joined += (i == 1 && spaced) ? "\\" : "/";
    joined += levels[i];
  }
  if (joined.size() >= kMaxMutexName) return refuse("mutex", name, "too long");
  *wide = widen(joined);
  return true;
}

}  // namespace hlxpipe::platform::win32
