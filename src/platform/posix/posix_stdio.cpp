// The OS side of the standard streams on POSIX (the stream objects and the
// calls of platform.h are in common/standard_streams.cpp).
//
// Descriptors 0, 1 and 2 are never given back to the system by the library:
// a process whose standard input or output is closed hands those numbers to
// the next socket or pipe it opens, and anything that then takes "0" for
// the standard input (a spawned child inheriting it, a handle wrapping it, a
// close of the stream) works on another object's descriptor. So the handle
// of a standard stream reads and writes a private copy of the descriptor
// (above 2), and closing it or detaching the streams points the number at
// the null device instead of closing it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/common/standard_streams.h"
#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform::common {
namespace {

constexpr const char* kNullDevice = "/dev/null";

// Whether each standard stream was open when the library was loaded, before
// any thread of it could hold a low descriptor for a moment: only then is
// what sits on the number the program's standard stream.
const bool kOpenAtStart[3] = {::fcntl(0, F_GETFD) >= 0, ::fcntl(1, F_GETFD) >= 0,
                              ::fcntl(2, F_GETFD) >= 0};

int openNull(int number) {
  return ::open(kNullDevice, (number == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
}

}  // namespace

Handle copyStandardStream(int number) {
  if (!kOpenAtStart[number] || ::fcntl(number, F_GETFD) < 0) return nullptr;
  const int copy = ::fcntl(number, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return nullptr;
  return posix::registerDescriptor(copy, number == 0, number != 0);
}

Handle openNullStream(int number) {
  const int null = posix::moveAboveStandard(openNull(number));
  return null < 0 ? nullptr : posix::registerDescriptor(null, number == 0, number != 0);
}

bool pointStreamAtNull(int number) {
  const int null = openNull(number);
  if (null < 0) return posix::failErrno(errno);
  int r;
  while ((r = ::dup2(null, number)) < 0 && errno == EINTR) {
  }
  const int saved = errno;
  if (null != number) ::close(null);
  return r < 0 ? posix::failErrno(saved) : true;
}

}  // namespace hlxpipe::platform::common
