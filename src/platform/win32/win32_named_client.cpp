// The client side of named pipes on Win32: waiting for a server, opening
// its pipe for writing, and the one-way write handle that knows its server
// (the pid the system reports for the pipe) and whether it can still be
// heard. The server's user is checked before anything is sent, and the
// client lets the server identify it but not act as it (SQOS
// identification level).
//
// The handle is switched to PIPE_NOWAIT, so no write ever blocks inside the
// system (a close could not end it): a write that finds the pipe full
// returns what went, and the blocking write waits in steps that a close
// ends. Win32 offers no event for "room in a pipe", so a wait for room
// looks at the room left in the reader's buffer every few milliseconds.
// Where the system reports no room at all for a client end (Wine gives 0
// even for an empty pipe), a write that finds the pipe full holds back a
// few more bytes (a probe, at most kSmallestChunk), and the wait for room
// tries to write them every millisecond: room has come when they go.
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/win32/win32_named_internal.h"

namespace hlxpipe::platform {
namespace win32 {
namespace {

// The largest piece one write hands the system: Wine's non-blocking write
// takes a piece whole or not at all, so a piece that does not fit is
// cut to a quarter, and again, down to kSmallestChunk.
constexpr DWORD kChunk = 1024 * 1024;
constexpr DWORD kSmallestChunk = 64;
constexpr DWORD kRoomStepMs = 2;
constexpr DWORD kBlindStepMs = 1;  // a wait that cannot see room tries its probe this often
constexpr uint32_t kFullWaitMs = 50;

// NtQueryInformationFile's FilePipeLocalInformation (not in winternl.h).
struct PipeLocalInformation {
  ULONG type, configuration, maximumInstances, currentInstances, inboundQuota, readDataAvailable,
      outboundQuota, writeQuotaAvailable, state, end;
};
constexpr int32_t kFilePipeLocalInformation = 24;
constexpr ULONG kPipeConnectedState = 3;
using QueryFile = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int32_t);

QueryFile queryFile() {
  static const QueryFile q = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    FARPROC p = ntdll == nullptr ? nullptr : ::GetProcAddress(ntdll, "NtQueryInformationFile");
    return reinterpret_cast<QueryFile>(reinterpret_cast<void*>(p));
  }();
  return q;
}

class PipeClient : public ClosableObject {
 public:
  PipeClient(HANDLE pipe, DWORD server) : pipe_(pipe), server_(server), roomKnown_(reportsRoom()) {}
  ~PipeClient() override { ::CloseHandle(pipe_); }

  bool write(const void* data, uint32_t length, uint32_t* written) override;
  bool writeNow(const void* data, uint32_t length, uint32_t* written) override;
  bool waitWritable(uint32_t timeoutMs) override;
  bool writePending() override {
    std::lock_guard<std::mutex> guard(probeMutex_);
    return sendProbe() == Probe::kHeld;
  }
  bool peerProcessId(uint32_t* pid) override {
    if (isClosed()) return fail(kErrorInvalidHandle);
    *pid = server_;
    return true;
  }
  // The server closing its instance (or dying, or disconnecting us) takes
  // the pipe out of the connected state.
  bool peerClosed() override {
    if (isClosed()) return true;
    PipeLocalInformation info{};
    const LONG status = query(&info);
    return status != kNoQuery && (status != 0 || info.state != kPipeConnectedState);
  }

 private:
  static constexpr LONG kNoQuery = -1;
  // The system's view of the pipe: its state and the room left in the
  // reader's buffer. kNoQuery when the call is missing.
  LONG query(PipeLocalInformation* info) {
    QueryFile q = queryFile();
    if (q == nullptr) return kNoQuery;
    IO_STATUS_BLOCK io{};
    return q(pipe_, &io, info, sizeof *info, kFilePipeLocalInformation);
  }
  // True when a write would not find the pipe full; true too when the
  // system cannot tell (the caller then simply tries).
  bool hasRoom() {
    PipeLocalInformation info{};
    return query(&info) != 0 || info.writeQuotaAvailable > 0;
  }
  // Whether the system reports the room left for this end: asked while
  // nothing has been written, when the reader's whole buffer is free.
  bool reportsRoom() {
    PipeLocalInformation info{};
    return query(&info) != 0 || info.writeQuotaAvailable > 0 || info.inboundQuota == 0;
  }

  enum class Probe { kNone, kHeld, kFailed };
  // Under probeMutex_: writes the held-back bytes if the pipe takes them;
  // kHeld while it does not, kFailed (lastError set) when the reader has gone.
  Probe sendProbe();
  bool waitBlind(uint32_t timeoutMs);

