// What the command-line programs share in reaching a server: the server
// program to start when none runs, and the time left of a command, which
// --timeout bounds as a whole.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace hlxtool {

// How this system writes program search paths and program names: Windows
// separates PATH entries with ";", names programs "*.exe" and accepts "\\"
// as well as "/" between the components of a path.
#ifdef _WIN32
constexpr char kPathListSeparator = ';';
constexpr const char* kDirectorySeparators = "/\\";
constexpr const char* kServerProgram = "hlxpipe-server.exe";
#else
constexpr char kPathListSeparator = ':';
constexpr const char* kDirectorySeparators = "/";
constexpr const char* kServerProgram = "hlxpipe-server";
#endif

// The hlxpipe-server next to this program (self is its argv[0]). Started
// through the search path, argv[0] holds no directory: the server is then
// looked up on that path too, since the library starts programs without
// searching it. Paths stay the bytes they were given (no conversion through
// a wide path type).
inline std::string defaultServerPath(const char* self) {
  const std::string_view selfPath = self != nullptr ? self : "";
  const std::size_t slash = selfPath.find_last_of(kDirectorySeparators);
  if (slash != std::string_view::npos) {
    return std::string(selfPath.substr(0, slash + 1)) + kServerProgram;
  }
  const char* searchPath = std::getenv("PATH");
  std::string_view rest = searchPath != nullptr ? searchPath : "";
  while (!rest.empty()) {
    const std::size_t end = rest.find(kPathListSeparator);
    std::string dir(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (dir.empty()) continue;
    if (std::string_view(kDirectorySeparators).find(dir.back()) == std::string_view::npos) {
      dir += '/';
    }
    const std::string candidate = dir + kServerProgram;
    std::error_code error;
    if (std::filesystem::is_regular_file(std::filesystem::path(candidate), error)) {
      return candidate;
    }
  }
  return kServerProgram;
}

// The time left of the whole command.
class Deadline {
 public:
  explicit Deadline(int32_t ms) : end_(nowMs() + static_cast<uint64_t>(ms)) {}
  // What is left, at least 1 (0 would mean "no limit" to the conduit).
  int32_t left() const {
    const uint64_t now = nowMs();
    return now >= end_ ? 1 : static_cast<int32_t>(std::min<uint64_t>(end_ - now, INT32_MAX));
  }
  bool passed() const { return nowMs() >= end_; }

 private:
  static uint64_t nowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
  uint64_t end_;
};

}  // namespace hlxtool
