// Test helper: the platform_child program on redirected streams.
#pragma once

#include <gtest/gtest.h>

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
    if (in != nullptr) platform::closeHandle(in);
    in = nullptr;
  }

  int32_t exitCode() {
    int32_t code = -1000;
    EXPECT_EQ(platform::waitForProcess(pid, 10000, &code), platform::kErrorSuccess);
    return code;
  }

  void kill() {
    ASSERT_TRUE(platform::terminateProcess(pid));
    EXPECT_EQ(exitCode(), 128 + 9);
  }

  ~Child() {
    closeInput();
    if (out != nullptr) platform::closeHandle(out);
    if (pid != 0 && platform::waitForProcess(pid, 0, nullptr) == platform::kWaitTimeout) {
      platform::terminateProcess(pid);
      platform::waitForProcess(pid, 10000, nullptr);
    }
  }
};

}  // namespace platform_test
