// Threads of one client that call through the same named conduit at once:
// each call gets its own answer, never another thread's, and none fails.
// The full figure (HLXPIPE_LOAD_FULL=1) is 64 threads of 10000 calls; the
// default keeps the suite short. HLXPIPE_CALLER_THREADS and
// HLXPIPE_CALLS_PER_THREAD set other sizes.
#include <gtest/gtest.h>

#include <string>

#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "load/load_support.h"
#include "server/named_fixture.h"
#include "support/concurrent_calls.h"

namespace {

TEST(ConcurrentCallers, ThreadsOnOneNamedConduitEachGetTheirOwnAnswer) {
  const int32_t threads = hlxtest::countFromEnv("HLXPIPE_CALLER_THREADS", hlxload::scaled(16, 64));
  const int32_t calls = hlxtest::countFromEnv("HLXPIPE_CALLS_PER_THREAD", hlxload::scaled(500, 10000));
  const std::string prefix = hlxtest::uniquePrefix();
  HLXPipeNamedConduit* conduit = HLXPipeNamedConduit::connect(
      TStr(hlxload::serverProgram().c_str()), TStr(prefix.c_str()), 10000);
  ASSERT_NE(conduit, nullptr);
  ASSERT_TRUE(conduit->handshakeAnswered());
  conduit->setReplyTimeout(30000);  // a lost answer fails its call, never hangs the run
  const hlxtest::CallTally tally =
      hlxtest::callConcurrently(conduit, nullptr, "test.echo", threads, calls);
  EXPECT_EQ(tally.wrong, 0) << "first: " << tally.firstWrong;
  EXPECT_EQ(tally.failed, 0);
  conduit->close(true, true, true);
  conduit->release();
  hlxload::figure(std::to_string(threads) + " threads x " + std::to_string(calls) +
                  " calls on one named conduit: " + std::to_string(tally.wrong) +
                  " given another call's answer, " + std::to_string(tally.failed) + " failed");
}

}  // namespace
