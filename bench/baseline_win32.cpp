// Raw Win32 baselines: a peer process reached over a named pipe or over its
// standard streams (anonymous pipes), which echoes fixed-size messages or
// swallows lines; and the process helpers of the benchmarks. Plain Win32
// calls only, so the figures are the floor the library is measured against.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "baseline.h"

namespace bench::raw {

namespace {

// Runs both ends of the raw baselines with Win32 handles: startPeer launches this program again
// with a role argument, and runRole in the new process serves until its input ends. For a named
// pipe the starting side creates the pipe before the child opens it; for standard streams the
// child inherits one end of two anonymous pipes. The process handles live in a map shared by
// spawn, waitChild and killChild, where an entry stays until a wait succeeds. stopPeer closes the
// connection first, because that is what makes the child finish.
std::atomic<int32_t> gCounter{0};
// Guards gChildren. It is not recursive, so it must be released before another function that locks
// it is called.
std::mutex gChildrenMutex;
std::map<int32_t, HANDLE> gChildren;  // pid -> process handle, until waited for

// ReadFile may return fewer bytes than asked for, so the pointer advances until length reaches 0.
// A failed read or one of zero bytes, as when the other end has closed, gives false.
bool readExactlyHandle(HANDLE h, void* data, std::size_t length) {
  auto* at = static_cast<char*>(data);
  while (length > 0) {
    DWORD got = 0;
    if (!ReadFile(h, at, static_cast<DWORD>(length), &got, nullptr) || got == 0) return false;
    at += got;
    length -= got;
  }
  return true;
}

bool writeAllHandle(HANDLE h, const void* data, std::size_t length) {
  const auto* at = static_cast<const char*>(data);
  while (length > 0) {
    DWORD put = 0;
    if (!WriteFile(h, at, static_cast<DWORD>(length), &put, nullptr) || put == 0) return false;
    at += put;
    length -= put;
  }
  return true;
}

// A size above 0 selects the echo, where a message is read whole before it is written back. Size 0
// selects the sink, which returns 0 when its input ends and 1 when an answer cannot be written.
int serveHandles(HANDLE in, HANDLE out, uint32_t size) {
  std::string buffer(size > 0 ? size : 65536, '\0');
  if (size > 0) {
    while (readExactlyHandle(in, buffer.data(), size)) {
      if (!writeAllHandle(out, buffer.data(), size)) return 1;
    }
    return 0;
  }
  std::string tail;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) || got == 0) return 0;
    tail.append(buffer.data(), got);
    // Five bytes are enough to recognise the end mark across reads: "xxdo" and then "ne\n" become
    // "done\n" after the cut. Nothing may follow the mark until the answer is out, or it would no
    // longer be at the end.
    if (tail.size() > 5) tail.erase(0, tail.size() - 5);
    if (tail == "done\n") {
      if (!writeAllHandle(out, "ok\n", 3)) return 1;
      tail.clear();
    }
  }
}

// Starts self with the arguments, with the given standard handles when
// they are not null (then inherited, and only then).
int32_t spawn(const char* self, const std::vector<std::string>& args, HANDLE in, HANDLE out) {
  // Program and arguments are quoted so that blanks in a path do not split them. Quotes inside an
  // argument are not escaped, so arguments must not contain them.
  std::string line = std::string("\"") + self + "\"";
  for (const std::string& a : args) line += " \"" + a + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  // Decided by in alone, so in and out have to be given together.
  const bool streams = in != nullptr;
  if (streams) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(self, line.data(), nullptr, nullptr, streams ? TRUE : FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return -1;
  }
  // The thread handle is not needed and closes at once; the process handle is kept in the map, as
  // waiting and killing both work through it.
  CloseHandle(info.hThread);
  const auto pid = static_cast<int32_t>(info.dwProcessId);
  std::lock_guard<std::mutex> hold(gChildrenMutex);
  gChildren[pid] = info.hProcess;
  return pid;
}

uint32_t parseSize(const std::string& text) { return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10)); }

}  // namespace

