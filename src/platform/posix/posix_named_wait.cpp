// The wait for a free instance of a pipe name on POSIX: while every
// instance is taken, the clients that come are refused at once (their
// connections closed), so that they can tell nobody will read them.
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "platform/posix/posix_named_record.h"

namespace hlxpipe::platform {
namespace posix {
namespace {

// What a wait for a free instance watches: a copy of the listening socket
// and the record's release signal.
class InstanceWait {
 public:
  explicit InstanceWait(PipeRecord& record)
      : record_(record), listening_(record.copyListener()), released_(record.releaseDescriptor()) {}
  InstanceWait(const InstanceWait&) = delete;
  InstanceWait& operator=(const InstanceWait&) = delete;
  ~InstanceWait() { closeDescriptor(listening_); }

  // One step of at most ms: refuses the clients that no instance can take
  // and sleeps until a client or a released instance comes.
  void step(int32_t ms) {
    // An instance without a client, or a connectNamedPipe that waits, takes
    // the next client itself: it is not ours to refuse then.
    const bool taken = record_.idleInstances.load() > 0 || record_.pendingConnects.load() > 0;
    if (listening_ >= 0 && !taken) record_.refuseWaiting(listening_);
    pollfd fds[2] = {{released_, POLLIN, 0}, {taken ? -1 : listening_, POLLIN, 0}};
    if (::poll(fds, 2, taken ? std::min(ms, kFullRecheckMs / 10) : ms) > 0 &&
        (fds[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(released_, &count, sizeof count);
    }
  }

 private:
  PipeRecord& record_;
  const int listening_;
  const int released_;
};

bool instanceFree(PipeRecord& record) {
  std::lock_guard<std::mutex> guard(gRecordsMutex);
  return record.roomForInstance();
}

}  // namespace
}  // namespace posix

bool waitForPipeInstance(const char* name, uint32_t timeoutMs) {
  using namespace posix;
  std::string path;
  if (!pipePath(name, &path)) return false;
  std::shared_ptr<PipeRecord> record;
  {
    std::lock_guard<std::mutex> guard(gRecordsMutex);
    auto it = records().find(path);
    if (it != records().end()) record = it->second;
  }
  const uint64_t deadline = monotonicMs() + timeoutMs;
  if (record != nullptr) {
    InstanceWait wait(*record);
    while (!instanceFree(*record)) {
      const uint64_t now = monotonicMs();
      if (now >= deadline) return fail(kWaitTimeout);
      wait.step(static_cast<int32_t>(std::min<uint64_t>(deadline - now, kFullRecheckMs)));
    }
  }
  setLastError(kErrorSuccess);
  return true;
}

}  // namespace hlxpipe::platform
