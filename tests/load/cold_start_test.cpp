// Start-up and idle-exit races. Many clients that find no server start one
// at the same moment: every call is answered and one server is left serving.
// Calls that arrive around the idle deadline of a server with a short idle
// time are all answered, by that server or by a fresh one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "load/load_support.h"
#include "server/named_fixture.h"

namespace {

using hlxload::Outcome;

bool pong(const Outcome& outcome) {
  return outcome.status == 0 && hlxload::addressOf(outcome.out) == "test.RESP" &&
         hlxload::valuesOf(outcome.out, "REPL") == std::vector<std::string>{"pong"};
}

TEST(ColdStart, ClientsThatStartTheServerTogetherAreAllAnsweredByOneServer) {
  constexpr int32_t kClients = 20;
  const int32_t rounds = hlxload::scaled(3, 15);
  hlxload::Scratch scratch;
  int32_t failed = 0;
  int32_t notOne = 0;
  int32_t gaveUp = 0;
  for (int32_t round = 0; round < rounds; ++round) {
    const std::string prefix = hlxtest::uniquePrefix();
    const std::vector<std::string> commands(
        kClients, hlxload::sendCommand(prefix, 10000, "test.ping"));
    const std::vector<Outcome> outcomes = hlxload::runTogether(scratch, commands, 20000);
    int32_t wrong = 0;
    for (const Outcome& outcome : outcomes) {
      if (pong(outcome)) continue;
      if (++wrong <= 2) {
        ADD_FAILURE() << "round " << round << ": status " << outcome.status << "\n"
                      << outcome.out << outcome.err;
      }
    }
    failed += wrong;
    // Servers that lost the start give up at once; one goes on serving.
    std::vector<int32_t> servers;
    hlxload::waitFor([&] { return (servers = hlxload::serversOn(prefix)).size() <= 1; }, 5000);
    EXPECT_EQ(servers.size(), 1u) << "round " << round;
    notOne += servers.size() == 1 ? 0 : 1;
    for (const Outcome& outcome : outcomes) {
      gaveUp += hlxload::countLines(outcome.err, "server is already running");
    }
    hlxload::stopServersOn(prefix);
  }
  EXPECT_EQ(failed, 0);
  hlxload::figure(std::to_string(kClients) + " clients cold-starting one prefix, " +
                  std::to_string(rounds) + " rounds: " + std::to_string(failed) + " of " +
                  std::to_string(kClients * rounds) + " calls failed, " + std::to_string(notOne) +
                  " rounds without exactly one server left, " + std::to_string(gaveUp) +
                  " started servers gave up (\"already running\")");
}

// A sleep of ms milliseconds in a shell command line.
std::string sleepFor(int64_t ms) {
  return "sleep " + std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
}

// A server with the idle time in the background of a command line, and a
// first call that it answers 20 ms after its start.
std::string serverAndFirstCall(const std::string& prefix, int32_t idleMs) {
  return hlxload::serverCommand(prefix, idleMs) + " </dev/null >/dev/null 2>>server.log & " +
         "p=$!; sleep 0.02; " + hlxload::sendCommand(prefix, 5000, "test.ping").substr(5);
}

// How long a server with the idle time lives on after its last client has
// gone (the middle one of three runs).
int64_t lifetimeAfterACallMs(hlxload::Scratch& scratch, int32_t idleMs) {
  std::vector<std::string> commands;
  for (int32_t i = 0; i < 3; ++i) {
    commands.push_back(serverAndFirstCall(hlxtest::uniquePrefix(), idleMs) +
                       " >/dev/null; s=${EPOCHREALTIME/./}; wait $p; e=${EPOCHREALTIME/./}; " +
                       "echo $(( (e - s) / 1000 ))");
  }
  std::vector<int64_t> times;
  for (const Outcome& outcome : hlxload::runTogether(scratch, commands, 10000, 1)) {
    times.push_back(std::atoll(outcome.out.c_str()));
  }
  std::sort(times.begin(), times.end());
  return times[1];
}

// A server with a 200 ms idle time answers a first call; the second call
// comes within 15 ms of the moment that server would end, idle. Both are
// answered: the second by that server or, when it has gone, by one that the
// client starts.
TEST(ColdStart, CallsAroundTheIdleDeadlineAreAllAnswered) {
  constexpr int32_t kIdleMs = 200;
  constexpr int32_t kLanes = 8;
  const int32_t calls = hlxload::scaled(100, 800);
  hlxload::Scratch scratch;
  const int64_t deadline = lifetimeAfterACallMs(scratch, kIdleMs);
  ASSERT_GT(deadline, 0);
  std::vector<std::string> prefixes;
  std::vector<std::string> commands;
  for (int32_t i = 0; i < calls; ++i) {
    prefixes.push_back(hlxtest::uniquePrefix());
    const int64_t delayMs = std::max<int64_t>(0, deadline - 15 + (i * 7) % 31);
    commands.push_back(serverAndFirstCall(prefixes.back(), kIdleMs) + " && " + sleepFor(delayMs) +
                       " && " + hlxload::sendCommand(prefixes.back(), 5000, "test.ping"));
  }
  const std::vector<Outcome> outcomes = hlxload::runTogether(scratch, commands, 15000, kLanes);
  int32_t failed = 0;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    // Both calls answered: exit 0 (the calls are joined by &&), two pongs.
    if (outcomes[i].status == 0 && hlxload::countLines(outcomes[i].out, "REPL=pong") == 2) continue;
    if (++failed <= 3) {
      ADD_FAILURE() << "call " << i << ": status " << outcomes[i].status << "\n"
                    << outcomes[i].out << outcomes[i].err;
    }
  }
  EXPECT_EQ(failed, 0);
  for (const std::string& prefix : prefixes) hlxload::stopServersOn(prefix);
  hlxload::figure(std::to_string(calls) + " calls around a " + std::to_string(kIdleMs) +
                  " ms idle deadline (a server lived " + std::to_string(deadline) +
                  " ms after its last client): " + std::to_string(failed) + " failed");
}

}  // namespace
