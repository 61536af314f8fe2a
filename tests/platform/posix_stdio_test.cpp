// Contract tests for the standard streams by their descriptor numbers:
// closing their handles, and the library's objects in a process whose
// descriptors 0 and 1 are closed (each must work, none may take 0 or 1, and
// none may close a descriptor that is not its own).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "platform_child.h"

namespace platform = hlxpipe::platform;
using platform_test::Child;

namespace {

std::string scratch(const std::string& tag) {
  return (std::filesystem::temp_directory_path() /
          ("hlx_stdio_" + std::to_string(platform::currentProcessId()) + "_" + tag))
      .string();
}

std::string readFileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Closing the standard handles keeps 0 and 1 taken (on the null device), so
// the next pipe cannot land on them.
TEST(StandardStreams, ClosedHandlesKeepTheirNumbers) {
  const std::string report = scratch("close");
  Child child;
  ASSERT_TRUE(child.start("close-std-handles " + report));
  EXPECT_EQ(child.exitCode(), 0);
  EXPECT_EQ(readFileText(report), "0=/dev/null 1=/dev/null\n");
  std::filesystem::remove(report);
}

TEST(StandardStreams, ObjectsWorkWithoutStandardStreams) {
  const std::string report = scratch("nostd");
  const std::string pipe = "\\\\.\\pipe\\Corvadel\\vork\\nostd" +
                           std::to_string(platform::currentProcessId()) + "\\inbound0";
  Child child;
  ASSERT_TRUE(child.start("no-std " + report + " " + pipe));
  EXPECT_EQ(child.exitCode(), 0);
  EXPECT_EQ(readFileText(report), "report " + report + "\npipe 1\nnamed 1\nfile 1\nchild 1\n" +
                                      "low closed\nafter " + report + "\n");
  std::filesystem::remove(report);
  std::filesystem::remove(report + ".data");
}
