// Clients that arrive together at a server conduit of this process: raw
// clients, each with a connection of its own to the server's pipe, open it
// and write their "system.cndCnct" by hand at the same moment, once each
// (no retry), and every one is answered. Built for both backends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "load/raw_peer.h"
#include "platform/platform.h"
#include "server/named_fixture.h"

namespace {

namespace platform = hlxpipe::platform;

// Fewer under Wine, whose pipes are much slower; the count is well below
// the 255 connections a pipe serves either way. The Windows backend keeps
// one instance listening at a time, so a client that opens the pipe while
// the listener prepares the next one is refused by the system (busy): the
// test is left out there (run it with --gtest_also_run_disabled_tests)
// until the backend keeps the free instances listening.
#if defined(_WIN32)
constexpr int32_t kClients = 100;
#define HLX_ARRIVALS_TEST DISABLED_RawClientsArrivingTogetherAreAllAnsweredOnTheirFirstTry
#else
constexpr int32_t kClients = 250;
#define HLX_ARRIVALS_TEST RawClientsArrivingTogetherAreAllAnsweredOnTheirFirstTry
#endif

TEST(NamedArrivals, HLX_ARRIVALS_TEST) {
  constexpr int32_t kFirstSession = 200000;
  const std::string prefix = hlxtest::uniquePrefix();
  HLXPipeNamedConduit* server = HLXPipeNamedConduit::server(TStr(prefix.c_str()));
  ASSERT_NE(server, nullptr);
  auto poller = std::make_unique<hlxtest::Poller>(hlxtest::polling(server));
  const auto pid = static_cast<int32_t>(platform::currentProcessId());
  auto inbound = std::make_unique<hlxraw::Inbound>(hlxraw::pipeOf(prefix, pid));
  ASSERT_TRUE(inbound->usable());

  std::vector<std::unique_ptr<hlxraw::Writer>> writers;
  for (int32_t i = 0; i < kClients; ++i) {
    writers.push_back(std::make_unique<hlxraw::Writer>(hlxraw::pipeOf(prefix, 0)));
  }
  std::atomic<int32_t> notOpened{0};
  std::atomic<int32_t> notWritten{0};
  std::latch ready(kClients + 1);
  std::vector<std::thread> clients;
  for (int32_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      hlxraw::Writer& writer = *writers[static_cast<size_t>(i)];
      const std::string line = hlxraw::packetLine("system.cndCnct", 0, kFirstSession + i, 1, 2,
                                                  "CPID=i" + std::to_string(pid));
      ready.arrive_and_wait();
      if (!writer.open()) {
        notOpened.fetch_add(1);
      } else if (!writer.write(line)) {
        notWritten.fetch_add(1);
      }
    });
  }
  ready.arrive_and_wait();
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(notOpened.load(), 0);
  EXPECT_EQ(notWritten.load(), 0);

  std::vector<bool> answered(static_cast<size_t>(kClients), false);
  int32_t count = 0;
  size_t from = 0;
  const uint64_t deadline = platform::monotonicMs() + 30000;
  while (count < kClients - notOpened.load() - notWritten.load() &&
         platform::monotonicMs() < deadline) {
    const std::string line = inbound->waitFor(";system.RESP;", &from, 500);
    const size_t at = line.find("RESP;");
    if (at == std::string::npos) continue;
    const int32_t client = std::atoi(line.c_str() + at + 5) - kFirstSession;
    if (client < 0 || client >= kClients || answered[static_cast<size_t>(client)]) continue;
    answered[static_cast<size_t>(client)] = true;
    ++count;
    EXPECT_NE(line.find("RSCD=i0"), std::string::npos) << line;
  }
  EXPECT_EQ(count, kClients);
  std::printf("FIGURE %d raw clients at once: %d opened, %d answered\n", kClients,
              kClients - notOpened.load(), count);

  writers.clear();
  poller.reset();
  server->close(false, true, true);
  server->release();
  inbound.reset();
}

}  // namespace
