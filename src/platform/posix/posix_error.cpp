// Error vocabulary of the POSIX backend: the thread's last error, the one
// table that maps errno values onto it, and the diagnostic hook.
#include <cerrno>

#include <atomic>
#include <iterator>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {

namespace {

thread_local uint32_t tLastError = kErrorSuccess;
std::atomic<DiagnosticHook> gDiagnosticHook{nullptr};

struct ErrnoMapping {
  int err;
  uint32_t code;
};

// Every errno value whose meaning the vocabulary has; the rest is generic.
constexpr ErrnoMapping kErrnoTable[] = {
    {EPIPE, kErrorBrokenPipe},
    {ECONNRESET, kErrorBrokenPipe},
    {ENOTCONN, kErrorBrokenPipe},
    {ESHUTDOWN, kErrorBrokenPipe},
    {ECONNABORTED, kErrorBrokenPipe},
    {EBADF, kErrorInvalidHandle},
    {EEXIST, kErrorAlreadyExists},
    {EADDRINUSE, kErrorAlreadyExists},
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorFileNotFound},
    {ECONNREFUSED, kErrorFileNotFound},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EROFS, kErrorAccessDenied},
    {EISDIR, kErrorAccessDenied},
    {ETXTBSY, kErrorAccessDenied},
    {ENAMETOOLONG, kErrorInvalidName},
    {EAGAIN, kErrorPipeBusy},
    {ETIMEDOUT, kWaitTimeout},
};

}  // namespace

uint32_t lastError() { return tLastError; }
void setLastError(uint32_t code) { tLastError = code; }
void setDiagnosticHook(DiagnosticHook hook) { gDiagnosticHook.store(hook); }

namespace posix {

uint32_t mapErrno(int err) {
  for (const ErrnoMapping& m : kErrnoTable) {
    if (m.err == err) return m.code;
  }
  return kErrorGeneric;
}

bool fail(uint32_t code) {
  tLastError = code;
  return false;
}

bool failErrno(int err) { return fail(mapErrno(err)); }

void diagnostic(const std::string& text) {
  DiagnosticHook hook = gDiagnosticHook.load();
  if (hook != nullptr) hook(text.c_str());
}

}  // namespace posix
}  // namespace hlxpipe::platform
