// Test helper: the platform_child program on redirected streams.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace platform_test {

namespace platform = hlxpipe::platform;

inline const std::string kChildProgram =
    std::string(HLXPIPE_TEST_BIN_DIR) + "/platform_child" HLXPIPE_EXE_SUFFIX;

// Everything a handle delivers until its writer goes.
inline std::string readAll(platform::Handle h) {
  std::string text;
  char buffer[4096];
  uint32_t got = 0;
  while (platform::readFile(h, buffer, sizeof buffer, &got) && got > 0) text.append(buffer, got);
  return text;
}

// Runs the child detached (no stream redirected) with "<role> <path>", where
// it writes one line about itself to the file at path, and returns that line
// ("" when the child failed).
inline std::string detachedChildReport(const std::string& role, const std::string& path) {
  std::filesystem::remove(path);
  const std::string argument = role + " " + path;
  uint32_t pid = 0;
  if (!platform::spawnProcess(kChildProgram.c_str(), argument.c_str(), false, nullptr, nullptr,
                              &pid)) {
    ADD_FAILURE() << "cannot start " << argument << ": " << platform::lastError();
    return "";
  }
  int32_t code = -1;
  EXPECT_EQ(platform::waitForProcess(pid, 10000, &code), platform::kErrorSuccess);
  EXPECT_EQ(code, 0) << argument;
  std::string line;
  std::getline(std::ifstream(path), line);
  std::filesystem::remove(path);
  return line;
}

// A child on redirected streams; ended and collected by the destructor.
struct Child {
  platform::Handle in = nullptr;
  platform::Handle out = nullptr;
  uint32_t pid = 0;
  std::string pending;

  bool start(const char* argument) {
    return platform::spawnProcess(kChildProgram.c_str(), argument, true, &in, &out, &pid);
  }
  bool start(const std::string& argument) { return start(argument.c_str()); }

  // The next line the child prints, without its line feed ("" at its end).
  std::string readLine() {
    char buffer[256];
    uint32_t got = 0;
    while (pending.find('\n') == std::string::npos &&
           platform::readFile(out, buffer, sizeof buffer, &got) && got > 0) {
      pending.append(buffer, got);
    }
    const size_t at = pending.find('\n');
    std::string line = pending.substr(0, at);
    pending = at == std::string::npos ? "" : pending.substr(at + 1);
    return line;
  }

  void closeInput() {
    if (in != nullptr) (void)platform::closeHandle(in);
    in = nullptr;
  }

  int32_t exitCode() {
    int32_t code = -1000;
    EXPECT_EQ(platform::waitForProcess(pid, 10000, &code), platform::kErrorSuccess);
    return code;
  }

  // Ends the child by force; what that reports is the contract's number on
  // every system (a signal's 128 + 9 on POSIX, the code handed to the
  // system on Windows).
  void kill() {
    ASSERT_TRUE(platform::terminateProcess(pid));
    EXPECT_EQ(exitCode(), platform::kTerminatedExitCode);
  }

  ~Child() {
    closeInput();
    if (out != nullptr) (void)platform::closeHandle(out);
    if (pid != 0 && platform::waitForProcess(pid, 0, nullptr) == platform::kWaitTimeout) {
      (void)platform::terminateProcess(pid);
      (void)platform::waitForProcess(pid, 10000, nullptr);
    }
  }
};

}  // namespace platform_test
