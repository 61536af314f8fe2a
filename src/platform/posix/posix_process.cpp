// Child processes of the POSIX backend: posix_spawn without a shell, pipes
// for redirected streams, and a reaper per child so that none stays a
// zombie. The reaper waits for its own pid only (never for any child, so a
// program's own children are left to it) and SIGCHLD is never touched.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>

#include "platform/posix/posix_internal.h"

extern char** environ;

namespace hlxpipe::platform {
namespace posix {
namespace {

constexpr size_t kFinishedKept = 256;     // exit codes remembered for waitForProcess
constexpr size_t kReaperStack = 256 * 1024;

struct ChildRecord {
  bool exited = false;
  int32_t exitCode = 0;
};

struct Children {
  std::mutex mutex;
  std::condition_variable changed;                 // waited on under mutex
  std::unordered_map<pid_t, ChildRecord> records;  // guarded by mutex
  std::deque<pid_t> finished;                      // guarded by mutex; oldest first
  std::deque<pid_t> unwatched;                     // guarded by mutex; no reaper could start
};

Children& children() {
  static Children* c = new Children;  // never destroyed: reapers may outlive main
  return *c;
}

// terminateProcess sends SIGKILL; the contract names what that reports.
static_assert(128 + SIGKILL == kTerminatedExitCode);

int32_t exitCodeOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;  // ended by a signal, as a shell reports it
}

// Under the mutex: the child has ended; reap it now, so that its pid cannot
// be reused while terminateProcess might still signal it.
void markExited(Children& c, pid_t pid, int32_t code) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildRecord& r = c.records[pid];
  r.exited = true;
  r.exitCode = code;
  c.finished.push_back(pid);
  while (c.finished.size() > kFinishedKept) {
    c.records.erase(c.finished.front());
    c.finished.pop_front();
  }
}

void* reaperBody(void* raw) {
  const auto pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(raw));
  siginfo_t info{};
  int32_t code = -1;
  int r;
  // WNOWAIT leaves the child waitable: it is reaped under the mutex below.
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  if (r == 0) code = exitCodeOf(info);
  Children& c = children();
  {
    std::lock_guard<std::mutex> guard(c.mutex);
    markExited(c, pid, code);
  }
  c.changed.notify_all();
  return nullptr;
}

bool startReaper(pid_t pid) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kReaperStack);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, &reaperBody,
                                 reinterpret_cast<void*>(static_cast<intptr_t>(pid)));
  pthread_attr_destroy(&attr);
  return err == 0;
}

// Reaps the children whose reaper thread could not be started, when they
// have ended. Called under the mutex by every spawn and wait.
void sweepUnwatched(Children& c) {
  for (auto it = c.unwatched.begin(); it != c.unwatched.end();) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(*it), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == 0) {
      ++it;  // still running
      continue;
    }
    markExited(c, *it, r == 0 ? exitCodeOf(info) : -1);
    it = c.unwatched.erase(it);
  }
}

void watchChild(pid_t pid) {
  if (startReaper(pid)) return;
  Children& c = children();
  std::lock_guard<std::mutex> guard(c.mutex);
  c.unwatched.push_back(pid);
}

void recordChild(pid_t pid) {
  Children& c = children();
  std::lock_guard<std::mutex> guard(c.mutex);
  sweepUnwatched(c);
  c.records[pid] = ChildRecord{};  // a reused pid replaces its old record
  for (auto it = c.finished.begin(); it != c.finished.end(); ++it) {
    if (*it == pid) {
      c.finished.erase(it);
      break;
    }
  }
}

// Pipe ends for a redirected stream: [0] read, [1] write, above descriptor 2.
bool makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = moveAboveStandard(fds[0]);
  fds[1] = moveAboveStandard(fds[1]);
  return fds[0] >= 0 && fds[1] >= 0;
}

