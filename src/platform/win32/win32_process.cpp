// Child processes of the Win32 backend: CreateProcessW on the program's
// path (never through cmd.exe), the one argument quoted by the rules the C
// runtime's command-line parser undoes, pipes for redirected streams, and
// a record per child that keeps its process handle until the child has
// ended, so its pid cannot be reused under terminateProcess.
//
// Only the child's stream handles are inherited, through
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST: a handle that another thread makes
// inheritable at the same moment cannot slip into the child. A child that
// redirects nothing is detached: no console (so no window, and no Ctrl+C
// from the parent's console) and none of the parent's standard handles.
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win32/win32_fd.h"

namespace hlxpipe::platform {
namespace win32 {
namespace {

constexpr size_t kFinishedKept = 256;  // exit codes remembered for waitForProcess
// The exit code of a forced end: Win32 has no signal, so terminateProcess
// sets the contract's number itself.
constexpr UINT kTerminatedCode = static_cast<UINT>(kTerminatedExitCode);

struct ChildRecord {
  HANDLE process = nullptr;  // open until the child has been seen to end
  bool exited = false;
  int32_t exitCode = 0;
};

struct Children {
  std::mutex mutex;
  std::unordered_map<DWORD, ChildRecord> records;  // guarded by mutex
  std::deque<DWORD> finished;                      // guarded by mutex; oldest first
};

Children& children() {
  static Children* c = new Children;  // never destroyed: used during exit too
  return *c;
}

// Under the mutex: records that the child has ended and lets its handle go.
void markExited(Children& c, DWORD pid, ChildRecord& r) {
  DWORD code = 0;
  r.exitCode = ::GetExitCodeProcess(r.process, &code) ? static_cast<int32_t>(code) : -1;
  ::CloseHandle(r.process);
  r.process = nullptr;
  r.exited = true;
  c.finished.push_back(pid);
  while (c.finished.size() > kFinishedKept) {
    c.records.erase(c.finished.front());
    c.finished.pop_front();
  }
}

// Under the mutex: lets go of the handles of children that have ended, so
// a program that never waits for its children does not collect them.
void sweep(Children& c) {
  std::vector<DWORD> ended;
  for (auto& [pid, r] : c.records) {
    if (!r.exited && ::WaitForSingleObject(r.process, 0) == WAIT_OBJECT_0) ended.push_back(pid);
  }
  for (DWORD pid : ended) markExited(c, pid, c.records[pid]);
}

bool fileExists(const std::wstring& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// The program as CreateProcessW takes it: backslashes, and ".exe" added
// when only that name exists. False with lastError when there is none.
bool programPath(const char* program, std::wstring* path) {
  bool clean = false;
  std::wstring wide = toWide(program, &clean);
  if (!clean || wide.find(L'"') != std::wstring::npos) return fail(kErrorInvalidName);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (!fileExists(wide)) {
    if (!fileExists(wide + L".exe")) return fail(kErrorFileNotFound);
    wide += L".exe";
  }
  *path = wide;
  return true;
}

// Quotes one argument so that the C runtime's parser (and
// CommandLineToArgvW) gives it back unchanged: backslashes are literal
// except before a quote, where each of them and the quote are escaped.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the backslashes are doubled and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');  // they stand before the closing quote
  out += L'"';
  return out;
}

namespace {

// The handles one start hands to its child, closed in the parent when done.
struct ChildStreams {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  ~ChildStreams() {
    for (HANDLE h : {in, out, err}) {
      if (h != nullptr) ::CloseHandle(h);
    }
  }
};

// An inheritable copy of one of the parent's standard handles, or null.
HANDLE inheritableStandard(DWORD id) {
  const HANDLE os = ::GetStdHandle(id);
  if (os == nullptr || os == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), os, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

bool makeInheritable(HANDLE h) {
  return ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

// Starts the process with exactly the handles in streams (none when they
// are all null). True with *info filled.
bool startChild(std::wstring& application, std::wstring& commandLine, ChildStreams& streams,
                PROCESS_INFORMATION* info) {
  std::vector<HANDLE> inherited;
  for (HANDLE h : {streams.in, streams.out, streams.err}) {
    if (h != nullptr) inherited.push_back(h);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = streams.in;
  si.StartupInfo.hStdOutput = streams.out;
  si.StartupInfo.hStdError = streams.err;
  std::vector<unsigned char> list;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
  // A redirected child shares our console when we have one. Without one
  // it is detached too, which opens no window: CREATE_NO_WINDOW would make
  // a hidden console whose helper (under Wine) holds the child's standard
  // handles, so a pipe the child lets go of would stay open there.
  if (inherited.empty() || ::GetConsoleCP() == 0) flags |= DETACHED_PROCESS;
  if (!inherited.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    list.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
    if (!::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                     nullptr)) {
      return failWin32(::GetLastError());
    }
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  const BOOL ok = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr,
                                   inherited.empty() ? FALSE : TRUE, flags, nullptr, nullptr,
                                   &si.StartupInfo, info);
  const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  if (si.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(si.lpAttributeList);
  return ok ? true : failWin32(err);
}

// Gives the parent's end of a child's stream to the caller as a handle, or
// closes it when the caller does not want it (or there is none).
void handOver(HANDLE end, Handle* handle, bool readable, bool writable, ByteHandle::Mode mode) {
  if (end == nullptr) return;
  if (handle == nullptr) {
    ::CloseHandle(end);
    return;
  }
  *handle = registerObject(new ByteHandle(end, readable, writable, mode));
}

}  // namespace
}  // namespace win32

bool spawnProcessStreams(const char* program, const char* argument, bool redirectStdin,
                         bool redirectStdout, Handle* childStdin, Handle* childStdout,
                         uint32_t* pid) {
  using namespace win32;
  if (program == nullptr || *program == '\0') return fail(kErrorFileNotFound);
  std::wstring application;
  if (!programPath(program, &application)) return false;
  std::wstring commandLine = quoteArgument(application);
  if (argument != nullptr) {
    bool clean = false;
    const std::wstring arg = toWide(argument, &clean);
    if (!clean) return fail(kErrorInvalidName);
    commandLine += L" " + quoteArgument(arg);
  }

  ChildStreams streams;
  HANDLE parentIn = nullptr;   // the parent's end of the child's standard input
  HANDLE parentOut = nullptr;  // and of its standard output
  const bool detached = !redirectStdin && !redirectStdout;
  if (redirectStdin && !makePipePair(false, true, &streams.in, &parentIn)) return false;
  if (redirectStdout && !makePipePair(true, false, &parentOut, &streams.out)) {
    if (parentIn != nullptr) ::CloseHandle(parentIn);
    return false;
  }
  if (!detached) {
    if (!redirectStdin) streams.in = inheritableStandard(STD_INPUT_HANDLE);
    if (!redirectStdout) streams.out = inheritableStandard(STD_OUTPUT_HANDLE);
    streams.err = inheritableStandard(STD_ERROR_HANDLE);
    if (redirectStdin) makeInheritable(streams.in);
    if (redirectStdout) makeInheritable(streams.out);
  }
  PROCESS_INFORMATION info{};
  if (!startChild(application, commandLine, streams, &info)) {
    const uint32_t err = lastError();
    if (parentIn != nullptr) ::CloseHandle(parentIn);
    if (parentOut != nullptr) ::CloseHandle(parentOut);
    return fail(err);
  }
  ::CloseHandle(info.hThread);
  {
    Children& c = children();
    std::lock_guard<std::mutex> guard(c.mutex);
    sweep(c);
    c.records[info.dwProcessId] = ChildRecord{info.hProcess, false, 0};
  }
  handOver(parentIn, childStdin, false, true, ByteHandle::Mode::kOverlappedWrite);
  handOver(parentOut, childStdout, true, false, ByteHandle::Mode::kOverlappedRead);
  if (pid != nullptr) *pid = info.dwProcessId;
  setLastError(kErrorSuccess);
  return true;
}

bool terminateProcess(uint32_t pid) {
  using namespace win32;
  Children& c = children();
  std::lock_guard<std::mutex> guard(c.mutex);
  auto it = c.records.find(pid);
  if (it == c.records.end()) {
    // Not ours: a process the caller names by pid alone.
    HANDLE other = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (other == nullptr) return failWin32(::GetLastError());
    const BOOL ok = ::TerminateProcess(other, kTerminatedCode);
    const DWORD err = ::GetLastError();
    ::CloseHandle(other);
    if (!ok) return failWin32(err);
    setLastError(kErrorSuccess);
    return true;
  }
  ChildRecord& r = it->second;
  if (r.exited || ::WaitForSingleObject(r.process, 0) == WAIT_OBJECT_0) {
    if (!r.exited) markExited(c, pid, r);
    return fail(kErrorInvalidHandle);
  }
  if (!::TerminateProcess(r.process, kTerminatedCode)) return failWin32(::GetLastError());
  setLastError(kErrorSuccess);
  return true;
}

uint32_t waitForProcess(uint32_t pid, uint32_t timeoutMs, int32_t* exitCode) {
  using namespace win32;
  Children& c = children();
  HANDLE copy = nullptr;
  {
    std::lock_guard<std::mutex> guard(c.mutex);
    auto it = c.records.find(pid);
    if (it == c.records.end()) return kErrorInvalidHandle;
    if (it->second.exited) {
      if (exitCode != nullptr) *exitCode = it->second.exitCode;
      return kErrorSuccess;
    }
    // A copy to wait on without the lock: another thread may let the
    // record's handle go meanwhile.
    if (!::DuplicateHandle(::GetCurrentProcess(), it->second.process, ::GetCurrentProcess(), &copy,
                           SYNCHRONIZE, FALSE, 0)) {
      return mapWin32(::GetLastError());
    }
  }
  const DWORD w = ::WaitForSingleObject(copy, timeoutMs);
  ::CloseHandle(copy);
  if (w == WAIT_TIMEOUT) return kWaitTimeout;
  std::lock_guard<std::mutex> guard(c.mutex);
  auto it = c.records.find(pid);
  if (it == c.records.end()) return kErrorInvalidHandle;
  if (!it->second.exited) markExited(c, pid, it->second);
  if (exitCode != nullptr) *exitCode = it->second.exitCode;
  return kErrorSuccess;
}

}  // namespace hlxpipe::platform
