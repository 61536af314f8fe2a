// A client that stops reading must not stall a server for anybody else. All
// real processes: a running hlxpipe-server, a client process that sends 40
// large requests and never reads an answer, and a client of the library in
// this process whose pings must keep being answered meanwhile. The stalled
// client is dropped after the server's write bound, with one log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "load/load_support.h"
#include "platform/platform.h"
#include "server/named_fixture.h"

namespace platform = hlxpipe::platform;

namespace {

constexpr int32_t kRequests = 40;
constexpr int32_t kRequestBytes = 1 << 20;
constexpr int32_t kPingBoundMs = 2000;  // generous: a stalled server takes for ever
constexpr int64_t kPingBoundUs = int64_t{kPingBoundMs} * 1000;
constexpr uint64_t kLoadedMs = 7000;    // longer than the server's write bound (5 s)

// One synchronous ping; its round trip in microseconds, or -1 when it was
// not answered.
int64_t ping(HLXPipeConduit* client) {
  HLXPipePacket request(TStr("test.ping"), nullptr, HLXPipe::Synchronous);
  HLXPipePacket answer;
  const auto start = std::chrono::steady_clock::now();
  if (client->send(&request, &answer, 0) != 0) return -1;
  if (answer.attributeAsString(TStr("REPL")) != TStr("pong")) return -1;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

int64_t median(std::vector<int64_t> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

double ratio(int64_t loaded, int64_t unloaded) {
  return static_cast<double>(loaded) / static_cast<double>(std::max<int64_t>(unloaded, 1));
}

}  // namespace

TEST(StalledClient, OthersAreServedWhileItIsDroppedAfterTheBound) {
  hlxload::Scratch scratch;
  const std::string prefix = hlxtest::uniquePrefix();
  hlxload::Outcome server;
  std::thread serving([&] {
    server = hlxload::runOne(scratch, "exec " + hlxload::serverCommand(prefix, 1500), 40000);
  });
  // Joined on every way out: the server ends on its own once idle.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{serving};
  ASSERT_TRUE(hlxload::waitFor([&] { return hlxload::serverReady(prefix); }, 5000));
  HLXPipeConduit* client = HLXPipeNamedConduit::connect(
      TStr(hlxload::serverProgram().c_str()), TStr(prefix.c_str()), 5000);
  ASSERT_NE(client, nullptr);
  client->setReplyTimeout(kPingBoundMs);

  // Paced as the loaded pings below are, so that both meet a server (and a
  // machine) that has gone quiet between two pings.
  std::vector<int64_t> unloaded;
  for (int32_t i = 0; i < 40; ++i) {
    unloaded.push_back(ping(client));
    platform::sleepEx(20, false);
  }
  EXPECT_EQ(std::count(unloaded.begin(), unloaded.end(), -1), 0);

  platform::Handle childIn = nullptr;
  platform::Handle childOut = nullptr;
  uint32_t pid = 0;
  const std::string argument =
      prefix + ":" + std::to_string(kRequests) + ":" + std::to_string(kRequestBytes);
  ASSERT_TRUE(platform::spawnProcess(hlxload::childProgram("stalled_client").c_str(),
                                     argument.c_str(), true, &childIn, &childOut, &pid));

  // Pings all through the flood, the stall and the drop.
  std::vector<int64_t> loaded;
  int32_t unanswered = 0;
  const uint64_t end = platform::monotonicMs() + kLoadedMs;
  while (platform::monotonicMs() < end) {
    const int64_t took = ping(client);
    if (took < 0) {
      ++unanswered;
    } else {
      loaded.push_back(took);
    }
    platform::sleepEx(20, false);
  }
  EXPECT_EQ(unanswered, 0);
  ASSERT_FALSE(loaded.empty());
  const int64_t worst = *std::max_element(loaded.begin(), loaded.end());
  EXPECT_LT(worst, kPingBoundUs);
  hlxload::figure("stalled client: " + std::to_string(loaded.size()) +
                  " pings, median round trip " + std::to_string(median(loaded)) + " us (max " +
                  std::to_string(worst) + " us) against " + std::to_string(median(unloaded)) +
                  " us unloaded, ratio " + std::to_string(ratio(median(loaded), median(unloaded))));

  // The stalled client had all its requests taken (it says "sent") and
  // ends when its input does.
  (void)platform::closeHandle(childIn);
  int32_t exitCode = -1;
  if (platform::waitForProcess(pid, 5000, &exitCode) != platform::kErrorSuccess) {
    ADD_FAILURE() << "the stalled client did not end";
    (void)platform::terminateProcess(pid);
  }
  EXPECT_EQ(hlxload::readAll(childOut), "sent\n");
  (void)platform::closeHandle(childOut);

  client->close(true, true, true);
  client->release();
  serving.join();
  EXPECT_EQ(hlxload::countLines(server.err, "Dropped writer " + std::to_string(pid)), 1)
      << server.err;
  EXPECT_EQ(hlxload::countLines(server.err, "Dropped writer"), 1) << server.err;
}
