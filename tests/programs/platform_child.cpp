// A small child program for the platform tests. Its one argument is
// "<role> <payload>"; the roles exercise the platform layer from a second
// process (echo over the standard streams, argument checks, a held mutex, a
// pipe left behind by a killed owner, a peer of another user, a client
// that reports what the kernel says about its server).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "hlxpipe/foundation/HLXStdHandles.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"

namespace platform = hlxpipe::platform;

namespace {

std::string gArgv0;  // this program, to start copies of itself
const std::string& argv0() { return gArgv0; }

void say(const std::string& text) {
  const std::string line = text + "\n";
  uint32_t n = 0;
  (void)platform::writeFile(HLXStandardOutputHandle(), line.data(), static_cast<uint32_t>(line.size()),
                      &n);
}

// Copies standard input to standard output until the input ends.
int echo() {
  char buffer[4096];
  uint32_t got = 0;
  while (platform::readFile(HLXStandardInputHandle(), buffer, sizeof buffer, &got) && got > 0) {
    uint32_t n = 0;
    if (!platform::writeFile(HLXStandardOutputHandle(), buffer, got, &n)) return 2;
  }
  return platform::lastError() == platform::kErrorBrokenPipe ? 0 : 3;
}

// Reads the standard input the way a polling thread takes a pipe over: it
// watches the handle in its alertable sleeps and reads it without waiting.
// Says "ready" once a read found nothing (and came back), "got:<bytes>" per
// arrival and "end" when the input ends; "unwatched" where the handle cannot
// be watched.
int watchInput() {
  platform::Handle in = HLXStandardInputHandle();
  platform::SleepWatch watch = platform::watchInSleeps(in, nullptr, nullptr);
  if (watch == nullptr) {
    say("unwatched");
    return 0;
  }
  bool readySaid = false;
  char buffer[256];
  for (;;) {
    uint32_t got = 0;
    const bool read = platform::readFileNow(in, buffer, sizeof buffer, &got);
    if (read && got > 0) {
      std::string text(buffer, got);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      say("got:" + text);
      continue;
    }
    if (read || platform::lastError() != platform::kWaitTimeout) break;  // the end
    if (!readySaid) say("ready");
    readySaid = true;
    platform::sleepEx(5000, true);
  }
  platform::endSleepWatch(watch);
  say("end");
  return 0;
}

// Blocks until standard input ends (or the process is killed).
void waitForInputEnd() {
  char buffer[64];
  uint32_t got = 0;
  while (platform::readFile(HLXStandardInputHandle(), buffer, sizeof buffer, &got) && got > 0) {
  }
}

// The open descriptors, from /proc/self/fd.
std::string openDescriptors() {
  std::string list;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    list += entry.path().filename().string() + " ";
  }
  return list;
}

// Fields 1 (pid) and 6 (session) of /proc/self/stat.
std::string sessionLine() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::string state, ppid, pgrp, session;
  rest >> state >> ppid >> pgrp >> session;
  return all.substr(0, all.find(' ')) + " " + session;
}

constexpr uint32_t kNobody = 65534;

// Switches to the unprivileged user (keeping file access when asked), then
// writes to the pipe at address until the server drops the connection.
// Prints what happened.
int otherUser(const std::string& address, bool keepFileAccess) {
  if (!platform::testing::becomeUser(kNobody, kNobody, keepFileAccess)) {
    say("cannot-switch");
    return 4;
  }
  // The server is not checked here: this peer wants to meet the server's check.
  platform::Handle h = platform::testing::openNamedPipeAtAddress(address.c_str(), false);
  if (!platform::isUsable(h)) {
    say("open-failed " + std::to_string(platform::lastError()));
    return 0;
  }
  const uint64_t until = platform::monotonicMs() + 5000;
  while (platform::monotonicMs() < until) {
    uint32_t n = 0;
    if (!platform::writeFile(h, "intruder\n", 9, &n)) {
      say("dropped " + std::to_string(platform::lastError()));
      return 0;
    }
    platform::sleepEx(20, false);
  }
  say("accepted");
  return 1;
}

// Serves a pipe as the unprivileged user; prints its address.
int otherUserServes(const std::string& name) {
  if (!platform::testing::becomeUser(kNobody, kNobody, false)) {
    say("cannot-switch");
    return 4;
  }
  platform::Handle p = platform::createNamedPipeInbound(name.c_str());
  std::string address;
  if (!platform::isUsable(p) || !platform::testing::namedPipeAddress(name.c_str(), &address)) {
    say("failed " + std::to_string(platform::lastError()));
    return 5;
  }
  say(address);
  waitForInputEnd();
  return 0;
}