// A named pipe puts one handle in both fields. INVALID_HANDLE_VALUE marks an end that was not
// opened, and a pid of 0 or less means there is no child to wait for.
struct Peer {
  HANDLE out = INVALID_HANDLE_VALUE;  // to the peer
  HANDLE in = INVALID_HANDLE_VALUE;   // from the peer
  int32_t pid = 0;
};

Peer* startPeer(const char* self, Link link, uint32_t size) {
  auto* peer = new Peer;
  if (link == Link::Socket) {
    // Process id and counter make the name unique: the first pipe of process 4321 is
    // \\.\pipe\hlxbench-4321-0.
    const std::string name = "\\\\.\\pipe\\hlxbench-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(gCounter.fetch_add(1));
    HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   1, 65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return delete peer, nullptr;
    peer->in = pipe;
    peer->out = pipe;
    peer->pid = spawn(self, {"--raw-peer=socket:" + std::to_string(size) + ":" + name}, nullptr, nullptr);
    // The child may open the pipe before ConnectNamedPipe is called. The call then fails with
    // ERROR_PIPE_CONNECTED, which is a working connection and not an error.
    if (peer->pid <= 0 || (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)) {
      stopPeer(peer);
      return nullptr;
    }
    return peer;
  }
  // CreatePipe applies this to both ends of a pipe, so the parent's ends have to be made
  // non-inheritable again before the spawn.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE downRead = nullptr;
  HANDLE downWrite = nullptr;
  HANDLE upRead = nullptr;
  HANDLE upWrite = nullptr;
  if (!CreatePipe(&downRead, &downWrite, &inherit, 65536)) return delete peer, nullptr;
  if (!CreatePipe(&upRead, &upWrite, &inherit, 65536)) {
    CloseHandle(downRead);
    CloseHandle(downWrite);
    return delete peer, nullptr;
  }
  // This side's ends stay here.
  SetHandleInformation(downWrite, HANDLE_FLAG_INHERIT, 0);
  // If the child inherited the parent's write end, its standard input would stay open after the
  // parent closed its own copy, and the child would not see the end.
  SetHandleInformation(upRead, HANDLE_FLAG_INHERIT, 0);
  peer->pid = spawn(self, {"--raw-peer=pipe:" + std::to_string(size)}, downRead, upWrite);
  // The child has its own copies by now. Keeping upWrite open here would stop reads from upRead
  // from ending when the child exits.
  CloseHandle(downRead);
  CloseHandle(upWrite);
  peer->out = downWrite;
  peer->in = upRead;
  if (peer->pid <= 0) {
    stopPeer(peer);
    return nullptr;
  }
  return peer;
}

bool sendAll(Peer* peer, const void* data, std::size_t length) { return writeAllHandle(peer->out, data, length); }
bool recvExactly(Peer* peer, void* data, std::size_t length) { return readExactlyHandle(peer->in, data, length); }
int32_t peerPid(const Peer* peer) { return peer->pid; }

// The handles close before the wait because the child's loop ends when its input does. A shared
// handle is closed once, and a child still running after 5 seconds is killed.
void stopPeer(Peer* peer) {
  if (peer == nullptr) return;
  if (peer->out != INVALID_HANDLE_VALUE) CloseHandle(peer->out);
  if (peer->in != INVALID_HANDLE_VALUE && peer->in != peer->out) CloseHandle(peer->in);
  if (peer->pid > 0) {
    int32_t status = 0;
    if (!waitChild(peer->pid, 5000, &status)) killChild(peer->pid);
  }
  delete peer;
}

// Gives true once a role is recognised, even if serving it failed; status tells the outcome. The
// pipe role uses the standard handles that spawn passed on.
bool runRole(int argc, char** argv, int* status) {
  if (argc != 2) return false;
  const std::string role = argv[1];
  if (role.rfind("--raw-peer=pipe:", 0) == 0) {
    *status = serveHandles(GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), parseSize(role.substr(16)));
    return true;
  }
  if (role.rfind("--raw-peer=socket:", 0) != 0) return false;
  const std::string rest = role.substr(18);
  // The first colon separates size and name: in "200:\\.\pipe\x" it is at index 3.
  const std::size_t colon = rest.find(':');
  const std::string name = rest.substr(colon + 1);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  // Up to 500 tries with 10 ms between them give the open about 5 seconds.
  for (int i = 0; i < 500 && pipe == INVALID_HANDLE_VALUE; ++i) {
    pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) Sleep(10);
  }
  *status = pipe == INVALID_HANDLE_VALUE ? 1 : serveHandles(pipe, pipe, parseSize(rest.substr(0, colon)));
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  return true;
}

