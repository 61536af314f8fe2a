// A test's child program on pipes, started without a shell: what it prints
// is collected by a thread of its own, so that a child that prints much
// never blocks on a full pipe, and the test can wait for a line or take all
// of it once the child has ended.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/conduit_fixture.h"

namespace hlxtest {

class ChildProgram {
 public:
  static constexpr int32_t kStillRunning = -1000;

  ChildProgram(const char* name, const std::string& argument) {
    started_ = hlxpipe::platform::spawnProcess(testProgram(name).c_str(), argument.c_str(), true,
                                               &in_, &out_, &pid_);
    if (started_) reader_ = std::thread([this] { collect(); });
  }
  // Ends its input, gives it a few seconds to end and ends it otherwise.
  ~ChildProgram() {
    closeInput();
    if (started_ && finish(5000) == kStillRunning) (void)hlxpipe::platform::terminateProcess(pid_);
    if (reader_.joinable()) reader_.join();
    if (hlxpipe::platform::isUsable(out_)) (void)hlxpipe::platform::closeHandle(out_);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] uint32_t pid() const { return pid_; }

  // Writes text to the child's standard input.
  void send(const std::string& text) {
    uint32_t written = 0;
    (void)hlxpipe::platform::writeFile(in_, text.data(), static_cast<uint32_t>(text.size()),
                                       &written);
  }
  void closeInput() {
    if (hlxpipe::platform::isUsable(in_)) (void)hlxpipe::platform::closeHandle(in_);
    in_ = nullptr;
  }
  // Its exit code once it has ended within boundMs, else kStillRunning.
  int32_t finish(int32_t boundMs) {
    if (exited_) return exitCode_;
    int32_t code = -1;
    if (hlxpipe::platform::waitForProcess(pid_, static_cast<uint32_t>(boundMs), &code) !=
        hlxpipe::platform::kErrorSuccess) {
      return kStillRunning;
    }
    exited_ = true;
    exitCode_ = code;
    return code;
  }
  // Waits up to boundMs until its output holds text.
  bool printed(const std::string& text, int32_t boundMs) {
    const uint64_t end = hlxpipe::platform::monotonicMs() + static_cast<uint64_t>(boundMs);
    for (;;) {
      if (output().find(text) != std::string::npos) return true;
      if (hlxpipe::platform::monotonicMs() >= end) return false;
      hlxpipe::platform::sleepEx(10, false);
    }
  }
  // Everything printed so far (all of it once finish() has seen the end
  // and allOutput() has waited for the reader).
  std::string output() {
    std::lock_guard<std::mutex> guard(mutex_);
    return text_;
  }
  std::string allOutput() {
    if (reader_.joinable()) reader_.join();
    return output();
  }

 private:
  void collect() {
    char buffer[4096];
    uint32_t got = 0;
    while (hlxpipe::platform::readFile(out_, buffer, sizeof buffer, &got) && got > 0) {
      std::lock_guard<std::mutex> guard(mutex_);
      text_.append(buffer, got);
    }
  }

  hlxpipe::platform::Handle in_ = nullptr;
  hlxpipe::platform::Handle out_ = nullptr;
  uint32_t pid_ = 0;
  bool started_ = false;
  bool exited_ = false;
  int32_t exitCode_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;  // guarded by mutex_
};

}  // namespace hlxtest
