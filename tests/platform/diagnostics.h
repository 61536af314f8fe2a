// Collects the lines that the platform layer hands to its diagnostic hook,
// for the contract tests that check what was refused.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform_test {

// Installs the hook for its lifetime (one at a time), starting empty.
class DiagnosticCapture {
 public:
  DiagnosticCapture() {
    clear();
    hlxpipe::platform::setDiagnosticHook(&collect);
  }
  ~DiagnosticCapture() { hlxpipe::platform::setDiagnosticHook(nullptr); }
  DiagnosticCapture(const DiagnosticCapture&) = delete;
  DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

  // The number of lines collected that contain part.
  static int32_t count(const std::string& part) {
    std::lock_guard<std::mutex> guard(mutex_);
    int32_t found = 0;
    for (const std::string& line : lines_) found += line.find(part) != std::string::npos;
    return found;
  }
  static void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }

 private:
  static void collect(const char* text) {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.emplace_back(text);
  }
  static inline std::mutex mutex_;
  static inline std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace platform_test
