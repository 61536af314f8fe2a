// A well-formed line of about 60 MB whose one attribute nests 7 900
// dictionaries, sent to a running hlxpipe-server by a raw client: the
// server refuses the attribute at the depth a line carries, costs memory in
// proportion to the line (not to the line once per level) and serves on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "load/load_support.h"
#include "platform/platform.h"
#include "server/named_fixture.h"
#include "server/sanitizer_memory.h"
#include "support/nested_item.h"

namespace {

namespace platform = hlxpipe::platform;

#if defined(__SANITIZE_THREAD__)
constexpr int32_t kPeakBoundKb = 2 * 512 * 1024;  // shadow memory on top
#else
constexpr int32_t kPeakBoundKb = 512 * 1024;
#endif

[[maybe_unused]] const bool kSmallQuarantine = hlxtest::keepSanitizerQuarantineSmall();

// The highest resident set a process has had (VmHWM), in kB, or -1.
int32_t peakResidentKb(int32_t pid) {
  std::istringstream status(hlxload::slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return static_cast<int32_t>(std::atol(line.c_str() + 6));
  }
  return -1;
}

}  // namespace

TEST(DeepNesting, SixtyMegabyteLineOfSevenThousandLevelsStaysBounded) {
  hlxload::Scratch scratch;
  const std::string prefix = hlxtest::uniquePrefix();
  const std::string log = scratch.file("server.log");
  const int32_t pid = hlxload::startServer(scratch, prefix, 0, log);
  ASSERT_GT(pid, 0);
  struct Stop {
    int32_t pid;
    ~Stop() {
      hlxload::signalProcess(pid, "TERM");
      (void)hlxload::waitFor([&] { return !hlxload::processAlive(pid); }, 5000);
    }
  } stop{pid};

  // A synchronous test.ping with no session: once the server has read it,
  // it logs that it has nowhere to send the answer, which says the line was
  // handled.
  const std::string line = "65536;test.ping;0;0;1;2;" + hlxtest::nestedChainItem(7900) + "\n";
  ASSERT_GT(line.size(), size_t{59} << 20);
  ASSERT_LT(line.size(), size_t{64} << 20);  // within the server's line bound
  const int32_t before = peakResidentKb(pid);
  {
    const TStr name = HLXPipeNamedConduit::pipeName(TStr(prefix.c_str()), 0);
    platform::Handle pipe = platform::openNamedPipeForWrite(name.data());
    ASSERT_TRUE(platform::isUsable(pipe));
    size_t sent = 0;
    while (sent < line.size()) {
      const auto piece = static_cast<uint32_t>(std::min<size_t>(line.size() - sent, size_t{1} << 20));
      uint32_t written = 0;
      if (!platform::writeFile(pipe, line.data() + sent, piece, &written) || written == 0) break;
      sent += written;
    }
    ASSERT_EQ(sent, line.size());
    EXPECT_TRUE(hlxload::waitFor(
        [&] { return hlxload::countLines(hlxload::slurp(log), "Not sent test.RESP") >= 1; }, 120000))
        << hlxload::slurp(log);
    (void)platform::closeHandle(pipe);
  }
  const int32_t peak = peakResidentKb(pid);
  hlxload::figure("deep nesting: a " + std::to_string(line.size() >> 20) + " MB line of 7900 levels, server peak RSS " +
                  std::to_string(peak / 1024) + " MB (" + std::to_string(before / 1024) + " MB before)");
  EXPECT_LT(peak, kPeakBoundKb);
  EXPECT_TRUE(hlxload::processAlive(pid));
  const hlxload::Outcome ping =
      hlxload::runOne(scratch, hlxload::sendCommand(prefix, 5000, "test.ping"), 10000);
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_NE(ping.out.find("REPL=pong"), std::string::npos) << ping.out;
}
