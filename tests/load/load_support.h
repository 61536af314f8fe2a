// Helpers for the load and fault tests, which drive the real programs as
// many users (and hostile neighbours) would: scratch directories, counts
// that are small in CI and full for the figures, starting many command lines
// at the same moment through a shell, and looking at running processes
// through /proc. Header only: the test glob builds *_test.cpp files alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "platform/platform.h"
#include "server/named_fixture.h"

namespace hlxload {

inline const std::string& sendProgram() {
  static const std::string path = std::string(HLXPIPE_TOOLS_DIR) + "/hlxpipe-send";
  return path;
}
inline const std::string& serverProgram() {
  static const std::string path = std::string(HLXPIPE_TOOLS_DIR) + "/hlxpipe-server";
  return path;
}
inline std::string childProgram(const char* name) {
  return std::string(HLXPIPE_TEST_BIN_DIR) + "/" + name;
}

// True when HLXPIPE_LOAD_FULL=1: the figures run their full counts.
inline bool fullRun() {
  const char* value = std::getenv("HLXPIPE_LOAD_FULL");
  return value != nullptr && std::string(value) == "1";
}
// ci in a normal test run, full when the figures are measured.
inline int32_t scaled(int32_t ci, int32_t full) { return fullRun() ? full : ci; }

// One line "FIGURE <text>" on standard output, which bench/faults collects.
inline void figure(const std::string& text) {
  std::printf("FIGURE %s%s\n", fullRun() ? "" : "(CI counts) ", text.c_str());
  std::fflush(stdout);
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Everything a child writes to a pipe, up to its end.
inline std::string readAll(hlxpipe::platform::Handle pipe) {
  std::string text;
  char buffer[512];
  uint32_t got = 0;
  while (hlxpipe::platform::readFile(pipe, buffer, sizeof buffer, &got) && got > 0) {
    text.append(buffer, got);
  }
  return text;
}

// A directory of its own for one test, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    static std::atomic<int32_t> counter{0};
    path_ = std::string(HLXPIPE_TEST_BIN_DIR) + "/load_scratch/" +
            std::to_string(hlxpipe::platform::currentProcessId()) + "-" +
            std::to_string(counter.fetch_add(1));
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    std::filesystem::create_directories(path_, error);
  }
  ~Scratch() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A word quoted for the shell.
inline std::string quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The outcome of one command: its exit status (137 when the bound killed
// it, -1 when it never reported), its wall-clock time and what it printed.
struct Outcome {
  int32_t status = -1;
  int64_t elapsedMs = -1;
  std::string out;
  std::string err;
  [[nodiscard]] bool killed() const { return status == 137 || status < 0; }
};

namespace detail {

// The shell script behind runTogether. Every lane waits for a shared lock
// on "gate" while the script holds it exclusively; once all lanes wait (each
// has added a byte to "ready"), the script lets go and they all start.
inline std::string togetherScript(const std::string& dir, size_t commands, int32_t lanes,
                                  int32_t boundMs) {
  std::ostringstream s;
  s << "cd " << quote(dir) << " || exit 1\n"
    << ": > ready\nexec 9>gate\nflock 9\n"
    << "lane() {\n  exec 9>&-\n  printf x >> ready\n  flock -s gate true\n"
    << "  for i in \"$@\"; do\n    s=${EPOCHREALTIME/./}\n"
    << "    timeout -s KILL " << boundMs / 1000 << "." << (boundMs % 1000) / 100
    << " bash c$i.sh <\"/dev/null\" >$i.out 2>$i.err\n"
    << "    rc=$?\n    e=${EPOCHREALTIME/./}\n"
    << "    echo \"$rc $(( (e - s) / 1000 ))\" > $i.rc\n  done\n}\n";
  for (int32_t lane = 0; lane < lanes; ++lane) {
    s << "lane";
    for (size_t i = static_cast<size_t>(lane); i < commands; i += static_cast<size_t>(lanes)) {
      s << " " << i;
    }
    s << " &\n";
  }
  s << "n=0\nwhile [ \"$(stat -c %s ready)\" -lt " << lanes << " ] && [ $n -lt 3000 ]; do\n"
    << "  sleep 0.01; n=$((n + 1))\ndone\nflock -u 9\nwait\n";
  return s.str();
}

}  // namespace detail

// Runs shell command lines, all released at the same moment by a lock that
// every one of them waits on. With lanes == 0 every command runs on its own;
// otherwise command i runs in lane i % lanes and the commands of one lane
// run one after the other. Each command is killed after boundMs. Returns
// one outcome per command, in order.
inline std::vector<Outcome> runTogether(const Scratch& scratch,
                                        const std::vector<std::string>& commands,
                                        int32_t boundMs, int32_t lanes = 0) {
  static std::atomic<int32_t> runs{0};
  const std::string dir = scratch.file("run" + std::to_string(runs.fetch_add(1)));
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  for (size_t i = 0; i < commands.size(); ++i) {
    std::ofstream(dir + "/c" + std::to_string(i) + ".sh") << commands[i] << "\n";
  }
  const int32_t laneCount = lanes == 0 ? static_cast<int32_t>(commands.size()) : lanes;
  std::ofstream(dir + "/run.sh") << detail::togetherScript(dir, commands.size(), laneCount,
                                                           boundMs);
  (void)std::system(("bash " + quote(dir + "/run.sh") + " >/dev/null 2>&1").c_str());
  std::vector<Outcome> outcomes(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string base = dir + "/" + std::to_string(i);
    std::istringstream rc(slurp(base + ".rc"));
    rc >> outcomes[i].status >> outcomes[i].elapsedMs;
    outcomes[i].out = slurp(base + ".out");
    outcomes[i].err = slurp(base + ".err");
  }
  std::filesystem::remove_all(dir, error);
  return outcomes;
}

// One command, bounded the same way.
inline Outcome runOne(const Scratch& scratch, const std::string& command, int32_t boundMs) {
  return runTogether(scratch, {command}, boundMs).front();
}

// An hlxpipe-send command line (run with exec, so the bound reaches it).
inline std::string sendCommand(const std::string& prefix, int32_t timeoutMs,
                               const std::string& request) {
  return "exec " + quote(sendProgram()) + " --prefix " + quote(prefix) + " --server " +
         quote(serverProgram()) + " --timeout " + std::to_string(timeoutMs) + " " + request;
}

// A server command line with its idle time, in the background of a script.
inline std::string serverCommand(const std::string& prefix, int32_t idleMs) {
  return quote(serverProgram()) + " --idle-ms " + std::to_string(idleMs) + " " + quote(prefix);
}

// True once the server pipe of the prefix accepts clients. Looks without
// connecting and without touching the server mutex, so it never disturbs a
// server that is starting.
inline bool serverReady(const std::string& prefix) {
  const TStr name = HLXPipeNamedConduit::pipeName(TStr(prefix.c_str()), 0);
  return hlxpipe::platform::waitNamedPipe(name.data(), 0);
}

// Waits up to boundMs for done(); done() at the end.
inline bool waitFor(const std::function<bool()>& done, int32_t boundMs) {
  const uint64_t end = hlxpipe::platform::monotonicMs() + static_cast<uint64_t>(boundMs);
  while (!done()) {
    if (hlxpipe::platform::monotonicMs() >= end) return done();
    hlxpipe::platform::sleepEx(10, false);
  }
  return true;
}

// Starts hlxpipe-server in the background (its log goes to logFile), waits
// until it serves, and returns its pid, or 0. It is not a child of this
// process: stop it with signalProcess.
inline int32_t startServer(const Scratch& scratch, const std::string& prefix, int32_t idleMs,
                           const std::string& logFile) {
  const std::string pidFile = scratch.file("server.pid");
  const std::string command = serverCommand(prefix, idleMs) + " </dev/null >/dev/null 2>>" +
                              quote(logFile) + " & echo $! > " + quote(pidFile);
  if (std::system(command.c_str()) != 0) return 0;
  std::istringstream text(slurp(pidFile));
  int32_t pid = 0;
  text >> pid;
  if (pid <= 0 || !waitFor([&] { return serverReady(prefix); }, 10000)) return 0;
  return pid;
}

// Sends a signal ("TERM", "KILL", "STOP", "CONT") to one process by its id.
inline void signalProcess(int32_t pid, const char* signal) {
  if (pid <= 0) return;
  const std::string command =
      std::string("kill -") + signal + " " + std::to_string(pid) + " 2>/dev/null";
  (void)std::system(command.c_str());
}

// True while the process exists and has not ended (a zombie has ended).
inline bool processAlive(int32_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// The resident set of a process in kB (VmRSS), or -1.
inline int32_t residentKb(int32_t pid) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<int32_t>(std::atol(line.c_str() + 6));
  }
  return -1;
}

// The arguments of a process, as it was started.
inline std::vector<std::string> argumentsOf(const std::string& pid) {
  std::vector<std::string> arguments;
  std::istringstream cmdline(slurp("/proc/" + pid + "/cmdline"));
  std::string argument;
  while (std::getline(cmdline, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

// The live processes of a program (by the end of its path) whose arguments
// include the word.
inline std::vector<int32_t> processesOf(const std::string& program, const std::string& word) {
  std::vector<int32_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> arguments = argumentsOf(pid);
    if (arguments.empty() || arguments[0].size() < program.size() ||
        arguments[0].compare(arguments[0].size() - program.size(), program.size(), program) != 0) {
      continue;
    }
    for (size_t i = 1; i < arguments.size(); ++i) {
      if (arguments[i] == word && processAlive(std::atoi(pid.c_str()))) {
        found.push_back(std::atoi(pid.c_str()));
        break;
      }
    }
  }
  return found;
}

// The live hlxpipe-server processes that serve (or try to serve) a prefix.
inline std::vector<int32_t> serversOn(const std::string& prefix) {
  return processesOf("/hlxpipe-server", prefix);
}

// Stops the servers that a test left on its prefix.
inline void stopServersOn(const std::string& prefix) {
  for (int32_t pid : serversOn(prefix)) signalProcess(pid, "TERM");
}

// The values of the "NAME=" lines of a printed answer, in order.
inline std::vector<std::string> valuesOf(const std::string& out, const std::string& name) {
  std::vector<std::string> values;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name + "=", 0) == 0) values.push_back(line.substr(name.size() + 1));
  }
  return values;
}

// The first line of a printed answer: its facility.code.
inline std::string addressOf(const std::string& out) { return out.substr(0, out.find('\n')); }

// Lines of a text that contain needle.
inline int32_t countLines(const std::string& text, const std::string& needle) {
  int32_t count = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) count += line.find(needle) != std::string::npos ? 1 : 0;
  return count;
}

// A test with one hlxpipe-server running on a prefix of its own (idle time
// 20 s) for its length, ended with SIGTERM afterwards.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = startServer(scratch_, prefix_, 20000, scratch_.file("server.log"));
    ASSERT_GT(server_, 0) << serverLog();
  }
  void TearDown() override {
    signalProcess(server_, "TERM");
    stopServersOn(prefix_);
  }

  // The server's log (errors only), for failure messages.
  std::string serverLog() const { return slurp(scratch_.file("server.log")); }

  Scratch scratch_;
  const std::string prefix_ = hlxtest::uniquePrefix();
  int32_t server_ = 0;
};

}  // namespace hlxload