void closePair(int fds[2]) {
  closeDescriptor(fds[0]);
  closeDescriptor(fds[1]);
  fds[0] = fds[1] = -1;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup(int childIn, int childOut, bool newSession) {
    posix_spawn_file_actions_init(&actions);
    if (childIn >= 0) posix_spawn_file_actions_adddup2(&actions, childIn, 0);
    if (childOut >= 0) posix_spawn_file_actions_adddup2(&actions, childOut, 1);
    // A standard stream the parent has not got starts on the null device,
    // so the child's own first pipes and sockets never land on 0, 1 or 2.
    if (childIn < 0 && ::fcntl(0, F_GETFD) < 0) {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    for (int number = childOut < 0 ? 1 : 2; number <= 2; ++number) {
      if (::fcntl(number, F_GETFD) < 0) {
        posix_spawn_file_actions_addopen(&actions, number, "/dev/null", O_WRONLY, 0);
      }
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The child inherits nothing but its standard streams, whatever the
    // program left open without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGMASK;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
#ifdef POSIX_SPAWN_SETSID
    if (newSession) flags |= POSIX_SPAWN_SETSID;
#else
    if (newSession) flags |= POSIX_SPAWN_SETPGROUP;
#endif
    posix_spawnattr_setflags(&attributes, flags);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// The parent's end of a redirected stream, as a non-blocking handle.
Handle parentEnd(int fd, bool read) {
  setNonBlocking(fd);
  return registerDescriptor(fd, read, !read);
}

}  // namespace
}  // namespace posix

bool spawnProcessStreams(const char* program, const char* argument, bool redirectStdin,
                         bool redirectStdout, Handle* childStdin, Handle* childStdout,
                         uint32_t* pid) {
  using namespace posix;
  if (program == nullptr || *program == '\0') return fail(kErrorFileNotFound);
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if ((redirectStdin && !makePipe(in)) || (redirectStdout && !makePipe(out))) {
    const int saved = errno;
    closePair(in);
    closePair(out);
    return failErrno(saved);
  }
  pid_t child = -1;
  int err;
  {
    SpawnSetup setup(in[0], out[1], !redirectStdin && !redirectStdout);
    char* argv[3] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
    err = ::posix_spawn(&child, program, &setup.actions, &setup.attributes, argv, environ);
  }
  closeDescriptor(in[0]);
  closeDescriptor(out[1]);
  if (err != 0) {
    closeDescriptor(in[1]);
    closeDescriptor(out[0]);
    return failErrno(err);
  }
  recordChild(child);
  watchChild(child);
  if (redirectStdin && childStdin != nullptr) *childStdin = parentEnd(in[1], false);
  else closeDescriptor(in[1]);
  if (redirectStdout && childStdout != nullptr) *childStdout = parentEnd(out[0], true);
  else closeDescriptor(out[0]);
  if (pid != nullptr) *pid = static_cast<uint32_t>(child);
  setLastError(kErrorSuccess);
  return true;
}

bool terminateProcess(uint32_t pid) {
  using namespace posix;
  const auto p = static_cast<pid_t>(pid);
  if (p <= 0) return fail(kErrorInvalidHandle);
  Children& c = children();
  std::lock_guard<std::mutex> guard(c.mutex);
  auto it = c.records.find(p);
  if (it != c.records.end() && it->second.exited) return fail(kErrorInvalidHandle);
  if (::kill(p, SIGKILL) != 0) return failErrno(errno);
  setLastError(kErrorSuccess);
  return true;
}

uint32_t waitForProcess(uint32_t pid, uint32_t timeoutMs, int32_t* exitCode) {
  using namespace posix;
  using Clock = std::chrono::steady_clock;
  Children& c = children();
  const auto p = static_cast<pid_t>(pid);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(c.mutex);
  for (;;) {
    sweepUnwatched(c);
    auto it = c.records.find(p);
    if (it == c.records.end()) return kErrorInvalidHandle;
    if (it->second.exited) {
      if (exitCode != nullptr) *exitCode = it->second.exitCode;
      return kErrorSuccess;
    }
    const auto now = Clock::now();
    if (now >= deadline) return kWaitTimeout;
    // Children without a reaper are looked at again every 50 ms.
    auto until = deadline;
    if (!c.unwatched.empty()) until = std::min(deadline, now + std::chrono::milliseconds(50));
    c.changed.wait_until(lock, until);
  }
}

void allowAnyForegroundWindow() {}

}  // namespace hlxpipe::platform
