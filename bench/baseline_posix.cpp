// Raw POSIX baselines: a peer process reached over a Unix socket or over
// its standard streams, which echoes fixed-size messages or swallows lines;
// and the process helpers of the benchmarks (spawn, wait, pin, counters from
// /proc). Plain system calls only, so the figures are the floor the library
// is measured against.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "baseline.h"
#include "baseline_posix.h"

// Runs both ends of the raw baselines from one program: the starting side launches the executable
// again with a role argument, and runRole in the new process parses that argument and serves until
// its input ends. A Peer goes from startPeer, startEchoServer or connectTo through sendAll and
// recvExactly to stopPeer, which frees it. Closing the connection is the stop signal for a started
// peer, so teardown closes first and waits afterwards. The process helpers and /proc readers stand
// apart from this, sharing just the saved CPU mask among the pinning functions.
extern char** environ;

namespace bench::raw {

namespace {

std::atomic<int32_t> gCounter{0};

// The process id separates concurrent runs and the counter separates calls within one run: the
// third call in process 4321 gives /tmp/hlxbench-4321-2.sock.
std::string freshSocketPath() {
  return "/tmp/hlxbench-" + std::to_string(getpid()) + "-" + std::to_string(gCounter.fetch_add(1)) + ".sock";
}

int listenOn(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // bind fails when the name already exists, so a socket file left under this path is removed
  // first.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connects, retrying while the peer has not made its socket yet.
int connectWhenThere(const std::string& path, int32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Each attempt gets a new socket, and a failed one is closed before the sleep, so retries do
    // not pile up descriptors.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    // The deadline is looked at after an attempt, so at least one connect is tried even with a
    // timeout of 0.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The peer's loop: fixed-size echo (size > 0) or the line sink (size 0).
int serveFd(int in, int out, uint32_t size) {
  // An echo needs room for exactly one message; the sink has no message size and reads in chunks
  // of up to 65536 bytes.
  std::string buffer(size > 0 ? size : 65536, '\0');
  if (size > 0) {
    while (readExactlyFd(in, buffer.data(), size)) {
      if (!writeAllFd(out, buffer.data(), size)) return 1;
    }
    return 0;
  }
  std::string tail;
  for (;;) {
    const ssize_t got = read(in, buffer.data(), buffer.size());
    if (got <= 0) return 0;
    tail.append(buffer.data(), static_cast<std::size_t>(got));
    // Keeping the last five bytes is enough to spot the end mark even when it is split between
    // reads: "xxdo" followed by "ne\n" gives "xxdone\n", cut to "done\n". The mark has to be the
    // last thing read, so a sender must wait for "ok\n" before it writes more.
    if (tail.size() > 5) tail.erase(0, tail.size() - 5);
    if (tail == "done\n") {
      if (!writeAllFd(out, "ok\n", 3)) return 1;
      tail.clear();
    }
  }
}

// Parsing stops at the first character that is not a digit. Text without a leading number gives 0,
// which selects the line sink in serveFd.
uint32_t parseSize(const std::string& text) { return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10)); }

}  // namespace

// Handles short reads by advancing the pointer and shrinking the length, and repeats a read that a
// signal interrupted. End of file before the last byte gives false; a length of 0 gives true
// without reading.
bool readExactlyFd(int fd, void* data, std::size_t length) {
  auto* at = static_cast<char*>(data);
  while (length > 0) {
    const ssize_t got = read(fd, at, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

// The counterpart of readExactlyFd: a pipe or socket may take just part of the data, so the rest
// is offered again until nothing is left.
bool writeAllFd(int fd, const void* data, std::size_t length) {
  const auto* at = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t put = write(fd, at, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    length -= static_cast<std::size_t>(put);
  }
  return true;
}

// For a socket, in and out hold the same descriptor. A pid of 0 means this side has no child to
// wait for, and an empty path means there is no socket file to remove.
struct Peer {
  int out = -1;   // to the peer
  int in = -1;    // from the peer
  int32_t pid = 0;
  std::string path;
};

Peer* startPeer(const char* self, Link link, uint32_t size) {
  auto* peer = new Peer;
  if (link == Link::Socket) {
    peer->path = freshSocketPath();
    // The role carries size and path, for example --raw-peer=socket:200:/tmp/hlxbench-4321-0.sock,
    // which runRole takes apart again.
    peer->pid = spawnSelf(self, {"--raw-peer=socket:" + std::to_string(size) + ":" + peer->path});
    const int fd = peer->pid > 0 ? connectWhenThere(peer->path, 5000) : -1;
    peer->in = fd;
    peer->out = fd;
  } else {
    int down[2];
    int up[2];
    // Close-on-exec keeps the parent's ends out of the child. If the child held a copy of down[1],
    // its own standard input would not reach end of file when the parent closes the pipe.
    if (pipe2(down, O_CLOEXEC) != 0) return delete peer, nullptr;
    if (pipe2(up, O_CLOEXEC) != 0) return close(down[0]), close(down[1]), delete peer, nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made on descriptors 0 and 1 do not carry the close-on-exec flag, so they survive
    // the exec while the originals close.
    posix_spawn_file_actions_adddup2(&actions, down[0], 0);
    posix_spawn_file_actions_adddup2(&actions, up[1], 1);
    const std::string role = "--raw-peer=pipe:" + std::to_string(size);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>(role.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) == 0) peer->pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends whether or not the spawn worked. An open up[1] here would
    // keep reads from up[0] from ending once the child is gone.
    close(down[0]);
    close(up[1]);
    peer->out = down[1];
    peer->in = up[0];
  }
  if (peer->pid <= 0 || peer->in < 0) {
    stopPeer(peer);
    return nullptr;
  }
  return peer;
}

// The returned Peer has pid 0 and no path, so stopPeer just closes the connection and leaves the
// server and its socket file alone.
Peer* connectTo(const std::string& address) {
  const int fd = connectWhenThere(address, 5000);
  if (fd < 0) return nullptr;
  auto* peer = new Peer;
  peer->in = fd;
  peer->out = fd;
  return peer;
}

bool sendAll(Peer* peer, const void* data, std::size_t length) { return writeAllFd(peer->out, data, length); }
bool recvExactly(Peer* peer, void* data, std::size_t length) { return readExactlyFd(peer->in, data, length); }
int32_t peerPid(const Peer* peer) { return peer->pid; }

// Closing comes before waiting because the child leaves its loop at end of file; in the other
// order the wait would run its full 5 seconds. The comparison of in and out prevents a second
// close of a shared descriptor.
void stopPeer(Peer* peer) {
  if (peer == nullptr) return;
  if (peer->out >= 0) close(peer->out);
  if (peer->in >= 0 && peer->in != peer->out) close(peer->in);
  if (peer->pid > 0) {
    int32_t status = 0;
    if (!waitChild(peer->pid, 5000, &status)) killChild(peer->pid);
  }
  if (!peer->path.empty()) unlink(peer->path.c_str());
  delete peer;
}

// True means that a role was recognised, not that it went well; the outcome is in status. The
// numbers given to substr are the prefix lengths, 16, 18 and 12.
bool runRole(int argc, char** argv, int* status) {
  if (argc != 2) return false;
  const std::string role = argv[1];
  if (role.rfind("--raw-peer=pipe:", 0) == 0) {
    *status = serveFd(0, 1, parseSize(role.substr(16)));
    return true;
  }
  if (role.rfind("--raw-peer=socket:", 0) == 0) {
    const std::string rest = role.substr(18);
    // The first colon ends the size: "200:/tmp/a.sock" splits at index 3 into 200 and the path.
    const std::size_t colon = rest.find(':');
    const std::string path = rest.substr(colon + 1);
    const int listener = listenOn(path);
    const int fd = listener >= 0 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    // One connection is served, so the listener and the name can go once it is accepted; the
    // accepted descriptor is not affected.
    if (listener >= 0) close(listener);
    unlink(path.c_str());
    *status = fd < 0 ? 1 : serveFd(fd, fd, parseSize(rest.substr(0, colon)));
    if (fd >= 0) close(fd);
    return true;
  }
  if (role.rfind("--raw-epoll=", 0) == 0) {
    const std::string rest = role.substr(12);
    const std::size_t colon = rest.find(':');
    *status = runEpollEchoServer(rest.substr(colon + 1), parseSize(rest.substr(0, colon)));
    return true;
  }
  return false;
}

// The connection made here has to be the server's first, so clients should call connectTo with the
// address after this function has returned.
Peer* startEchoServer(const char* self, uint32_t size, std::string* address) {
  auto* peer = new Peer;
  peer->path = freshSocketPath();
  *address = peer->path;
  peer->pid = spawnSelf(self, {"--raw-epoll=" + std::to_string(size) + ":" + peer->path});
  // The server ends when its control connection (this one) closes.
  peer->in = peer->pid > 0 ? connectWhenThere(peer->path, 5000) : -1;
  peer->out = peer->in;
  if (peer->in < 0) {
    stopPeer(peer);
    return nullptr;
  }
  return peer;
}

// Makes listenOn, which is local to this file, available to the epoll server.
int listenUnix(const std::string& path) { return listenOn(path); }

// ---------------------------------------------------------------- processes

int32_t spawnSelf(const char* self, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(self));
  // The pointers refer to the strings in args, which outlive the spawn call; the list must end
  // with a null pointer.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Polls about once a millisecond without blocking. Death by a signal is reported as 128 plus its
// number, so SIGKILL gives 137. False covers both a timeout and a failed waitpid; after true the
// child is reaped and its pid must not be used again.
bool waitChild(int32_t pid, int32_t timeoutMs, int32_t* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return true;
    }
    if (done < 0) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// SIGKILL cannot be caught, so the blocking wait ends, and it reaps the child so that no zombie
// stays behind.
void killChild(int32_t pid) {
  kill(pid, SIGKILL);
  int raw = 0;
  waitpid(pid, &raw, 0);
}

void stopChild(int32_t pid, int32_t timeoutMs) {
  kill(pid, SIGTERM);
  int32_t status = 0;
  if (!waitChild(pid, timeoutMs, &status)) killChild(pid);
}

int32_t selfPid() { return getpid(); }

namespace {
// Holds meaningful data once gSaved is true.
cpu_set_t gAllowed;
bool gSaved = false;
int32_t gPinned = -1;
}  // namespace

bool pinToCpu(int32_t cpu) {
  // The mask is saved before the first narrowing and kept. Saving it on a later call would record
  // the single pinned CPU, and unpin could not restore the rest.
  if (!gSaved) {
    if (sched_getaffinity(0, sizeof gAllowed, &gAllowed) != 0) return false;
    gSaved = true;
  }
  if (cpu < 0) {
    // The index is unsigned, so it is tested before it is decremented and the loop ends after 0.
    // With CPUs 0 to 7 allowed, it picks 7.
    for (std::size_t c = CPU_SETSIZE; c-- > 0;) {
      if (CPU_ISSET(c, &gAllowed)) {
        cpu = static_cast<int32_t>(c);
        break;
      }
    }
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<std::size_t>(cpu), &one);
  // A pid of 0 means the calling thread; threads and children it creates later inherit the mask.
  if (sched_setaffinity(0, sizeof one, &one) != 0) return false;
  gPinned = cpu;
  return true;
}

bool unpin() {
  if (!gSaved) return true;
  gPinned = -1;
  return sched_setaffinity(0, sizeof gAllowed, &gAllowed) == 0;
}

int32_t pinnedCpu() { return gPinned; }

// ---------------------------------------------------------------- counters

namespace {

// The value of "Name:" in a /proc status file, or -1.
int64_t statusField(const std::string& file, const char* name) {
  std::ifstream in(file);
  std::string line;
  const std::size_t length = std::strlen(name);
  while (std::getline(in, line)) {
    // The match must begin the line, so "voluntary_ctxt_switches:" does not hit the "nonvoluntary"
    // line. strtoll skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.compare(0, length, name) == 0) return std::strtoll(line.c_str() + length, nullptr, 10);
  }
  return -1;
}

}  // namespace

int64_t wakeups(int32_t pid) {
  // A thread may end during the walk; its missing fields then add 0 instead of -1.
  return sumOverThreads(pid, [](const std::string& status) {
    const int64_t v = statusField(status, "voluntary_ctxt_switches:");
    const int64_t n = statusField(status, "nonvoluntary_ctxt_switches:");
    return (v < 0 ? 0 : v) + (n < 0 ? 0 : n);
  });
}

int64_t rssKb(int32_t pid) { return statusField("/proc/" + std::to_string(pid) + "/status", "VmRSS:"); }
int64_t peakRssKb(int32_t pid) { return statusField("/proc/" + std::to_string(pid) + "/status", "VmHWM:"); }

bool resetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out);
}

}  // namespace bench::raw
