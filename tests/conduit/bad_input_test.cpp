// Bad input from the pipe: lines that are not packet lines, foreign
// versions, odd ids, unknown facilities and codes, empty codes and
// attributes of the wrong type. Each gets the outcome the protocol gives
// it, and the conduit goes on serving.
#include <gtest/gtest.h>

#include "hlxpipe/session/HLXPipeSession.h"
#include "support/conduit_fixture.h"

using hlxtest::LogCapture;
using hlxtest::str;
using hlxtest::Probe;
using hlxtest::ScopedFacility;
using hlxtest::TestFacility;

namespace {

std::string item(const char* name, const TStr& value) {
  HLXDictionary dictionary;
  dictionary.set(name, value);
  return str(dictionary.marshalItem(name));
}

// Failure: an answer with a non-zero RSCD and an EMSG, for a request whose
// sender waits and that nothing could serve. Silent: served or refused, no
// answer (the sender does not wait, or it is an answer itself). Ignored: no
// packet at all; it makes no session either.
enum class Outcome { Index, Pong, Silent, Failure, Ignored };

struct Case {
  std::string line;
  Outcome outcome;
  const char* emsg = nullptr;  // the failure's text, where it matters
};

}  // namespace

TEST(BadInput, EveryLineGetsItsOutcomeAndServingGoesOn) {
  ScopedFacility test(new TestFacility);
  LogCapture log;
  Probe probe(true);
  const std::string longValue(100000, 'x');
  const Case cases[] = {
      {"garbage without any field", Outcome::Ignored},
      {"65537;test.ping;0;0;0;2", Outcome::Ignored},  // a foreign version
      {"65536", Outcome::Ignored},
      {"65536;;0;0;0;2", Outcome::Ignored},  // no address
      {"65536;.;0;0;0;2", Outcome::Ignored},
      {std::string("\x01\x02\xff;;;;;;", 10), Outcome::Ignored},
      {"65536;test.ping;abc;xyz;0;2", Outcome::Pong},  // ids that are no numbers read 0
      {"65536;test.ping;-5;0;0;2", Outcome::Pong},
      {"65536;test.ping;2147483647;0;0;2", Outcome::Pong},
      {"65536;test.ping;99999999999;0;0;2", Outcome::Pong},  // out of range reads 0
      {"65536;test.ping;0;0;0;2;not an item;;", Outcome::Pong},
      // A stray "\r" spoils the field it ends: 0, a sender that does not say.
      {"65536;test.ping;0;0;0;2\r", Outcome::Silent},
      {"65536;test.ping;0;0;zz;77", Outcome::Pong},  // any other value waits
      {std::string("65536;test.ping;0;0;0;2;") + item("BIG", TStr(longValue.c_str())), Outcome::Pong},
      // A sender that does not wait is served but never answered.
      {"65536;test.ping;0;0;0;1", Outcome::Silent},
      {"65536;test.ping;0;0;0;0", Outcome::Silent},
      {"65536;test.;0;0;0;1", Outcome::Silent},
      {"65536;test.nothing;0;0;0;1", Outcome::Silent},
      {"65536;nobody.nothing;0;0;0;1", Outcome::Silent},
      {"65536;nobody.index;0;0;0;1", Outcome::Silent},
      {"65536;test.;0;0;0;2", Outcome::Index},  // empty code: "index"
      // The system facility takes names nobody registered, but its built-in
      // codes do not pretend that such a facility exists.
      {"65536;nobody.index;0;0;0;2", Outcome::Failure, "no facility \"nobody\""},
      {"65536;nobody.;0;0;0;2", Outcome::Failure, "no facility \"nobody\""},
      {"65536;nobody.methodInformation;0;0;0;2", Outcome::Failure, "no facility \"nobody\""},
      {"65536;system.cndCnct;0;0;0;2", Outcome::Failure},  // no CPID
      {"65536;system.cndCnct;0;0;0;2;" + item("CPID", TStr("42")), Outcome::Failure},
      {"65536;test.nothing;0;0;0;2", Outcome::Failure,
       "no function \"nothing\" in facility \"test\""},
      {"65536;system.RESP;0;0;0;2", Outcome::Silent},  // an answer is never answered
      {"65536;system.RESP;0;0;0;1", Outcome::Silent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    const int32_t before = probe.conduit->totalConnections();
    probe.feed(c.line + "\n");
    if (c.outcome == Outcome::Silent || c.outcome == Outcome::Ignored) {
      EXPECT_TRUE(probe.silent(200));
    } else {
      HLXPipePacket answer;
      ASSERT_TRUE(probe.nextPacket(answer));
      EXPECT_EQ(str(answer.code()), "RESP");
      if (c.outcome == Outcome::Failure) {
        EXPECT_NE(answer.attributeAsInt("RSCD"), 0);
        EXPECT_FALSE(answer.attributeAsString("EMSG").isEmpty());
        if (c.emsg != nullptr) {
          EXPECT_EQ(str(answer.attributeAsString("EMSG")), c.emsg);
        }
        EXPECT_FALSE(answer.hasAttribute("MLST"));
      } else {
        if (c.outcome == Outcome::Pong) {
          EXPECT_EQ(answer.attributeAsInt("PONG"), 1);
        } else {
          EXPECT_TRUE(answer.hasStringListAttribute("MLST"));
        }
        EXPECT_EQ(answer.attributeAsInt("RSCD"), 0);
      }
    }
    EXPECT_EQ(probe.conduit->totalConnections() - before, c.outcome == Outcome::Ignored ? 0 : 1);
  }
  EXPECT_TRUE(log.contains("Ignored a line that is no packet from process"));
  EXPECT_TRUE(log.contains("Not answered (the sender does not wait) nobody.nothing"));
  // A connect with a text CPID bound nothing.
  for (int32_t id = 10; id < 10000; ++id) {
    HLXPipeSession* session = probe.conduit->findSession(id);
    if (session != nullptr) {
      EXPECT_EQ(session->writerIndex(), 0);
    }
  }
  EXPECT_TRUE(log.contains("incoming packet had bad session id : -5. Creating a new session."));

  // An empty line waits until something follows it, then is ignored; the
  // line after it is still served, and is the only one answered.
  const int32_t before = probe.conduit->totalConnections();
  probe.feed("\n");
  EXPECT_TRUE(probe.silent(100));
  HLXPipePacket ping("test.ping", nullptr, HLXPipe::Synchronous);
  probe.feedPacket(ping);
  HLXPipePacket first;
  ASSERT_TRUE(probe.nextPacket(first));
  EXPECT_EQ(first.attributeAsInt("PONG"), 1);
  EXPECT_TRUE(probe.silent(200));
  EXPECT_EQ(probe.conduit->totalConnections() - before, 1);
}

TEST(BadInput, SessionEndsFromThePeerDoNotStopTheConduit) {
  ScopedFacility test(new TestFacility);
  Probe probe(true);
  // The peer ends a conversation and then the system session; unknown ids
  // and repeated ends are harmless.
  for (const char* line : {"65536;system.ssnTerm;0;0;0;2", "65536;system.ssnTerm;12345;0;0;2",
                           "65536;system.cndTerm;777;0;0;2"}) {
    probe.feed(std::string(line) + "\n");
    HLXPipePacket answer;
    ASSERT_TRUE(probe.nextPacket(answer)) << line;
    EXPECT_EQ(str(answer.attributeAsString("RCOD")), str(TStr(line).mid(13, 7)));
  }
  // A one-way end is not answered.
  probe.feed("65536;system.ssnTerm;0;0;0;1\n");
  EXPECT_TRUE(probe.silent(200));
  HLXPipePacket ping("test.ping", nullptr, HLXPipe::Synchronous);
  probe.feedPacket(ping);
  HLXPipePacket answer;
  ASSERT_TRUE(probe.nextPacket(answer));
  EXPECT_EQ(answer.attributeAsInt("PONG"), 1);
}
