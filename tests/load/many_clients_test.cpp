// Many hlxpipe-send processes against one running hlxpipe-server, all
// started at the same moment: 250 are all answered, round after round; past
// the server's instance limit each client is served or refused with a clear
// error within its time-out, and the server still serves afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "load/load_support.h"
#include "server/named_fixture.h"

namespace {

using hlxload::Outcome;

// The echo requests of one round, each with a secret of its own.
std::vector<std::string> echoCommands(const std::string& prefix, int32_t count, int32_t timeoutMs,
                                      const std::string& tag) {
  std::vector<std::string> commands;
  for (int32_t i = 0; i < count; ++i) {
    commands.push_back(hlxload::sendCommand(prefix, timeoutMs,
                                            "test.echo SECRET=" + tag + "-" + std::to_string(i)));
  }
  return commands;
}

// True when the client printed exactly its own echo.
bool ownEcho(const Outcome& outcome, const std::string& secret) {
  return outcome.status == 0 && hlxload::addressOf(outcome.out) == "test.RESP" &&
         hlxload::valuesOf(outcome.out, "SECRET") == std::vector<std::string>{secret};
}

class ManyClients : public hlxload::ServerTest {};

// 250 at once: each one answered with its own echo, round after round, by
// the one server that was running (no client had to start another).
TEST_F(ManyClients, TwoHundredFiftyAtOnceAreAllAnswered) {
  constexpr int32_t kClients = 250;
  const int32_t rounds = hlxload::scaled(2, 6);
  int32_t failures = 0;
  for (int32_t round = 0; round < rounds; ++round) {
    const std::string tag = "r" + std::to_string(round);
    const std::vector<Outcome> outcomes =
        hlxload::runTogether(scratch_, echoCommands(prefix_, kClients, 10000, tag), 20000);
    int32_t wrong = 0;
    for (int32_t i = 0; i < kClients; ++i) {
      const Outcome& outcome = outcomes[static_cast<size_t>(i)];
      if (ownEcho(outcome, tag + "-" + std::to_string(i))) continue;
      if (++wrong <= 3) {
        ADD_FAILURE() << "round " << round << " client " << i << ": status " << outcome.status
                      << " after " << outcome.elapsedMs << " ms\n"
                      << outcome.out << outcome.err << "server log:\n" << serverLog();
      }
    }
    failures += wrong;
    EXPECT_EQ(wrong, 0) << "round " << round;
    EXPECT_TRUE(hlxload::processAlive(server_)) << "round " << round;
  }
  EXPECT_EQ(hlxload::serversOn(prefix_), std::vector<int32_t>{server_});
  hlxload::figure("250 clients at once, " + std::to_string(rounds) + " rounds: " +
                  std::to_string(failures) + " of " + std::to_string(rounds * kClients) +
                  " not answered with their own echo");
}

// 300 at once, more than the server has pipe instances for: every client
// ends within its time-out, either answered with its own echo or refused
// with a clear error (exit 1 and an "hlxpipe-send:" line), and afterwards
// the server is still there and serves a new client.
TEST_F(ManyClients, ThreeHundredAtOnceAreServedOrRefusedInTimeAndTheServerGoesOn) {
  constexpr int32_t kClients = 300;
  constexpr int32_t kTimeoutMs = 8000;
  const std::vector<Outcome> outcomes =
      hlxload::runTogether(scratch_, echoCommands(prefix_, kClients, kTimeoutMs, "x"), 20000);
  int32_t answered = 0;
  int32_t refused = 0;
  int32_t bad = 0;
  int64_t slowest = 0;
  for (int32_t i = 0; i < kClients; ++i) {
    const Outcome& outcome = outcomes[static_cast<size_t>(i)];
    slowest = std::max(slowest, outcome.elapsedMs);
    const bool inTime = !outcome.killed() && outcome.elapsedMs <= kTimeoutMs + kTimeoutMs / 2;
    if (inTime && ownEcho(outcome, "x-" + std::to_string(i))) {
      ++answered;
    } else if (inTime && outcome.status == 1 && outcome.out.empty() &&
               outcome.err.find("hlxpipe-send: ") != std::string::npos) {
      ++refused;
    } else if (++bad <= 3) {
      ADD_FAILURE() << "client " << i << ": status " << outcome.status << " after "
                    << outcome.elapsedMs << " ms\n"
                    << outcome.out << outcome.err;
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(answered + refused, kClients);
  EXPECT_TRUE(hlxload::processAlive(server_));

  const Outcome after =
      hlxload::runOne(scratch_, hlxload::sendCommand(prefix_, 5000, "test.echo SECRET=after"), 15000);
  EXPECT_TRUE(ownEcho(after, "after")) << after.status << "\n" << after.out << after.err;
  EXPECT_EQ(hlxload::serversOn(prefix_), std::vector<int32_t>{server_});
  hlxload::figure("300 clients at once: " + std::to_string(answered) + " answered, " +
                  std::to_string(refused) + " refused clearly, " + std::to_string(bad) +
                  " hung, failed unclearly or were answered wrongly; slowest " +
                  std::to_string(slowest) + " ms; a later client " +
                  (ownEcho(after, "after") ? "was" : "was NOT") + " served");
}

}  // namespace
