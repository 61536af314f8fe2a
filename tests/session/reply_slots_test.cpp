// Several requests waiting on one session at once: each answer reaches the
// request whose sequence it carries, in whatever order the answers come,
// and one caller's cancel leaves the others waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "hlxpipe/session/HLXPipeSession.h"
#include "support/conduit_fixture.h"

using hlxtest::Probe;

TEST(ReplySlots, AnswersInReverseOrderReachTheirOwnCallers) {
  constexpr int32_t kCallers = 3;
  Probe probe(false);
  probe.conduit->setReplyTimeout(5000);
  HLXPipeSession* session = probe.conduit->newSession();
  session->setPartnerId(55);
  std::vector<int32_t> results(kCallers, -1);
  std::vector<int32_t> marks(kCallers, -1);
  std::vector<std::thread> callers;
  for (int32_t t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      HLXPipePacket request("test.ping", nullptr, HLXPipe::Synchronous);
      request.setAttribute("MARK", t);
      HLXPipePacket reply;
      results[static_cast<size_t>(t)] = session->send(&request, &reply);
      marks[static_cast<size_t>(t)] = reply.attributeAsInt("MARK");
    });
  }
  std::map<int32_t, int32_t> sequenceOf;  // mark -> sequence
  for (int32_t t = 0; t < kCallers; ++t) {
    HLXPipePacket sent;
    ASSERT_TRUE(probe.nextPacket(sent));
    sequenceOf[sent.attributeAsInt("MARK")] = sent.sequence();
  }
  // A thread that waits for nothing cancels nothing of the others.
  session->cancelWaitForPacket();
  for (int32_t t = kCallers - 1; t >= 0; --t) {
    HLXPipePacket answer("test.RESP", nullptr, HLXPipe::Asynchronous);
    answer.setSessionId(session->id());
    answer.setPartnerSessionId(55);
    answer.setSequence(sequenceOf[t]);
    answer.setAttribute("MARK", t);
    probe.feedPacket(answer);
  }
  for (std::thread& caller : callers) caller.join();
  for (int32_t t = 0; t < kCallers; ++t) {
    EXPECT_EQ(results[static_cast<size_t>(t)], 0) << t;
    EXPECT_EQ(marks[static_cast<size_t>(t)], t) << t;
  }
  session->close(false);
  session->release();
}

// The legacy pair, prepareToWaitForPacket then waitForPacket, takes
// whatever comes next while another caller's numbered request waits on the
// same session: that caller still gets its own answer.
TEST(ReplySlots, WaitForWhateverComesBesideANumberedRequest) {
  Probe probe(false);
  probe.conduit->setReplyTimeout(5000);
  HLXPipeSession* session = probe.conduit->newSession();
  session->setPartnerId(55);
  std::atomic<int32_t> result{-1};
  HLXPipePacket reply;
  std::thread caller([&] {
    HLXPipePacket request("test.ping", nullptr, HLXPipe::Synchronous);
    result = session->send(&request, &reply);
  });
  HLXPipePacket sent;
  ASSERT_TRUE(probe.nextPacket(sent));
  session->prepareToWaitForPacket();
  HLXPipePacket note("test.note", nullptr, HLXPipe::Asynchronous);
  note.setSessionId(session->id());
  note.setPartnerSessionId(55);
  probe.feedPacket(note);
  HLXPipePacket answer("test.RESP", nullptr, HLXPipe::Asynchronous);
  answer.setSessionId(session->id());
  answer.setPartnerSessionId(55);
  answer.setSequence(sent.sequence());
  probe.feedPacket(answer);
  HLXPipePacket next;
  EXPECT_EQ(session->waitForPacket(&next, 100), 0);
  EXPECT_EQ(hlxtest::str(next.facilityAndCode()), "test.note");
  caller.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(hlxtest::str(reply.facilityAndCode()), "test.RESP");
  EXPECT_EQ(reply.sequence(), sent.sequence());
  session->close(false);
  session->release();
}
