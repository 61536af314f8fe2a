// Listing the named mutexes that are held now, on Windows. Kernel mutexes
// cannot be listed without the native object directory calls, but every
// server that holds one also serves a pipe of the same name; the pipe
// folder is listed (which opens no pipe instance), each server pipe gives
// the mutex name of its prefix, and that mutex is probed without taking it.
// The holder's process id is the server process of that pipe.
#include "platform/win32/win32_named_internal.h"

namespace hlxpipe::platform {
namespace win32 {
namespace {

constexpr const char* kPipeRoot = "Corvadel\\vork\\";
constexpr const char* kServerPipe = "\\inbound0";
constexpr int kMaxEntries = 100000;  // bounds the walk over a crowded pipe folder

// The mutex name of a server pipe "Corvadel\vork\<levels>\inbound0": the
// prefix's levels joined with "/" after "Global\Corvadel_VORK_"; empty for
// any other pipe.
std::string mutexOfPipe(const std::string& pipe) {
  const std::string root = kPipeRoot;
  const std::string tail = kServerPipe;
  if (pipe.size() <= root.size() + tail.size() || pipe.compare(0, root.size(), root) != 0 ||
      pipe.compare(pipe.size() - tail.size(), tail.size(), tail) != 0) {
    return std::string();
  }
  std::string prefix = pipe.substr(root.size(), pipe.size() - root.size() - tail.size());
  for (char& c : prefix) {
    if (c == '\\') c = '/';
  }
  return "Global\\Corvadel_VORK_" + prefix;
}

// The process that serves the pipe: a client handle is opened to one free
// instance and closed at once, before anything is written. The server's
// reader sees the end of an empty connection and drops it, and its
// listener has already put a fresh instance up; the server counts a client
// only once a packet makes it a session. 0 when no instance is free or the
// system cannot tell.
uint32_t pipeServerPid(const std::wstring& pipe) {
  HANDLE h = ::CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(h, &pid)) pid = 0;
  ::CloseHandle(h);
  return static_cast<uint32_t>(pid);
}

bool mutexHeld(const std::string& name) {
  Handle probe = createMutex(name.c_str(), false);
  const uint32_t error = lastError();
  if (probe == nullptr) return false;
  (void)closeHandle(probe);
  return error == kErrorAlreadyExists;
}

}  // namespace
}  // namespace win32

void listHeldMutexes(const char* namePrefix, MutexVisitor visit, void* context) {
  if (visit == nullptr) return;
  const std::string wanted = namePrefix != nullptr ? namePrefix : "";
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW(L"\\\\.\\pipe\\*", &found);
  if (search == INVALID_HANDLE_VALUE) return;
  int entries = 0;
  do {
    const std::string name = win32::mutexOfPipe(win32::toUtf8(found.cFileName));
    if (name.empty() || name.compare(0, wanted.size(), wanted) != 0) continue;
    if (!win32::mutexHeld(name)) continue;
    const std::wstring pipe = L"\\\\.\\pipe\\" + std::wstring(found.cFileName);
    visit(context, name.c_str(), win32::pipeServerPid(pipe));
  } while (++entries < win32::kMaxEntries && ::FindNextFileW(search, &found));
  ::FindClose(search);
}

}  // namespace hlxpipe::platform