// No epoll on Windows: the many-clients benchmark is not built here.
Peer* startEchoServer(const char*, uint32_t, std::string*) { return nullptr; }
Peer* connectTo(const std::string&) { return nullptr; }

// With null handles nothing is inherited through this call.
int32_t spawnSelf(const char* self, const std::vector<std::string>& args) { return spawn(self, args, nullptr, nullptr); }

bool waitChild(int32_t pid, int32_t timeoutMs, int32_t* status) {
  HANDLE process = nullptr;
  {
    // The lock covers just the lookup, so other threads can start or wait for children while this
    // one blocks.
    std::lock_guard<std::mutex> hold(gChildrenMutex);
    const auto found = gChildren.find(pid);
    if (found == gChildren.end()) return false;
    process = found->second;
  }
  // On a timeout the map entry stays, so killChild can still find the process afterwards.
  if (WaitForSingleObject(process, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  *status = static_cast<int32_t>(code);
  // Removing the entry and closing the handle go together. A later wait for the same pid finds
  // nothing and returns false.
  std::lock_guard<std::mutex> hold(gChildrenMutex);
  gChildren.erase(pid);
  CloseHandle(process);
  return true;
}

void killChild(int32_t pid) {
  HANDLE process = nullptr;
  {
    // This scope ends before waitChild is called, because waitChild takes the same mutex and would
    // deadlock otherwise.
    std::lock_guard<std::mutex> hold(gChildrenMutex);
    const auto found = gChildren.find(pid);
    if (found == gChildren.end()) return;
    process = found->second;
  }
  // The terminated process gets exit code 1. The wait that follows removes the map entry and
  // closes the handle.
  TerminateProcess(process, 1);
  int32_t status = 0;
  (void)waitChild(pid, 5000, &status);
}

// Windows has no polite stop request for another process here.
void stopChild(int32_t pid, int32_t) { killChild(pid); }

int32_t selfPid() { return static_cast<int32_t>(GetCurrentProcessId()); }

namespace {
// 0 means that no mask has been saved yet.
DWORD_PTR gAllowed = 0;
int32_t gPinned = -1;
}  // namespace

// Children inherit the process's affinity mask.
bool pinToCpu(int32_t cpu) {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
  // Saved on the first call, before the mask is narrowed; a later call would see the single pinned
  // CPU.
  if (gAllowed == 0) gAllowed = process;
  if (cpu < 0) {
    // Scans from the highest bit down, 63 on a 64-bit build. A mask of binary 1111 gives CPU 3.
    for (int32_t c = static_cast<int32_t>(sizeof(DWORD_PTR) * 8) - 1; c >= 0; --c) {
      if ((gAllowed >> c) & 1U) {
        cpu = c;
        break;
      }
    }
  }
  // cpu is still negative if the mask had no bit set. The 1 is widened to DWORD_PTR before the
  // shift, since a plain int could not reach the CPUs from 32 up.
  if (cpu < 0 || !SetProcessAffinityMask(GetCurrentProcess(), DWORD_PTR{1} << cpu)) return false;
  gPinned = cpu;
  return true;
}

bool unpin() {
  gPinned = -1;
  // Without a saved mask nothing was narrowed, so there is nothing to restore and the result is
  // true.
  return gAllowed == 0 || SetProcessAffinityMask(GetCurrentProcess(), gAllowed) != 0;
}

int32_t pinnedCpu() { return gPinned; }

// These counters are not read on this platform; -1 lets a caller tell a missing value from a real
// 0.
int64_t wakeups(int32_t) { return -1; }
int64_t rssKb(int32_t) { return -1; }
int64_t peakRssKb(int32_t) { return -1; }
bool resetPeakRss() { return false; }

}  // namespace bench::raw