// Connects to a pipe as its client, writes a claim of another pid (which
// the server must not believe), and prints the server's pid as the kernel
// reports it; then holds the connection until standard input ends.
int clientOf(const std::string& name) {
  platform::Handle h = platform::openNamedPipeForWrite(name.c_str());
  uint32_t server = 0;
  if (!platform::isUsable(h) || !platform::pipePeerProcessId(h, &server)) {
    say("failed " + std::to_string(platform::lastError()));
    return 5;
  }
  uint32_t n = 0;
  (void)platform::writeFile(h, "CPID=1\n", 7, &n);
  say("connected " + std::to_string(server));
  waitForInputEnd();
  return 0;
}

// Connects to a pipe and reports whether the server hangs the connection
// up within 3 s, and whether a write then fails.
int untilRefused(const std::string& name) {
  platform::Handle h = platform::openNamedPipeForWrite(name.c_str());
  if (!platform::isUsable(h)) {
    say("open-failed " + std::to_string(platform::lastError()));
    return 5;
  }
  const uint64_t start = platform::monotonicMs();
  while (!platform::pipePeerClosed(h) && platform::monotonicMs() - start < 3000) {
    platform::sleepEx(5, false);
  }
  if (!platform::pipePeerClosed(h)) {
    say("not-refused");
    return 0;
  }
  uint32_t n = 0;
  const bool wrote = platform::writeFile(h, "x\n", 2, &n);
  say(std::string("refused ") + (wrote ? "write-ok" : "write-failed"));
  return 0;
}

// Takes and gives back a mutex `rounds` times while nobody else takes it;
// prints how many takes found it held (a probe elsewhere must not count).
int takeRepeatedly(const std::string& payload) {
  const size_t space = payload.find(' ');
  const std::string name = payload.substr(0, space);
  const int rounds = std::atoi(payload.substr(space + 1).c_str());
  say("started");
  int held = 0;
  for (int i = 0; i < rounds; ++i) {
    platform::Handle m = platform::createMutex(name.c_str(), true);
    if (m == nullptr || platform::lastError() != platform::kErrorSuccess) ++held;
    if (m != nullptr) (void)platform::closeHandle(m);
  }
  say("held " + std::to_string(held));
  return 0;
}

// Where descriptor number points, from /proc/self/fd ("closed" when it is
// not open).
std::string target(int number) {
  std::error_code error;
  const auto link = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(number), error);
  return error ? "closed" : link.string();
}

// Descriptors 0 and 1 as the process sees them.
std::string lowTargets() { return "0=" + target(0) + " 1=" + target(1); }

// Gives up the standard streams, then lives on for a while: the parent must
// see its output end at once.
int detachThenLinger() {
  say("before");
  if (!HLXDetachStandardStreams(false)) return 6;
  say("after");  // goes to the null device
  platform::sleepEx(2000, false);
  return 0;
}

// Closes the standard streams through their handles, then opens objects;
// reports where 0 and 1 point.
int closeStandardHandles(const std::string& report) {
  std::ofstream out(report);
  (void)platform::closeHandle(HLXStandardInputHandle());
  (void)platform::closeHandle(HLXStandardOutputHandle());
  platform::Handle r = nullptr;
  platform::Handle w = nullptr;
  (void)platform::createPipe(&r, &w);
  out << lowTargets() << std::endl;
  return 0;
}

// True when a line written to w comes out of r.
bool carries(platform::Handle w, platform::Handle r, const std::string& text) {
  uint32_t n = 0;
  if (!platform::writeFile(w, text.data(), static_cast<uint32_t>(text.size()), &n)) return false;
  std::string got;
  char buffer[64];
  for (int i = 0; i < 200 && got.size() < text.size(); ++i) {
    uint32_t m = 0;
    if (platform::readFile(r, buffer, sizeof buffer, &m)) {
      got.append(buffer, m);
    } else if (platform::lastError() != platform::kErrorPipeListening) {
      break;
    } else {
      platform::sleepEx(10, false);
    }
  }
  return got == text;
}

