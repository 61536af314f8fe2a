// Names of pipes and mutexes on Win32: the names that the shared checks
// (common/names.h) let through, as UTF-16 object names within Win32's
// length limits. The names the library builds already are Win32 names
// ("\\.\pipe\Corvadel\vork\..." and "Global\Corvadel_VORK_..."); the checks
// refuse what a hostile prefix could make of them (empty, "." or ".."
// levels, other bytes, too long).
#include <vector>

#include "platform/common/names.h"
#include "platform/win32/win32_named_internal.h"

namespace hlxpipe::platform::win32 {
namespace {

// Win32 limits: a pipe name to 256 characters in all, a kernel object name
// to MAX_PATH.
constexpr size_t kMaxPipeName = 256;
constexpr size_t kMaxMutexName = MAX_PATH;

bool refuse(const char* what, const char* name, const char* why) {
  diagnostic(common::refusalLine(what, name, why));
  return fail(kErrorInvalidName);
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

bool pipeWideName(const char* name, std::wstring* wide) {
  if (name == nullptr) return fail(kErrorInvalidName);
  std::vector<std::string> levels;
  if (const char* why = common::splitPipeName(name, &levels)) return refuse("pipe", name, why);
  std::string joined = common::kPipeNamePrefix;
  for (size_t i = 0; i < levels.size(); ++i) joined += (i == 0 ? "" : "\\") + levels[i];
  if (joined.size() > kMaxPipeName) return refuse("pipe", name, "too long");
  *wide = widen(joined);
  return true;
}

bool mutexWideName(const char* name, std::wstring* wide) {
  if (name == nullptr) return fail(kErrorInvalidName);
  std::vector<std::string> levels;
  if (const char* why = common::splitMutexName(name, &levels)) return refuse("mutex", name, why);
  // "Global" and "Local" name a namespace; past it, and in a name without
  // one, levels are joined with "/".
  const bool spaced = common::hasObjectNamespace(levels);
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

namespace hlxpipe::platform {

// A named pipe and a mutex end with the last handle to them, so a process
// that died leaves nothing in a directory to clean up. The name is still
// checked, as every other call with a pipe name checks it.
int32_t removeStalePipes(const char* name, int32_t /*maxPipes*/) {
  std::wstring wide;
  if (!win32::pipeWideName(name, &wide)) return 0;
  setLastError(kErrorSuccess);
  return 0;
}

}  // namespace hlxpipe::platform
