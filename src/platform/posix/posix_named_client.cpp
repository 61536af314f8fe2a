// The client side of named pipes on POSIX: waiting for a server, connecting
// to its socket, and the one-way write handle that knows its server (the
// pid the kernel reports for the socket) and whether it can still be heard.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {
namespace posix {
namespace {

// The owner of a name makes its socket right after taking the name's lock:
// looks at it again after 50 us at first, then less often, up to every 10 ms.
constexpr uint32_t kFirstWaitStepUs = 50;
constexpr uint32_t kLongestWaitStepUs = 10000;

// A server's socket refuses clients between its bind and its listen: a
// connect then looks again, for at most 20 ms.
constexpr uint32_t kFirstListenStepUs = 20;
constexpr uint32_t kLongestListenStepUs = 1000;
constexpr uint32_t kLongestListenWaitUs = 20000;

// A connected client socket: writes only. The server's pid is read once, at
// connect time, from the kernel's record of the listening socket.
class PipeClient : public Object {
 public:
  PipeClient(int fd, uint32_t server) : fd_(fd), server_(server) {}
  ~PipeClient() override { closeDescriptor(fd_); }

  bool write(const void* data, uint32_t length, uint32_t* written) override {
    return writeAll(*this, fd_, WriteStyle::kSocket, data, length, written);
  }
  bool writeNow(const void* data, uint32_t length, uint32_t* written) override {
    return writeNowTo(fd_, WriteStyle::kSocket, true, data, length, written);
  }
  bool waitWritable(uint32_t timeoutMs) override {
    return waitWritableOn(*this, fd_, WriteStyle::kSocket, timeoutMs);
  }
  bool peerProcessId(uint32_t* pid) override {
    if (isClosed()) return fail(kErrorInvalidHandle);
    *pid = server_;
    return true;
  }
  // The server closing its end (or dying, or refusing us from the backlog)
  // hangs the socket up; our own shutdown of reading alone does not.
  bool peerClosed() override {
    if (isClosed()) return true;
    pollfd p{fd_, 0, 0};
    int r;
    while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

 private:
  const int fd_;
  const uint32_t server_;
};

int connectRetrying(int fd, const std::string& path) {
  const sockaddr_un address = socketAddress(path);
  int r;
  while ((r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address)) != 0 &&
         errno == EINTR) {
  }
  return r;
}

}  // namespace

Handle connectToSocket(const std::string& path, const std::string& name, bool checkServer) {
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    fail(kErrorInvalidName);
    return invalidHandle();
  }
  int fd = -1;
  uint32_t stepUs = kFirstListenStepUs;
  uint32_t waitedUs = 0;
  for (;;) {
    fd = moveAboveStandard(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd < 0) {
      failErrno(errno);
      return invalidHandle();
    }
    if (connectRetrying(fd, path) == 0) break;
    const int saved = errno;  // ENOENT, ECONNREFUSED: no server; EAGAIN: busy
    closeDescriptor(fd);
    struct stat st {};
    const bool somethingThere = ::lstat(path.c_str(), &st) == 0;
    const bool socketThere = somethingThere && S_ISSOCK(st.st_mode);
    // The owner binds its socket a moment before it listens: a refusal
    // while it holds the name is that moment, not a missing server.
    if (saved == ECONNREFUSED && socketThere && waitedUs < kLongestListenWaitUs &&
        recordLockHeld(path + ".lock")) {
      sleepMicroseconds(stepUs);
      waitedUs += stepUs;
      stepUs = std::min(stepUs * 2, kLongestListenStepUs);
      continue;
    }
    if (saved == ECONNREFUSED && somethingThere && !socketThere) {
      notAPipe(path, name);
    } else {
      failErrno(saved);
    }
    return invalidHandle();
  }
  uint32_t server = 0;
  uint32_t uid = 0;
  const bool ours = checkServer ? peerIsOurs(fd, name, "the server", &server)
                                : peerCredentials(fd, &uid, &server);
  if (!ours && checkServer) {
    closeDescriptor(fd);
    fail(kErrorAccessDenied);
    return invalidHandle();
  }
  ::shutdown(fd, SHUT_RD);  // the client only writes
  Handle h = registerObject(new PipeClient(fd, server));
  if (h == nullptr) return invalidHandle();
  setLastError(kErrorSuccess);
  return h;
}

}  // namespace posix

bool waitNamedPipe(const char* name, uint32_t timeoutMs) {
  using namespace posix;
  std::string path;
  if (!pipePath(name, &path)) return false;
  const uint64_t deadline = monotonicMs() + timeoutMs;
  uint32_t stepUs = kFirstWaitStepUs;
  for (;;) {
    if (!recordLockHeld(path + ".lock")) {
      // Nobody serves the name, and nobody can while a directory stands
      // where the socket goes: said at once, rather than waited out.
      if (obstacleAt(path)) return notAPipe(path, name);
      return fail(kErrorFileNotFound);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      setLastError(kErrorSuccess);
      return true;
    }
    // The owner holds the name but is still making its socket.
    const uint64_t now = monotonicMs();
    if (now >= deadline) return fail(kWaitTimeout);
    sleepMicroseconds(static_cast<uint32_t>(std::min<uint64_t>(stepUs, (deadline - now) * 1000)));
    stepUs = std::min(kLongestWaitStepUs, stepUs * 2);
  }
}

Handle openNamedPipeForWrite(const char* name) {
  std::string path;
  if (!posix::pipePath(name, &path)) return invalidHandle();
  return posix::connectToSocket(path, name);
}

}  // namespace hlxpipe::platform
