// Answers that carry no sequence number, from a server that speaks the line
// by hand (raw_answerer). Once the server's answers have carried their
// requests' numbers, an answer without one is nobody's reply: the caller
// gets the answer that carries its number. A server that never copies
// numbers still has its answers taken.
#include <gtest/gtest.h>

#include <string>

#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "load/load_support.h"
#include "server/named_fixture.h"

namespace {

TEST(UnnumberedAnswers, TakenOnlyFromAPeerThatNeverNumbersItsAnswers) {
  struct Case {
    const char* mode;  // how raw_answerer answers
  };
  for (const Case c : {Case{"stale"}, Case{"nocopy"}}) {
    SCOPED_TRACE(c.mode);
    const std::string prefix = hlxtest::uniquePrefix() + "-" + c.mode;
    HLXPipeNamedConduit* conduit = HLXPipeNamedConduit::connect(
        TStr(hlxload::childProgram("raw_answerer").c_str()), TStr(prefix.c_str()), 10000);
    ASSERT_NE(conduit, nullptr);
    ASSERT_TRUE(conduit->handshakeAnswered());
    conduit->setReplyTimeout(5000);
    int32_t wrong = 0;
    int32_t failed = 0;
    for (int32_t n = 0; n < 20; ++n) {
      const std::string token = "call" + std::to_string(n);
      HLXPipePacket request(TStr("raw.ask"), nullptr, HLXPipe::Synchronous);
      request.setAttribute(TStr("TOK"), TStr(token.c_str()));
      HLXPipePacket answer(HLXPipe::Unspecified);
      if (conduit->send(&request, &answer, 0) != 0) {
        ++failed;
      } else if (answer.attributeAsString(TStr("TOK")) != TStr(token.c_str())) {
        ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0);
    conduit->close(true, true, true);
    conduit->release();
  }
}

}  // namespace
