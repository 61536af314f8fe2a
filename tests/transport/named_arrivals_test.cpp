// Clients that arrive at a server conduit of this process: raw clients,
// each with a connection of its own to the server's pipe, open it and write
// their "system.cndCnct" by hand, once each (no retry). Those that arrive
// together are all answered, and so is every client up to the limit of 255
// connections. Built for both backends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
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
#include "support/conduit_fixture.h"

namespace {

namespace platform = hlxpipe::platform;
using hlxtest::LogCapture;

constexpr int32_t kLimit = 255;  // connections served per listening pipe

// A server conduit of a fresh prefix, polled by a thread of its own, and the
// raw clients' inbound pipe (all of them share this process's id, so the
// server answers every one of them there).
class Arrivals : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = hlxtest::uniquePrefix();
    server_ = HLXPipeNamedConduit::server(TStr(prefix_.c_str()));
    ASSERT_NE(server_, nullptr);
    poller_ = std::make_unique<hlxtest::Poller>(hlxtest::polling(server_));
    pid_ = static_cast<int32_t>(platform::currentProcessId());
    inbound_ = std::make_unique<hlxraw::Inbound>(hlxraw::pipeOf(prefix_, pid_));
    ASSERT_TRUE(inbound_->usable());
  }
  void TearDown() override {
    writers_.clear();
    poller_.reset();
    if (server_ != nullptr) {
      server_->close(false, true, true);
      server_->release();
    }
    inbound_.reset();
  }

  void addWriters(int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      writers_.push_back(std::make_unique<hlxraw::Writer>(hlxraw::pipeOf(prefix_, 0)));
    }
  }
  // Client i's handshake line: its own session is kFirstSession + i.
  std::string handshake(int32_t i) const {
    return hlxraw::packetLine("system.cndCnct", 0, kFirstSession + i, 1, 2,
                              "CPID=i" + std::to_string(pid_));
  }
  // Opens client i's connection and writes its handshake, once each.
  bool arrive(int32_t i) {
    hlxraw::Writer& writer = *writers_[static_cast<size_t>(i)];
    return writer.open() && writer.write(handshake(i));
  }
  // Waits for the answers of clients [first, last), each named by the
  // client's session first; the number of them answered with success.
  int32_t answers(int32_t first, int32_t last, uint64_t boundMs) {
    std::vector<bool> answered(static_cast<size_t>(last), false);
    int32_t count = 0;
    const uint64_t deadline = platform::monotonicMs() + boundMs;
    while (count < last - first && platform::monotonicMs() < deadline) {
      const std::string line = inbound_->waitFor(";system.RESP;", &from_, 500);
      const size_t at = line.find("RESP;");
      if (at == std::string::npos) continue;
      const int32_t client = std::atoi(line.c_str() + at + 5) - kFirstSession;
      if (client < first || client >= last || answered[static_cast<size_t>(client)]) continue;
      answered[static_cast<size_t>(client)] = true;
      ++count;
      EXPECT_NE(line.find("RSCD=i0"), std::string::npos) << line;
    }
    return count;
  }

  static constexpr int32_t kFirstSession = 200000;
  std::string prefix_;
  HLXPipeNamedConduit* server_ = nullptr;
  std::unique_ptr<hlxtest::Poller> poller_;
  int32_t pid_ = 0;
  std::unique_ptr<hlxraw::Inbound> inbound_;
  std::vector<std::unique_ptr<hlxraw::Writer>> writers_;
  size_t from_ = 0;
};

TEST_F(Arrivals, RawClientsArrivingTogetherAreAllAnsweredOnTheirFirstTry) {
  constexpr int32_t kClients = 250;
  addWriters(kClients);
  std::atomic<int32_t> failed{0};
  std::latch ready(kClients + 1);
  std::vector<std::thread> clients;
  for (int32_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      ready.arrive_and_wait();
      if (!arrive(i)) failed.fetch_add(1);
    });
  }
  const uint64_t start = platform::monotonicMs();
  ready.arrive_and_wait();
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failed.load(), 0);
  const int32_t count = answers(0, kClients, 30000);
  EXPECT_EQ(count, kClients);
  std::printf("FIGURE %d raw clients at once: %d opened and wrote, %d answered in %llu ms\n",
              kClients, kClients - failed.load(), count,
              static_cast<unsigned long long>(platform::monotonicMs() - start));
}

// The limit counts the clients that are connected: with 254 of them, the
// 255th is served; the 256th is refused at once with one log line, and the
// server goes on serving the others.
TEST_F(Arrivals, TheLastClientBelowTheLimitIsServedAndTheNextIsRefused) {
  addWriters(kLimit + 1);
  for (int32_t i = 0; i < kLimit - 1; ++i) ASSERT_TRUE(arrive(i)) << i;
  ASSERT_EQ(answers(0, kLimit - 1, 30000), kLimit - 1);

  LogCapture log;
  ASSERT_TRUE(arrive(kLimit - 1));
  EXPECT_EQ(answers(kLimit - 1, kLimit, 10000), 1) << "the 255th client was not answered";

  // One more: it finds no room. On POSIX its connection is taken and
  // closed (its writes fail); Windows refuses the open itself.
  hlxraw::Writer& last = *writers_.back();
  if (last.open()) {
    const uint64_t deadline = platform::monotonicMs() + 5000;
    bool refused = false;
    while (!refused && platform::monotonicMs() < deadline) {
      refused = !last.write(handshake(kLimit));
      if (!refused) platform::sleepEx(20, false);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(hlxtest::waitUntil([&] { return log.count("instances are in use") == 1; }))
        << log.count("instances are in use");
  }
  EXPECT_EQ(answers(kLimit, kLimit + 1, 300), 0);
}

}  // namespace