// The library's objects made while descriptors 0 and 1 are closed (the
// program's own report file then takes 0): each works, none takes 0 or 1,
// and closing them all leaves the program's descriptor alone.
int withoutStandardStreams(const std::string& payload) {
  const size_t space = payload.find(' ');
  const std::string report = payload.substr(0, space);
  const std::string name = payload.substr(space + 1);
  std::fclose(stdin);
  std::fclose(stdout);
  std::ofstream out(report);  // the program's own descriptor: number 0
  out << "report " << target(0) << std::endl;
  platform::Handle r = nullptr;
  platform::Handle w = nullptr;
  const bool piped = platform::createPipe(&r, &w);
  out << "pipe " << (piped && carries(w, r, "p\n")) << std::endl;
  platform::Handle server = platform::createNamedPipeInbound(name.c_str());
  platform::Handle client = platform::openNamedPipeForWrite(name.c_str());
  out << "named " << carries(client, server, "n\n") << std::endl;
  const std::string path = report + ".data";
  platform::Handle file = platform::openFile(path.c_str(), false, true, false);
  platform::Handle reread = platform::openFile(path.c_str(), true, false, false);
  out << "file " << carries(file, reread, "f\n") << std::endl;
  platform::Handle in = nullptr;
  platform::Handle back = nullptr;
  uint32_t pid = 0;
  const bool spawned = platform::spawnProcess(argv0().c_str(), "echo", true, &in, &back, &pid);
  out << "child " << (spawned && carries(in, back, "c\n")) << std::endl;
  platform::Handle mutex = platform::createMutex("Global\\nostd_mutex", true);
  out << "low " << target(1) << std::endl;  // still closed: nothing of the library took it
  for (platform::Handle h : {r, w, client, server, file, reread, in, back, mutex}) (void)platform::closeHandle(h);
  (void)platform::waitForProcess(pid, 5000, nullptr);
  out << "after " << target(0) << std::endl;
  return 0;
}

void printDiagnostic(const char* text) { say(std::string("diagnostic ") + text); }

// As another user, tries a pipe and a mutex and prints the outcome and the
// diagnostics: the test has prepared that user's directory.
int baseCheck(const std::string& payload) {
  const size_t space = payload.find(' ');
  const auto uid = static_cast<uint32_t>(std::stoul(payload.substr(0, space)));
  if (!platform::testing::becomeUser(uid, uid, false)) {
    say("cannot-switch");
    return 4;
  }
  platform::setDiagnosticHook(&printDiagnostic);
  const std::string name = payload.substr(space + 1);
  for (int round = 0; round < 2; ++round) {
    platform::Handle p = platform::createNamedPipeInbound(name.c_str());
    const uint32_t pipeResult = platform::isUsable(p) ? 0u : platform::lastError();
    platform::Handle m = platform::createMutex("Global\\base_check", true);
    say("pipe " + std::to_string(pipeResult));
    say("mutex " + std::to_string(m != nullptr ? 0u : platform::lastError()));
    if (pipeResult != 0) break;
    (void)platform::closeHandle(p);
    (void)platform::closeHandle(m);
    // The directory was fine: open it up to others, which must be refused.
    std::filesystem::permissions(platform::testing::namedObjectDirectory(),
                                 std::filesystem::perms::group_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  gArgv0 = argv[0];
  const std::string all = argv[1];
  const size_t space = all.find(' ');
  const std::string role = all.substr(0, space);
  const std::string payload = space == std::string::npos ? "" : all.substr(space + 1);

  if (role == "echo") return echo();
  if (role == "watch-input") return watchInput();
  if (role == "args") {
    say(std::to_string(argc - 1));
    say(payload);
    return 0;
  }
  if (role == "exit") return std::atoi(payload.c_str());
  if (role == "fds") {
    say(openDescriptors());
    return 0;
  }
  if (role == "session") {
    std::ofstream(payload) << sessionLine() << "\n";
    return 0;
  }
  if (role == "std-handles") {  // whether this process has standard streams at all
    std::ofstream(payload) << "in " << platform::isUsable(platform::standardInput()) << " out "
                           << platform::isUsable(platform::standardOutput()) << "\n";
    return 0;
  }
  if (role == "hold-mutex") {
    platform::Handle m = platform::createMutex(payload.c_str(), true);
    say("held " + std::to_string(m == nullptr ? 9999u : platform::lastError()));
    waitForInputEnd();
    return 0;
  }
  if (role == "serve-pipe") {
    platform::Handle p = platform::createNamedPipeInbound(payload.c_str());
    say(platform::isUsable(p) ? "ready" : "failed " + std::to_string(platform::lastError()));
    waitForInputEnd();
    return 0;
  }
  if (role == "take-repeatedly") return takeRepeatedly(payload);
  if (role == "detach-linger") return detachThenLinger();
  if (role == "close-std-handles") return closeStandardHandles(payload);
  if (role == "no-std") return withoutStandardStreams(payload);
  if (role == "client-of") return clientOf(payload);
  if (role == "until-refused") return untilRefused(payload);
  if (role == "base-check") return baseCheck(payload);
  if (role == "other-user") return otherUser(payload, false);
  if (role == "other-user-reach") return otherUser(payload, true);
  if (role == "other-user-serve") return otherUserServes(payload);
  return 65;
}
