// A pipe pair for the platform tests, closed when the test's scope ends (a
// test may close an end itself and set it to null).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/platform.h"

namespace hlxtest {

struct Pipe {
  hlxpipe::platform::Handle read = nullptr;
  hlxpipe::platform::Handle write = nullptr;
  Pipe() { EXPECT_TRUE(hlxpipe::platform::createPipe(&read, &write)); }
  ~Pipe() {
    if (read != nullptr) (void)hlxpipe::platform::closeHandle(read);
    if (write != nullptr) (void)hlxpipe::platform::closeHandle(write);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void put(const char* bytes, uint32_t length = 1) {
    uint32_t written = 0;
    ASSERT_TRUE(hlxpipe::platform::writeFile(write, bytes, length, &written));
  }
};

}  // namespace hlxtest
