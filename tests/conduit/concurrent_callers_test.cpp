// Threads that call through one session at once, on the in-process conduit
// and on an anonymous conduit to a real child: each call gets its own
// answer, never another thread's, and none fails. HLXPIPE_CALLER_THREADS
// and HLXPIPE_CALLS_PER_THREAD set other sizes.
#include <gtest/gtest.h>

#include "hlxpipe/conduit/HLXPipeInternalConduit.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "support/concurrent_calls.h"
#include "support/conduit_fixture.h"

namespace {

int32_t callerThreads() { return hlxtest::countFromEnv("HLXPIPE_CALLER_THREADS", 16); }
int32_t callsPerThread() { return hlxtest::countFromEnv("HLXPIPE_CALLS_PER_THREAD", 300); }

// Every waiting thread polls the queue, so the threads serve each other's
// requests and take each other's answers off the queue: the answer must
// still reach the thread that waits for it.
TEST(ConcurrentCallers, ThreadsOnOneInProcessSessionEachGetTheirOwnAnswer) {
  hlxtest::ScopedFacility facility(new hlxtest::TestFacility("callers"));
  HLXPipeInternalConduit* conduit = HLXPipeInternalConduit::server(HLXPipe::Synchronous);
  HLXPipeSession* session = HLXPipeInternalConduit::connect();
  ASSERT_NE(session, nullptr);
  conduit->setReplyTimeout(30000);
  const hlxtest::CallTally tally = hlxtest::callConcurrently(
      conduit, session, "callers.echo", callerThreads(), callsPerThread());
  EXPECT_EQ(tally.wrong, 0) << "first: " << tally.firstWrong;
  EXPECT_EQ(tally.failed, 0);
  session->close(true);
  session->release();
  for (int i = 0; i < 1000 && conduit->poll() == 1; ++i) {
  }
  conduit->close(false, true, true);
  conduit->release();
}

TEST(ConcurrentCallers, ThreadsOnOneAnonymousConduitEachGetTheirOwnAnswer) {
  HLXPipeAnonymousConduit* conduit =
      HLXPipeAnonymousConduit::spawn(TStr(hlxtest::testProgram("facility_child").c_str()));
  ASSERT_NE(conduit, nullptr);
  conduit->setReplyTimeout(30000);
  const hlxtest::CallTally tally = hlxtest::callConcurrently(
      conduit, nullptr, "child.echo", callerThreads(), callsPerThread());
  EXPECT_EQ(tally.wrong, 0) << "first: " << tally.firstWrong;
  EXPECT_EQ(tally.failed, 0);
  conduit->close(false, true, true);
  EXPECT_TRUE(hlxtest::pollUntil(conduit, [&] { return conduit->inputHasEnded(); }, 10000));
  conduit->release();
}

}  // namespace
