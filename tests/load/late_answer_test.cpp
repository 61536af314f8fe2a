// Answers are matched to their requests. The server's first answer comes
// after the client's reply time-out has run out; every later request must
// still get its own answer, never the late one or its neighbour's.
#include <gtest/gtest.h>

#include <string>

#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "load/load_support.h"
#include "server/named_fixture.h"

namespace {

constexpr int32_t kReplyTimeoutMs = 1000;  // shorter than the server's first delay

// Sends "late.count" with N; the N of the answer, -1 without an answer.
int32_t countOnce(HLXPipeNamedConduit* conduit, int32_t n) {
  HLXPipePacket request(TStr("late.count"), nullptr, HLXPipe::Synchronous);
  request.setAttribute(TStr("N"), n);
  HLXPipePacket answer(HLXPipe::Unspecified);
  if (conduit->send(&request, &answer, 0) != 0) return -1;
  if (answer.facilityAndCode() != "late.RESP") return -2;
  return answer.attributeAsInt(TStr("N"));
}

TEST(LateAnswer, AfterATimeOutEveryRequestGetsItsOwnAnswer) {
  const std::string prefix = hlxtest::uniquePrefix();
  const int32_t requests = hlxload::scaled(200, 1000);
  HLXPipeNamedConduit* conduit = HLXPipeNamedConduit::connect(
      TStr(hlxload::childProgram("late_server").c_str()), TStr(prefix.c_str()), 5000);
  ASSERT_NE(conduit, nullptr);
  ASSERT_TRUE(conduit->handshakeAnswered());
  conduit->setReplyTimeout(kReplyTimeoutMs);

  // The first answer is held past the time-out: this request fails...
  EXPECT_EQ(countOnce(conduit, 0), -1);
  // ...and its answer, arriving later, belongs to no other request. The
  // next one was sent while the server held the first: it is answered in
  // time, once the server goes on.
  int32_t wrong = 0;
  int32_t unanswered = 0;
  int32_t firstWrong = -1;
  for (int32_t n = 1; n <= requests; ++n) {
    const int32_t got = countOnce(conduit, n);
    if (got == -1) {
      ++unanswered;
    } else if (got != n) {
      if (firstWrong < 0) firstWrong = n;
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << "request " << firstWrong << " was the first given another's answer";
  EXPECT_EQ(unanswered, 0);
  conduit->close(true, true, true);
  conduit->release();
  hlxload::figure("after one time-out, " + std::to_string(requests) + " requests: " +
                  std::to_string(wrong) + " given another request's answer, " +
                  std::to_string(unanswered) + " unanswered");
}

}  // namespace
