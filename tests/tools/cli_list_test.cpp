// `hlxpipe list` on every system: it finds the servers started by the test,
// with their process ids where the system tells them, touches none of them,
// and a server it listed goes on serving.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "server/named_fixture.h"
#include "tools/tools_support.h"

namespace {

using tools_test::kCli;
using tools_test::kServer;
using tools_test::Outcome;
using tools_test::run;
using tools_test::ServerProcess;

// The listed pid of the prefix: -1 when the prefix is not listed.
long long listedPid(const std::string& listing, const std::string& prefix) {
  const std::string start = prefix + "\t";
  for (size_t at = 0; at < listing.size();) {
    const size_t end = listing.find('\n', at);
    const std::string line = listing.substr(at, end == std::string::npos ? end : end - at);
    if (line.compare(0, start.size(), start) == 0) {
      // cmd.exe may leave a carriage return at the end
      return std::stoll(line.substr(start.size()));
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return -1;
}

TEST(CliList, FindsTheServersOfTheTestAndDisturbsNone) {
#ifdef _WIN32
  // Wine cannot list the pipe folder (FindFirstFileW on \\.\pipe\* fails
  // with ERROR_BAD_DEV_TYPE), which is where Windows finds its servers.
  if (std::getenv("WINEPREFIX") != nullptr) GTEST_SKIP() << "Wine lists no pipes";
#endif
  const std::string root = hlxtest::uniquePrefix();
  ServerProcess a(root + "/a");
  ServerProcess b(root + "/b");
  ASSERT_TRUE(a.running && b.running);
  for (int round = 0; round < 2; ++round) {  // listing twice: the first left all as it was
    const Outcome r = run(kCli + " list");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const ServerProcess* s : {&a, &b}) {
      const std::string prefix = root + (s == &a ? "/a" : "/b");
      const long long pid = listedPid(r.out, prefix);
      EXPECT_EQ(pid, static_cast<long long>(s->pid)) << prefix << " in:\n" << r.out;
    }
    EXPECT_EQ(listedPid(r.out, root + "/c"), -1);
  }
  // Both still serve, and the listing started nothing.
  for (const char* level : {"/a", "/b"}) {
    const Outcome ping = run(tools_test::send(root + level, "test.ping"));
    EXPECT_EQ(ping.status, 0) << level << ": " << ping.err;
  }
  EXPECT_FALSE(hlxtest::serverRunning(root + "/c"));
}

}  // namespace