  const HANDLE pipe_;
  const DWORD server_;
  const bool roomKnown_;  // false: a wait for room cannot see it come
  std::mutex probeMutex_;  // one writer at a time while room is unknown
  unsigned char probe_[kSmallestChunk] = {};  // guarded by probeMutex_
  uint32_t probeBytes_ = 0;                   // guarded by probeMutex_
};

PipeClient::Probe PipeClient::sendProbe() {
  if (probeBytes_ == 0) return Probe::kNone;
  DWORD n = 0;
  if (!::WriteFile(pipe_, probe_, probeBytes_, &n, nullptr)) {
    failNamed(::GetLastError());
    return Probe::kFailed;
  }
  if (n == 0) return Probe::kHeld;
  std::memmove(probe_, probe_ + n, probeBytes_ - n);
  probeBytes_ -= n;
  return probeBytes_ == 0 ? Probe::kNone : Probe::kHeld;
}

bool PipeClient::writeNow(const void* data, uint32_t length, uint32_t* written) {
  *written = 0;
  if (isClosed()) return fail(kErrorInvalidHandle);
  std::unique_lock<std::mutex> guard(probeMutex_, std::defer_lock);
  if (!roomKnown_) {
    guard.lock();
    const Probe held = sendProbe();
    if (held == Probe::kFailed) return false;
    if (held == Probe::kHeld) return true;  // still full: takes nothing
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  DWORD chunk = kChunk;
  while (*written < length) {
    DWORD n = 0;
    const DWORD want = std::min<DWORD>(chunk, length - *written);
    if (!::WriteFile(pipe_, bytes + *written, want, &n, nullptr)) {
      return failNamed(::GetLastError());  // 232 / 233 read as 109: the reader has gone
    }
    if (n > 0) {
      *written += n;
      // The reader takes what is there: room comes back, and with it the
      // large pieces (small ones cost a system call each for little).
      chunk = std::min<DWORD>(kChunk, chunk * 4);
      continue;
    }
    if (chunk > kSmallestChunk) {
      chunk /= 16;
      continue;
    }
    if (!roomKnown_) {  // full: the probe's bytes are held for the wait
      probeBytes_ = std::min<uint32_t>(kSmallestChunk, length - *written);
      std::memcpy(probe_, bytes + *written, probeBytes_);
      *written += probeBytes_;
    }
    break;
  }
  return true;
}

bool PipeClient::write(const void* data, uint32_t length, uint32_t* written) {
  *written = 0;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Until no byte is held back any more: a close right after the write
  // must not lose any of them.
  for (;;) {
    uint32_t n = 0;
    if (*written < length && !writeNow(bytes + *written, length - *written, &n)) return false;
    *written += n;
    if (*written == length && !writePending()) return true;
    if (!waitWritable(kFullWaitMs) && lastError() != kWaitTimeout) return false;
  }
}

bool PipeClient::waitBlind(uint32_t timeoutMs) {
  const uint64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(probeMutex_);
      // Nothing held: the last write found room. A failure: a write now fails.
      if (peerClosed() || sendProbe() != Probe::kHeld) return true;
    }
    const uint64_t now = monotonicMs();
    if (now >= deadline) return fail(kWaitTimeout);
    const DWORD step = static_cast<DWORD>(std::min<uint64_t>(deadline - now, kBlindStepMs));
    if (!pause(step)) return false;
  }
}

bool PipeClient::waitWritable(uint32_t timeoutMs) {
  if (isClosed()) return fail(kErrorInvalidHandle);
  // No event tells of room: look at the reader's buffer every few
  // milliseconds, in steps that a close ends.
  if (!roomKnown_) return waitBlind(timeoutMs);
  const uint64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    if (peerClosed() || hasRoom()) return true;  // a write now goes, or fails at once
    const uint64_t now = monotonicMs();
    if (now >= deadline) return fail(kWaitTimeout);
    const DWORD step = static_cast<DWORD>(std::min<uint64_t>(deadline - now, kRoomStepMs));
    if (!pause(step)) return false;
  }
}

DWORD openError(DWORD err) {
  return err == ERROR_PIPE_BUSY ? static_cast<DWORD>(kErrorPipeBusy) : err;
}

}  // namespace

Handle connectToPipe(const std::wstring& wide, const std::string& name, bool checkServer) {
  // FILE_WRITE_ATTRIBUTES lets the handle switch to PIPE_NOWAIT;
  // FILE_READ_ATTRIBUTES lets it ask whether the server is still there.
  HANDLE pipe = ::CreateFileW(wide.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES |
                                                FILE_WRITE_ATTRIBUTES,
                              0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT |
                                  SECURITY_IDENTIFICATION,
                              nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    failNamed(openError(::GetLastError()));  // 2: no server; 231: busy
    return invalidHandle();
  }
  ULONG server = 0;
  const bool known = ::GetNamedPipeServerProcessId(pipe, &server) != 0;
  if (checkServer && (!known || !processIsOurs(server, name, "the server"))) {
    ::CloseHandle(pipe);
    fail(kErrorAccessDenied);
    return invalidHandle();
  }
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  if (!::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
    diagnostic("hlxpipe: pipe " + name + " cannot be written without blocking");
  }
  Handle h = registerObject(new PipeClient(pipe, server));
  if (h == nullptr) return invalidHandle();
  setLastError(kErrorSuccess);
  return h;
}

}  // namespace win32

bool waitNamedPipe(const char* name, uint32_t timeoutMs) {
  std::wstring wide;
  if (!win32::pipeWideName(name, &wide)) return false;
  // 0 would ask for the pipe's default time-out.
  const DWORD ms = timeoutMs == 0 ? 1 : timeoutMs;
  if (!::WaitNamedPipeW(wide.c_str(), ms)) return win32::failNamed(::GetLastError());
  setLastError(kErrorSuccess);
  return true;
}

Handle openNamedPipeForWrite(const char* name) {
  std::wstring wide;
  if (!win32::pipeWideName(name, &wide)) return invalidHandle();
  return win32::connectToPipe(wide, name, true);
}

}  // namespace hlxpipe::platform
