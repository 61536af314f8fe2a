// Error vocabulary of the POSIX backend: the one table that maps errno
// values onto it.
#include <cerrno>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {

namespace {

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

namespace posix {

uint32_t mapErrno(int err) {
  for (const ErrnoMapping& m : kErrnoTable) {
    if (m.err == err) return m.code;
  }
  return kErrorGeneric;
}

bool failErrno(int err) { return fail(mapErrno(err)); }

}  // namespace posix
}  // namespace hlxpipe::platform
