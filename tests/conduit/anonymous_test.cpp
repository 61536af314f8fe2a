// Anonymous conduit tests: a parent that spawns the real facility_child
// program and talks to it over the child's standard input and output.
#include <gtest/gtest.h>

#include "hlxpipe/session/HLXPipeSession.h"
#include "platform/platform.h"
#include "support/conduit_fixture.h"

using hlxtest::LogCapture;

namespace {

HLXPipeAnonymousConduit* spawnChild() {
  return HLXPipeAnonymousConduit::spawn(TStr(hlxtest::testProgram("facility_child").c_str()));
}

// Sends a synchronous request on a new session and returns the result.
int32_t ask(HLXPipeConduit* conduit, const char* address, HLXPipePacket& reply) {
  HLXPipeSession* session = conduit->newSession();
  HLXPipePacket request(address, nullptr, HLXPipe::Synchronous);
  request.setAttribute("WORD", TStr("hello"));
  const int32_t result = session->send(&request, &reply);
  session->close(false);
  session->release();
  return result;
}

void endChild(HLXPipeAnonymousConduit* conduit) {
  conduit->close(false, true, true);
  // The child's standard input has ended; it ends and its output with it.
  EXPECT_TRUE(hlxtest::pollUntil(conduit, [&] { return conduit->inputHasEnded(); }, 10000));
  conduit->release();
}

}  // namespace

TEST(AnonymousConduit, SpawnOfAMissingProgramGivesNull) {
  EXPECT_EQ(HLXPipeAnonymousConduit::spawn("/nonexistent/facility_child"), nullptr);
}

TEST(AnonymousConduit, SpawnedChildAnswersSynchronousRequests) {
  HLXPipeAnonymousConduit* conduit = spawnChild();
  ASSERT_NE(conduit, nullptr);
  conduit->setReplyTimeout(10000);  // a fault must not hang the run
  EXPECT_TRUE(conduit->isServer());
  EXPECT_EQ(conduit->synchronicity(), HLXPipe::Synchronous);
  HLXPipeReadEndpoint reader;
  HLXPipeWriteEndpoint writer;
  EXPECT_TRUE(conduit->readerForKey(0, reader));
  EXPECT_TRUE(conduit->writerForKey(0, writer));
  EXPECT_EQ(conduit->activeConnections(), 1);
  ASSERT_NE(conduit->childProcess(), nullptr);

  HLXPipePacket reply;
  ASSERT_EQ(ask(conduit, "child.echo", reply), 0);
  EXPECT_EQ(std::string(reply.facilityAndCode().data()), "child.RESP");
  EXPECT_EQ(std::string(reply.attributeAsString("WORD").data()), "hello");
  EXPECT_EQ(reply.attributeAsInt("PID"), conduit->childProcess()->pid());

  // close() without arguments changes nothing; a copy shares the child.
  EXPECT_EQ(conduit->close(), 0);
  {
    HLXPipeAnonymousConduit copy(*conduit);
    EXPECT_EQ(copy.childProcess(), conduit->childProcess());
  }
  ASSERT_EQ(ask(conduit, "child.index", reply), 0);
  EXPECT_EQ(reply.attributeAsStringList("MLST").count(), 5);
  endChild(conduit);
}

TEST(AnonymousConduit, CndTermEndsTheChild) {
  LogCapture log;
  HLXPipeAnonymousConduit* conduit = spawnChild();
  ASSERT_NE(conduit, nullptr);
  conduit->setReplyTimeout(10000);
  HLXPipePacket reply;
  ASSERT_EQ(ask(conduit, "child.echo", reply), 0);
  EXPECT_EQ(conduit->close(true, true, true), 0);
  EXPECT_TRUE(log.contains("  packet received: system.RESP"));
  EXPECT_FALSE(log.contains("No reply for session"));
  EXPECT_TRUE(hlxtest::pollUntil(conduit, [&] { return conduit->inputHasEnded(); }, 10000));
  conduit->release();
}

TEST(AnonymousConduit, ChildThatDiesMidRequestEndsTheWait) {
  LogCapture log;
  HLXPipeAnonymousConduit* conduit = spawnChild();
  ASSERT_NE(conduit, nullptr);
  // No reply time-out: the end of the pipe alone must end the wait.
  const uint64_t start = hlxpipe::platform::monotonicMs();
  HLXPipePacket reply;
  EXPECT_EQ(ask(conduit, "child.die", reply), 1);
  EXPECT_LT(hlxpipe::platform::monotonicMs() - start, 10000u);
  EXPECT_TRUE(log.contains("No reply for session"));
  EXPECT_TRUE(log.contains("the input has ended"));
  EXPECT_TRUE(conduit->inputHasEnded());
  conduit->close(false, true, true);
  conduit->release();
}
