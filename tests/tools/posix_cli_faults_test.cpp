// The programs under fault, as a user meets it: a log line that a fault
// repeats many times is written once with a count, and a monitor that stops
// reading (stopped with SIGSTOP) has its copies dropped and counted while
// the server it watches keeps answering at its pace.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "server/named_fixture.h"
#include "tools/tools_support.h"

namespace {

using tools_test::kCli;
using tools_test::kSend;
using tools_test::kServer;
using tools_test::kTools;
using tools_test::Outcome;
using tools_test::run;
using tools_test::ServerProcess;
using tools_test::slurp;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// How this machine runs a command with a /tmp of its own (a private tmpfs
// in a mount namespace, so that the socket folder can be spoiled without
// touching the real one); empty when it cannot.
std::string privateTmp() {
  if (kTools.rfind("/tmp/", 0) == 0) return "";  // the programs would vanish under the tmpfs
  for (const char* unshare : {"unshare --user --map-current-user --mount", "unshare --mount"}) {
    if (run(std::string(unshare) + " sh -c 'mount -t tmpfs none /tmp'").status == 0) return unshare;
  }
  return "";
}

// A socket folder that others could reach makes every attempt of the
// client's connect (and of the server program it starts) log the same
// refusal: each process writes that line once, then how often it came again.
TEST(CliFaults, ARepeatedLogLineIsWrittenOnceWithACount) {
  const std::string unshare = privateTmp();
  if (unshare.empty()) GTEST_SKIP() << "no mount namespace for a private /tmp";
  const std::string folder = "/tmp/hlxpipe-" + std::to_string(::geteuid());
  const std::string script = "mount -t tmpfs none /tmp && mkdir -m 0755 " + folder + " && exec " +
                             kSend + " --prefix repeat --server " + kServer +
                             " --timeout 3000 test.ping";
  const Outcome r = run(unshare + " sh -c " + tools_test::quoted(script));
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> lines = linesOf(r.err);
  EXPECT_LT(lines.size(), 20u) << r.err;
  const std::regex refusal("hlxpipe\\[([0-9]+)\\] error: hlxpipe: refusing to use " + folder +
                           ": mode is not 0700( \\(repeated ([0-9]+) more times\\))?");
  std::map<std::string, int> plain;   // by process: the line as it came first
  std::map<std::string, int> counts;  // by process: the summaries, with a count above 0
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      EXPECT_NE(lines[i], lines[i - 1]) << r.err;
    }
    std::smatch m;
    if (!std::regex_match(lines[i], m, refusal)) continue;
    if (!m[2].matched) {
      ++plain[m[1]];
    } else if (std::stoi(m[3]) > 0) {
      ++counts[m[1]];
    }
  }
  ASSERT_FALSE(plain.empty()) << r.err;
  for (const auto& [pid, n] : plain) {
    EXPECT_EQ(n, 1) << "process " << pid << ":\n" << r.err;
    EXPECT_EQ(counts[pid], 1) << "process " << pid << ":\n" << r.err;
  }
}

