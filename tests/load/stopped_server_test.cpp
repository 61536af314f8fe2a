// "--timeout" bounds the whole command: against a server that has been
// stopped (SIGSTOP), so that it takes connections into the system's queue
// but never answers, hlxpipe-send gives up within its time-out, handshake
// and goodbye included, and says so.
#include <gtest/gtest.h>

#include <string>

#include "load/load_support.h"
#include "server/named_fixture.h"

namespace {

TEST(StoppedServer, SendGivesUpWithinItsTimeOut) {
  constexpr int32_t kTimeoutMs = 2000;
  hlxload::Scratch scratch;
  // What starting and ending the program costs by itself on this machine
  // now (a sanitizer build on a busy machine takes a good part of a
  // second): the time-out bounds what the program does, within 10%.
  const hlxload::Outcome bare =
      hlxload::runOne(scratch, "exec " + hlxload::quote(hlxload::sendProgram()) + " --help", 15000);
  ASSERT_EQ(bare.status, 0) << bare.err;
  const int64_t boundMs = kTimeoutMs + kTimeoutMs / 10 + bare.elapsedMs;
  const std::string prefix = hlxtest::uniquePrefix();
  const int32_t server = hlxload::startServer(scratch, prefix, 30000, scratch.file("server.log"));
  ASSERT_GT(server, 0);
  const hlxload::Outcome warm =
      hlxload::runOne(scratch, hlxload::sendCommand(prefix, kTimeoutMs, "test.ping"), 15000);
  ASSERT_EQ(warm.status, 0) << warm.err;

  hlxload::signalProcess(server, "STOP");
  const hlxload::Outcome stopped =
      hlxload::runOne(scratch, hlxload::sendCommand(prefix, kTimeoutMs, "test.ping"), 15000);
  hlxload::signalProcess(server, "CONT");
  hlxload::signalProcess(server, "TERM");
  hlxload::stopServersOn(prefix);

  EXPECT_EQ(stopped.status, 1) << stopped.out << stopped.err;
  EXPECT_TRUE(stopped.out.empty()) << stopped.out;
  EXPECT_NE(stopped.err.find("hlxpipe-send: "), std::string::npos) << stopped.err;
  EXPECT_LE(stopped.elapsedMs, boundMs);
  hlxload::figure("hlxpipe-send --timeout " + std::to_string(kTimeoutMs) +
                  " against a stopped server: ended after " + std::to_string(stopped.elapsedMs) +
                  " ms with status " + std::to_string(stopped.status) + " (the bare program: " +
                  std::to_string(bare.elapsedMs) + " ms)");
}

}  // namespace
