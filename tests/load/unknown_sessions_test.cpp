// Sessions made for packets of unknown session ids are given back: a raw
// client floods the server with such packets and the server's resident set
// stays flat.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "load/load_support.h"
#include "platform/platform.h"
#include "server/named_fixture.h"

namespace {

namespace platform = hlxpipe::platform;

// The sanitizers keep freed memory aside, so the resident set says nothing
// about what the server keeps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSetMeansSomething = false;
#else
constexpr bool kResidentSetMeansSomething = true;
#endif

TEST(UnknownSessions, AFloodOfUnknownSessionIdsLeavesTheServerFlat) {
  const int32_t packets = hlxload::scaled(30000, 300000);
  hlxload::Scratch scratch;
  const std::string prefix = hlxtest::uniquePrefix();
  const int32_t server = hlxload::startServer(scratch, prefix, 30000, scratch.file("server.log"));
  ASSERT_GT(server, 0);

  platform::Handle input = nullptr;
  platform::Handle output = nullptr;
  uint32_t flooder = 0;
  const std::string role = prefix + ":" + std::to_string(packets);
  ASSERT_TRUE(platform::spawnProcess(hlxload::childProgram("session_flooder").c_str(),
                                     role.c_str(), true, &input, &output, &flooder));
  (void)platform::closeHandle(input);
  const std::string report = hlxload::readAll(output);
  (void)platform::closeHandle(output);
  int32_t code = -1;
  EXPECT_EQ(platform::waitForProcess(flooder, 60000, &code), platform::kErrorSuccess);
  EXPECT_EQ(code, 0) << report;
  EXPECT_TRUE(hlxload::processAlive(server));
  hlxload::signalProcess(server, "TERM");

  int32_t count = 0;
  int32_t before = 0;
  int32_t after = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "flood: packets=%d rss_before_kb=%d rss_after_kb=%d",
                        &count, &before, &after),
            3)
      << report;
  hlxload::figure(std::to_string(count) + " packets of unknown sessions: server RSS " +
                  std::to_string(before) + " kB before, " + std::to_string(after) + " kB after");
  if (!kResidentSetMeansSomething) GTEST_SKIP() << "resident set not judged under a sanitizer";
  // Generous slack for the allocator; a session kept per packet adds about
  // a quarter of a kilobyte each, many megabytes here.
  EXPECT_LE(after - before, 2048 + before / 4) << report;
}

}  // namespace