// Resident memory of a process, in KiB (0 when unknown).
int64_t residentKiB(uint32_t pid) {
  for (const std::string& line : linesOf(slurp("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainAllocator = false;  // these hold freed memory back on purpose
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif
#else
constexpr bool kPlainAllocator = true;
#endif

// A `hlxpipe monitor` in the background, its output in files; stopped,
// resumed and ended by signals.
struct BackgroundMonitor {
  explicit BackgroundMonitor(const std::string& prefix)
      : base(std::string(HLXPIPE_TEST_BIN_DIR) + "/cli_slow_monitor_" + prefix.substr(8)) {
    const std::string command = kCli + " monitor --json " + prefix + " >" + base + ".out 2>" +
                                base + ".err & echo $! >" + base + ".pid";
    if (std::system(command.c_str()) == 0) pid = std::atoi(slurp(base + ".pid").c_str());
  }
  ~BackgroundMonitor() {
    if (pid > 0) {
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGTERM);
    }
    for (const char* end : {".out", ".err", ".pid"}) std::remove((base + end).c_str());
  }
  BackgroundMonitor(const BackgroundMonitor&) = delete;
  BackgroundMonitor& operator=(const BackgroundMonitor&) = delete;
  std::string out() const { return slurp(base + ".out"); }
  std::string err() const { return slurp(base + ".err"); }

  std::string base;
  pid_t pid = 0;
};

TEST(CliFaults, ASlowMonitorHasItsCopiesDroppedAndCountedWhileTheServerKeepsItsPace) {
  constexpr int kCalls = 100;
  constexpr size_t kPayload = 64 * 1024;  // all copies: 100 * 2 * 64 KiB, far above the bound
  const std::string prefix = hlxtest::uniquePrefix();
  ServerProcess server(prefix);
  ASSERT_TRUE(server.running);
  BackgroundMonitor monitor(prefix);
  ASSERT_GT(monitor.pid, 0);
  ASSERT_TRUE(hlxtest::waitUntil([&] { return monitor.err().find("watching") != std::string::npos; },
                                 10000))
      << monitor.err();
  ASSERT_EQ(::kill(monitor.pid, SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  const int64_t before = residentKiB(server.pid);

  HLXPipeNamedConduit* client = HLXPipeNamedConduit::connect(TStr(""), TStr(prefix), 10000);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->handshakeAnswered());
  client->setReplyTimeout(5000);
  const std::string payload(kPayload, 'x');
  int answered = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < kCalls; ++i) {
    HLXPipePacket request(TStr("test.echo"), nullptr, HLXPipe::Synchronous);
    request.setAttribute("A", TStr(payload));
    HLXPipePacket answer(HLXPipe::Unspecified);
    const auto start = std::chrono::steady_clock::now();
    if (client->send(&request, &answer, 0) == 0 && answer.attributeAsString("A").length() ==
                                                       static_cast<int32_t>(kPayload)) {
      ++answered;
    }
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  client->close(true, true, true);
  client->release();
  EXPECT_EQ(answered, kCalls);
  // No call waited on the monitor (a call takes milliseconds here; a server
  // that waited for its stopped monitor would not answer at all).
  EXPECT_LT(slowest, std::chrono::seconds(2));
  const int64_t after = residentKiB(server.pid);
  if (kPlainAllocator && before > 0) {
    // The copies held for the monitor are bounded (4 MiB); kept unbounded
    // they would be some 12 MiB.
    EXPECT_LT(after - before, 9 * 1024) << before << " KiB before, " << after << " after";
  }

  // Stopped longer than a monitor waits for an answer (as by Ctrl+Z and fg):
  // the answer that came meanwhile is shown all the same.
  std::this_thread::sleep_until(stopped + std::chrono::milliseconds(5500));
  // Resumed, the monitor shows what was kept and says how much was dropped;
  // together they are every packet of the client, so nothing went uncounted.
  ASSERT_EQ(::kill(monitor.pid, SIGCONT), 0);
  const std::regex droppedLine("\\{\"dropped\":([0-9]+)\\}");
  int shown = 0;
  int dropped = 0;
  int64_t shownBytes = 0;
  const auto tally = [&] {
    shown = dropped = 0;
    shownBytes = 0;
    for (const std::string& line : linesOf(monitor.out())) {
      std::smatch m;
      if (std::regex_match(line, m, droppedLine)) {
        dropped += std::stoi(m[1]);
      } else if (line.find("\"packet\"") != std::string::npos) {
        ++shown;
        shownBytes += static_cast<int64_t>(line.size());
      }
    }
    return shown + dropped >= 2 * kCalls + 2;
  };
  EXPECT_TRUE(hlxtest::waitUntil(tally, 10000)) << shown << " shown, " << dropped << " dropped";
  EXPECT_GT(dropped, 0);
  EXPECT_LE(shown + dropped, 2 * kCalls + 6);  // the goodbye's few packets besides
  // What was kept fits the bound (JSON lines are a little longer than the copies).
  EXPECT_LT(shownBytes, 5 * 1024 * 1024);
  std::printf("%d shown (%lld bytes), %d dropped; server %lld KiB -> %lld KiB\n", shown,
              static_cast<long long>(shownBytes), dropped, static_cast<long long>(before),
              static_cast<long long>(after));
  EXPECT_EQ(monitor.err().find("has ended"), std::string::npos) << monitor.err();
  EXPECT_EQ(run(tools_test::send(prefix, "test.ping")).status, 0);
}

}  // namespace
