// What code outside the library throws stops in the library: a session
// callback, a facility that overrides dispatch, a packet observer and a
// process-events callback. A sender that waits learns of the failure, the
// throw is logged, and the conduit goes on serving.
#include <gtest/gtest.h>

#include <stdexcept>

#include "hlxpipe/session/HLXPipeSession.h"
#include "support/conduit_fixture.h"

using hlxtest::LogCapture;
using hlxtest::Probe;
using hlxtest::ScopedFacility;
using hlxtest::str;
using hlxtest::TestFacility;

namespace {

// A facility whose own dispatch throws something that is no std::exception.
class OddFacility : public HLXPipeFacility {
 public:
  TStr facility() override { return TStr("odd"); }
  int32_t dispatch(HLXPipeSession*, HLXPipePacket*) override { throw 7; }
};

int32_t throwingCallback(HLXPipeSession*, HLXPipePacket*) {
  throw std::runtime_error("the callback gave up");
}

void throwingObserver(void*, bool, const HLXPipePacket&, int32_t) {
  throw std::logic_error("the observer gave up");
}

void throwingEvents(void*) { throw std::runtime_error("the events gave up"); }

// Feeds a synchronous request for the conduit's session id (0: a new one)
// and reads the answer; false when none came.
bool ask(Probe& probe, const char* address, int32_t sessionId, HLXPipePacket* answer) {
  HLXPipePacket request(address, nullptr, HLXPipe::Synchronous);
  request.setSessionId(sessionId);
  request.setSequence(9);
  probe.feedPacket(request);
  return probe.nextPacket(*answer);
}

}  // namespace

TEST(Thrown, EveryGuardedCallStopsWhatItThrowsAndServingGoesOn) {
  ScopedFacility test(new TestFacility);
  ScopedFacility odd(new OddFacility);
  LogCapture log;
  Probe probe(true);
  HLXPipeSession* session = probe.conduit->newSession();

  // The session callback: the request goes no further and is failed.
  const int32_t calls = TestFacility::calls;
  session->setCallback(&throwingCallback);
  HLXPipePacket answer;
  ASSERT_TRUE(ask(probe, "test.ping", session->id(), &answer));
  EXPECT_EQ(answer.attributeAsInt("RSCD"), 1);
  EXPECT_EQ(str(answer.attributeAsString("EMSG")), "the callback gave up");
  EXPECT_EQ(answer.sequence(), 9);
  EXPECT_EQ(TestFacility::calls, calls);
  EXPECT_TRUE(log.contains("The session callback threw: the callback gave up"));
  session->setCallback(nullptr);
  ASSERT_TRUE(ask(probe, "test.ping", session->id(), &answer));
  EXPECT_EQ(answer.attributeAsInt("PONG"), 1);

  // A dispatch of the facility's own.
  ASSERT_TRUE(ask(probe, "odd.anything", 0, &answer));
  EXPECT_EQ(str(answer.facilityAndCode()), "odd.RESP");
  EXPECT_EQ(answer.attributeAsInt("RSCD"), 1);
  EXPECT_EQ(str(answer.attributeAsString("EMSG")), "an exception that is not a std::exception");
  EXPECT_TRUE(log.contains("odd.anything threw: an exception that is not a std::exception"));

  // An observer that throws on every packet, read and written: each packet
  // is still served and its answer still written.
  probe.conduit->setPacketObserver(&throwingObserver, nullptr);
  ASSERT_TRUE(ask(probe, "test.ping", session->id(), &answer));
  EXPECT_EQ(answer.attributeAsInt("PONG"), 1);
  probe.conduit->setPacketObserver(nullptr, nullptr);
  EXPECT_TRUE(log.contains("The packet observer threw: the observer gave up"));

  // The process-events callback: the pass polls all the same.
  probe.conduit->setProcessEventsCallback(&throwingEvents, nullptr);
  HLXPipePacket ping("test.ping", nullptr, HLXPipe::Synchronous);
  ping.setSessionId(session->id());
  probe.feedPacket(ping);
  const int32_t before = TestFacility::calls;
  for (int32_t i = 0; i < 100 && TestFacility::calls == before; ++i) probe.conduit->yieldToSystem(10);
  EXPECT_EQ(TestFacility::calls, before + 1);
  probe.conduit->setProcessEventsCallback(nullptr, nullptr);
  EXPECT_TRUE(log.contains("The process-events callback threw: the events gave up"));
  ASSERT_TRUE(probe.nextPacket(answer));
  EXPECT_EQ(answer.attributeAsInt("PONG"), 1);

  session->close(false);
  session->release();
}
