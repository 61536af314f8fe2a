// Clients that arrive together: 250 raw clients, each with a socket of its
// own to the server's pipe, write their "system.cndCnct" by hand at the same
// moment against a running hlxpipe-server, and every one of them is
// answered on its first and only try. None of them retries, so a client
// that the server cut off (or left unread) shows as an unanswered one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load/load_support.h"
#include "load/raw_peer.h"
#include "platform/platform.h"

namespace {

namespace platform = hlxpipe::platform;

class Arrivals : public hlxload::ServerTest {};

TEST_F(Arrivals, TwoHundredFiftyRawClientsAtOnceAreAllAnsweredOnTheFirstTry) {
  constexpr int32_t kClients = 250;
  constexpr int32_t kFirstSession = 100000;  // the raw clients' own session ids
  const auto pid = static_cast<int32_t>(platform::currentProcessId());

  // The process's own pipe, which the server connects to for the answers of
  // all its clients; it listens (and holds its lock) before anyone connects.
  hlxraw::Inbound inbound(hlxraw::pipeOf(prefix_, pid));
  ASSERT_TRUE(inbound.usable());

  std::vector<std::unique_ptr<hlxraw::Writer>> writers;
  for (int32_t i = 0; i < kClients; ++i) {
    writers.push_back(std::make_unique<hlxraw::Writer>(hlxraw::pipeOf(prefix_, 0)));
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

  // Each answer names its client's session first; all of them must come.
  std::vector<bool> answered(static_cast<size_t>(kClients), false);
  int32_t count = 0;
  int32_t refused = 0;
  size_t from = 0;
  const uint64_t deadline = platform::monotonicMs() + 20000;
  while (count < kClients && platform::monotonicMs() < deadline) {
    const std::string line = inbound.waitFor(";system.RESP;", &from, 1000);
    if (line.empty()) continue;
    const size_t start = line.find("RESP;") + 5;
    const int32_t client = std::atoi(line.c_str() + start) - kFirstSession;
    if (client < 0 || client >= kClients || answered[static_cast<size_t>(client)]) continue;
    answered[static_cast<size_t>(client)] = true;
    ++count;
    if (line.find("RSCD=i0") == std::string::npos || line.find("SSID=i") == std::string::npos) {
      if (++refused <= 3) ADD_FAILURE() << "client " << client << " refused: " << line;
    }
  }
  EXPECT_EQ(count, kClients) << "server log:\n" << serverLog();
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(hlxload::processAlive(server_));
  hlxload::figure("250 raw clients at once, no retry: " + std::to_string(count) +
                  " answered on the first try");
  for (auto& writer : writers) writer->close();
}

}  // namespace
