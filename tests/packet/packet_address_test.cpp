// Addresses that would break the one-line framing of the packet line: a
// facility or code holding ";", "\n" or "\r". Every way in refuses them
// (null packet, one logged error), the line writer never writes them, the
// line reader refuses them, and over real pipes such a text puts no second
// packet on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hlxpipe/packet/HLXPipePacket.h"
#include "support/conduit_fixture.h"

using hlxtest::LogCapture;
using hlxtest::Probe;
using hlxtest::ScopedFacility;
using hlxtest::str;
using hlxtest::TestFacility;

namespace {

// What a packet line must never carry in its address: each text shows how
// the part appears in the refusal, escaped.
struct BadText {
  std::string text;
  const char* shown;
};

const BadText kBadTexts[] = {
    {"ping;0;0;0;1", "ping;0;0;0;1"},
    {"ping\n65536;system.cndTerm;1;1;0;1", "ping\\x0A65536;system.cndTerm;1;1;0;1"},
    {"ping\r", "ping\\x0D"},
    {";", ";"},
    {"\n", "\\x0A"},
    {"a\r\nb", "a\\x0D\\x0Ab"},
    // Short parts, the breaker at the front, inside or at the end.
    {";abc", ";abc"},
    {"ab;cd", "ab;cd"},
    {"abcdef\n", "abcdef\\x0A"},
};

// The ways an address gets into a packet. Each starts from a packet that
// holds "test.ping", so that a refusal visibly clears it.
enum class Entry {
  SetFacility,
  SetCode,
  SetFacilityAndCode,
  OneTextCtor,
  PairCtorFacility,
  PairCtorCode
};

HLXPipePacket* makeWith(Entry entry, const TStr& bad) {
  switch (entry) {
    case Entry::OneTextCtor:
      return new HLXPipePacket(TStr("test.") + bad);
    case Entry::PairCtorFacility:
      return new HLXPipePacket(bad, TStr("ping"));
    case Entry::PairCtorCode:
      return new HLXPipePacket(TStr("test"), bad);
    default:
      break;
  }
  auto* packet = new HLXPipePacket(TStr("test.ping"));
  if (entry == Entry::SetFacility) packet->setFacility(bad);
  if (entry == Entry::SetCode) packet->setCode(bad);
  if (entry == Entry::SetFacilityAndCode) packet->setFacilityAndCode(TStr("test.") + bad);
  return packet;
}

TEST(PacketAddressCheck, EveryEntryRefusesLineBreakingTextsTable) {
  const Entry entries[] = {Entry::SetFacility, Entry::SetCode,          Entry::SetFacilityAndCode,
                           Entry::OneTextCtor, Entry::PairCtorFacility, Entry::PairCtorCode};
  for (const BadText& bad : kBadTexts) {
    for (const Entry entry : entries) {
      SCOPED_TRACE(std::string(bad.shown) + " via entry " +
                   std::to_string(static_cast<int>(entry)));
      LogCapture log;
      HLXPipePacket* packet = makeWith(entry, TStr(bad.text));
      EXPECT_TRUE(packet->isNull());
      EXPECT_TRUE(packet->facility().isEmpty());
      EXPECT_TRUE(packet->code().isEmpty());
      const std::vector<std::string> refusals = log.matching("Refused packet");
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_NE(refusals[0].find(bad.shown), std::string::npos) << refusals[0];
      EXPECT_EQ(refusals[0].find('\n'), std::string::npos);
      // What is written for it is a single line with an empty address.
      const TStr line = packet->marshal(true);
      EXPECT_EQ(str(line), "65536;.;0;0;0;0");
      packet->release();
    }
  }
}

// Texts that are odd but cannot break the line stay accepted as they are.
TEST(PacketAddressCheck, OtherBytesAreKept) {
  const std::string texts[] = {"a b.c d",       "tab\t.x", std::string("nul\0.x", 6),
                               "caf\xc3\xa9.x", "x.a.b.c", "\x1b[2J.x"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    LogCapture log;
    const HLXPipePacket packet{TStr(text)};
    EXPECT_EQ(str(packet.facilityAndCode()), text);
    EXPECT_FALSE(log.contains("Refused"));
    HLXPipePacket back;
    back.unmarshal(packet.marshal(false));
    EXPECT_EQ(str(back.facilityAndCode()), text);
  }
}

// A derived packet spells its own address; marshal still never writes one
// that breaks the line.
class SpelledPacket : public HLXPipePacket {
 public:
  explicit SpelledPacket(const char* spelling)
      : HLXPipePacket(TStr("test.ping")), spelling_(spelling) {}
  TStr facilityAndCode() const override { return TStr(spelling_); }

