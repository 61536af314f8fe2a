// Test fixture for the named-pipe contract tests: a pipe name of each
// test's own, diagnostics caught, and small read and write helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "diagnostics.h"
#include "platform/platform.h"

namespace platform_test {

class NamedPipe : public ::testing::Test {
 protected:
  platform_test::DiagnosticCapture diagnostics_;

  // A name of its own for each test, so test programs can run in parallel.
  static std::string name(const std::string& tag) {
    return "\\\\.\\pipe\\Corvadel\\vork\\ptest" +
           std::to_string(hlxpipe::platform::currentProcessId()) + "_" + tag + "\\inbound0";
  }
  static bool diagnosed(const std::string& part) {
    return platform_test::DiagnosticCapture::count(part) > 0;
  }
  static bool writeText(hlxpipe::platform::Handle h, const std::string& text) {
    uint32_t n = 0;
    return hlxpipe::platform::writeFile(h, text.data(), static_cast<uint32_t>(text.size()), &n);
  }
  static std::string readSome(hlxpipe::platform::Handle h) {
    char buffer[256];
    uint32_t got = 0;
    if (!hlxpipe::platform::readFile(h, buffer, sizeof buffer, &got))
      return "error " + std::to_string(hlxpipe::platform::lastError());
    return std::string(buffer, got);
  }
  // Reads like a reader thread on a listening instance: retries on 536.
  static std::string readRetrying(hlxpipe::platform::Handle h) {
    for (int i = 0; i < 500; ++i) {
      char buffer[256];
      uint32_t got = 0;
      if (hlxpipe::platform::readFile(h, buffer, sizeof buffer, &got))
        return std::string(buffer, got);
      if (hlxpipe::platform::lastError() != hlxpipe::platform::kErrorPipeListening) break;
      hlxpipe::platform::sleepEx(10, false);
    }
    return "error " + std::to_string(hlxpipe::platform::lastError());
  }
};

}  // namespace platform_test
