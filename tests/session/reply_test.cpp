// Answers matched to their requests: a waiting sender takes only the answer
// that carries its request's sequence number (or an answer from a peer that
// copies none); late answers and the partner's own requests go their usual
// way.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hlxpipe/session/HLXPipeSession.h"
#include "support/conduit_fixture.h"

using hlxtest::Probe;
using hlxtest::ScopedFacility;
using hlxtest::TestFacility;
using hlxtest::str;

namespace {

// A packet line addressed to session as the partner (id 55) writes it.
HLXPipePacket fromPartner(const char* address, HLXPipeSession* session, int32_t sequence,
                          HLXPipe::Synchronicity sync, int32_t mark) {
  HLXPipePacket packet(address, nullptr, sync);
  packet.setSessionId(session->id());
  packet.setPartnerSessionId(55);
  packet.setSequence(sequence);
  packet.setAttribute("MARK", mark);
  return packet;
}

}  // namespace

TEST(ReplyMatching, OnlyTheAnswerOfThisRequestEndsTheWait) {
  ScopedFacility test(new TestFacility);
  hlxtest::LogCapture log;
  struct Case {
    const char* name;
    bool peerCopiesSequence;  // false: a peer that answers with sequence 0
  };
  for (const Case c : {Case{"copies", true}, Case{"copies none", false}}) {
    SCOPED_TRACE(c.name);
    Probe probe(false);
    probe.conduit->setReplyTimeout(5000);
    HLXPipeSession* session = probe.conduit->newSession();
    session->setPartnerId(55);
    HLXPipePacket reply;
    std::atomic<int32_t> result{-1};
    std::thread sender([&] {
      HLXPipePacket request("test.ping", nullptr, HLXPipe::Synchronous);
      result = session->send(&request, &reply);
    });
    HLXPipePacket sent;
    ASSERT_TRUE(probe.nextPacket(sent));
    const int32_t sequence = sent.sequence();
    EXPECT_NE(sequence, 0);
    // A late answer to an earlier request, then a request of the partner's
    // own, then the answer: only the last one ends the wait.
    probe.feedPacket(fromPartner("test.RESP", session, sequence + 7, HLXPipe::Asynchronous, 1));
    probe.feedPacket(fromPartner("test.ping", session, 0, HLXPipe::Synchronous, 2));
    probe.feedPacket(fromPartner("test.RESP", session, c.peerCopiesSequence ? sequence : 0,
                                 HLXPipe::Asynchronous, 3));
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reply.attributeAsInt("MARK"), 3);
    // The partner's request was served as any request is.
    HLXPipePacket pong;
    ASSERT_TRUE(probe.nextPacket(pong));
    EXPECT_EQ(str(pong.attributeAsString("RCOD")), "ping");
    EXPECT_EQ(pong.attributeAsInt("PONG"), 1);
    session->close(false);
    session->release();
  }
}

TEST(ReplyMatching, TheAnswerCarriesTheRequestsSequence) {
  ScopedFacility test(new TestFacility);
  Probe probe(true);
  for (const char* address : {"test.ping", "test.fail", "test.nothing", "nobody.nothing"}) {
    HLXPipePacket request(address, nullptr, HLXPipe::Synchronous);
    request.setSequence(4711);
    probe.feedPacket(request);
    HLXPipePacket answer;
    ASSERT_TRUE(probe.nextPacket(answer)) << address;
    EXPECT_EQ(answer.sequence(), 4711) << address;
  }
}