 private:
  const char* spelling_;
};

TEST(PacketAddressCheck, MarshalRefusesWhatADerivedPacketSpells) {
  for (const BadText& bad : kBadTexts) {
    SCOPED_TRACE(bad.shown);
    LogCapture log;
    SpelledPacket packet(bad.text.c_str());
    const TStr line = packet.marshal(true);
    EXPECT_TRUE(line.isNull());
    const std::vector<std::string> refusals = log.matching("Refused to write packet address");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find(bad.shown), std::string::npos) << refusals[0];
  }
  const SpelledPacket fine("x.y");
  EXPECT_EQ(str(fine.marshal(false)), "65536;x.y;0;0;0;0");
}

TEST(PacketAddressCheck, UnmarshalRefusesLinesWithALineEndInTheAddress) {
  struct Case {
    std::string line;
    const char* shown;
  };
  const Case cases[] = {
      {"65536;test.ping\r;5;6;7;1;A=i1", "test.ping\\x0D"},
      {"65536;test.ping\n65536;system.cndTerm;1;1;0;1", "test.ping\\x0A65536"},
      {"65536;\r", "\\x0D"},
      {"65536;a\nb.c;1;2;3;2", "a\\x0Ab.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    LogCapture log;
    // A filled packet: the refusal leaves it null and reads nothing else.
    HLXPipePacket packet(TStr("old.code"));
    packet.setSessionId(9);
    packet.setAttribute(TStr("KEEP"), 1);
    packet.unmarshal(TStr(c.line));
    EXPECT_TRUE(packet.isNull());
    EXPECT_TRUE(packet.facility().isEmpty());
    EXPECT_EQ(packet.sessionId(), 9);
    EXPECT_FALSE(packet.hasAttribute(TStr("A")));
    EXPECT_TRUE(packet.hasAttribute(TStr("KEEP")));
    const std::vector<std::string> refusals = log.matching("Refused packet line");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find(c.shown), std::string::npos) << refusals[0];
  }
}

// Over real pipes: a conduit that is handed a line-breaking address sends no
// second packet, and a peer's line with "\r" in its address is not served
// as the facility it names.
TEST(PacketAddressCheck, NoSecondPacketOnTheWire) {
  ScopedFacility test(new TestFacility);
  LogCapture log;
  Probe probe(true);
  ASSERT_NE(probe.conduit, nullptr);

  SpelledPacket forged("test.ping;0;0;0;1\n65536;system.cndTerm;1;1;0;1");
  forged.setSynchronicity(HLXPipe::Asynchronous);
  (void)probe.conduit->send(&forged, nullptr, 0);
  HLXPipePacket plain(TStr("test.ping\n65536;system.cndTerm;1;1;0;1"), nullptr,
                      HLXPipe::Asynchronous);
  (void)probe.conduit->send(&plain, nullptr, 0);
  std::string line;
  while (probe.nextLine(line, 300)) {
    EXPECT_EQ(line.find("cndTerm"), std::string::npos) << line;
  }

  const int32_t calls = TestFacility::calls.load();
  const int32_t sessions = probe.conduit->totalConnections();
  probe.feed("65536;test.ping\r;0;0;0;2\n");
  // The refused line holds no packet: no answer, and no session made for it.
  EXPECT_TRUE(probe.silent(200));
  EXPECT_EQ(TestFacility::calls.load(), calls);  // nothing reached "test"
  EXPECT_EQ(probe.conduit->totalConnections(), sessions);
  EXPECT_TRUE(log.contains("Refused packet line with address \"test.ping\\x0D\""));
}

}  // namespace
