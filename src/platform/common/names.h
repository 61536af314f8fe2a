// The rules that every backend applies to the names of pipes and mutexes
// before it maps them onto its own objects: a name is a list of levels
// ("\" and "/" both separate them), and no level may be empty, "." or "..",
// longer than 255 bytes, or hold a byte outside A-Z a-z 0-9 . _ + @ = , -.
// Those rules keep a hostile prefix from climbing out of the directory or
// namespace the backend puts names in. What a checked name becomes (a path,
// a Win32 object name) and how long it may then be is the backend's.
// Nothing outside src/platform includes this header.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace hlxpipe::platform::common {

// Every pipe name starts with this: "\\.\pipe\".
inline constexpr char kPipeNamePrefix[] = "\\\\.\\pipe\\";
// The longest level of a name, in bytes (a path level on POSIX).
inline constexpr size_t kMaxNameLevel = 255;

// Splits a pipe name past its "\\.\pipe\" prefix into checked levels.
// Returns null when the name is fine, or else why it is refused (a short
// text for the diagnostic line); *levels is then unspecified. name is not
// null.
const char* splitPipeName(const char* name, std::vector<std::string>* levels);

// Splits a mutex name ("Global\a", or any other list of levels) into
// checked levels; returns as splitPipeName does.
const char* splitMutexName(const char* name, std::vector<std::string>* levels);

// True when the first level names an object namespace ("Global" or
// "Local") and at least one level follows it.
bool hasObjectNamespace(const std::vector<std::string>& levels);

// The name as a log line may show it: bytes outside printable ASCII as \xNN,
// cut short after about 300 bytes.
std::string printableName(const char* name);

// The diagnostic line for a refused name, e.g.
// hlxpipe: refused pipe name "\\.\pipe\a\..\b": ".." or "." level
// what is "pipe" or "mutex"; why comes from the split functions or from
// the backend's own length checks.
std::string refusalLine(const char* what, const char* name, const char* why);

}  // namespace hlxpipe::platform::common
