// Test helpers for driving the programs users run as a user does: through
// the system's command interpreter (sh on POSIX, cmd.exe on Windows), with
// the output caught in files, plus a server the test starts itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "server/named_fixture.h"

namespace tools_test {

inline const std::string kTools = HLXPIPE_TOOLS_DIR;
inline const std::string kSend = kTools + "/hlxpipe-send" HLXPIPE_EXE_SUFFIX;
inline const std::string kServer = kTools + "/hlxpipe-server" HLXPIPE_EXE_SUFFIX;
inline const std::string kCli = kTools + "/hlxpipe" HLXPIPE_EXE_SUFFIX;

// What the interpreter needs to pass its output on through a pipe, and how
// it quotes one argument that holds spaces.
// Also how the search path separates its directories, and how the test
// process changes a variable of its environment (which the interpreter and
// the programs it starts inherit).
#ifdef _WIN32
inline const std::string kThroughAPipe = " | more";
inline std::string quoted(const std::string& argument) { return "\"" + argument + "\""; }
constexpr char kPathListSeparator = ';';
inline bool setVariable(const char* name, const std::string& value) {
  return _putenv_s(name, value.c_str()) == 0;
}
#else
inline const std::string kThroughAPipe = " | cat";
inline std::string quoted(const std::string& argument) { return "'" + argument + "'"; }
constexpr char kPathListSeparator = ':';
inline bool setVariable(const char* name, const std::string& value) {
  return setenv(name, value.c_str(), 1) == 0;
}
#endif

// Puts directories in front of the search path for as long as it lives.
class SearchPathInFront {
 public:
  explicit SearchPathInFront(const std::string& directories) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setVariable("PATH", had_ ? directories + kPathListSeparator + old_ : directories);
  }
  ~SearchPathInFront() { setVariable("PATH", old_); }
  SearchPathInFront(const SearchPathInFront&) = delete;
  SearchPathInFront& operator=(const SearchPathInFront&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a command line (the tests build every argument themselves) with its
// output caught in files; the status is the program's exit status.
inline Outcome run(const std::string& command) {
  static int counter = 0;
  const std::string base = std::string(HLXPIPE_TEST_BIN_DIR) + "/tools_test_" +
                           std::to_string(hlxpipe::platform::currentProcessId()) + "_" +
                           std::to_string(counter++);
  const int raw = std::system((command + " >" + base + ".out 2>" + base + ".err").c_str());
  Outcome result;
#ifdef _WIN32
  result.status = raw;  // cmd.exe hands on the program's exit status as it is
#else
  // The shell reports a normal exit as the status times 256.
  result.status = raw % 256 == 0 ? raw / 256 : -1;
#endif
  result.out = slurp(base + ".out");
  result.err = slurp(base + ".err");
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  return result;
}

inline std::string send(const std::string& prefix, const std::string& request) {
  return kSend + " --prefix " + prefix + " --server " + kServer + " " + request;
}

// A server started by the test itself, on a prefix; ended at the end if it
// still runs.
struct ServerProcess {
  explicit ServerProcess(const std::string& prefix) {
    started = hlxpipe::platform::spawnProcess(kServer.c_str(), prefix.c_str(), false, nullptr,
                                              nullptr, &pid);
    running = started && hlxtest::waitUntil([&] { return hlxtest::serverRunning(prefix); });
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (hlxpipe::platform::waitForProcess(pid, 0, nullptr) == hlxpipe::platform::kWaitTimeout) {
      (void)hlxpipe::platform::terminateProcess(pid);
      (void)hlxpipe::platform::waitForProcess(pid, 10000, nullptr);
    }
  }
  int32_t exitCode() const {
    int32_t code = -1;
    EXPECT_EQ(hlxpipe::platform::waitForProcess(pid, 10000, &code),
              hlxpipe::platform::kErrorSuccess);
    return code;
  }
  bool started = false;
  bool running = false;
  uint32_t pid = 0;
};

}  // namespace tools_test
