// The packet line (marshal / unmarshal) and the two text forms, including
// bad input from outside: nothing may crash or hang, and what cannot be
// read is dropped as the line format says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hlxpipe/packet/HLXPipePacket.h"

namespace {

// The packet the line tests share. Its NAME value holds both characters that frame a line, ";" and
// a line end, so a writer that copied values raw would split it. The two ids differ, 3 and 12, so
// their order in the written line can be seen.
HLXPipePacket workedExample() {
  HLXPipePacket p(TStr("test"), TStr("ping"), nullptr, HLXPipe::Synchronous);
  p.setSessionId(3);
  p.setPartnerSessionId(12);
  p.setAttribute(TStr("NAME"), TStr("value; with\nline end"));
  p.setAttribute(TStr("COUNT"), 5);
  return p;
}

// The header is compared with literal text, the items with what marshalItem writes. The flag given
// to marshal chooses which id comes first: false writes own then partner, 3;12, and true writes
// 12;3. The 2 before the items is Synchronous.
TEST(PacketLine, WorkedExampleByteForByte) {
  HLXPipePacket p = workedExample();
  HLXDictionary attrs = p.attributes();
  const TStr items = attrs.marshalItem(TStr("NAME")) + ";" + attrs.marshalItem(TStr("COUNT"));
  EXPECT_EQ(p.marshal(false), TStr("65536;test.ping;3;12;0;2;") + items);
  EXPECT_EQ(p.marshal(true), TStr("65536;test.ping;12;3;0;2;") + items);
  // The item texts keep the line one line of ";"-separated fields.
  EXPECT_LT(items.find("\n"), 0);
  // The first ";" found must be the one joined in above, right after the NAME item, which proves
  // that the ";" inside the value was escaped.
  EXPECT_EQ(items.find(";"), attrs.marshalItem(TStr("NAME")).length());

  // Without attributes the line ends at the synchronicity. No ";" trails it, since each separator
  // is written together with the item it precedes.
  p.clearAttributes();
  EXPECT_EQ(p.marshal(true), TStr("65536;test.ping;12;3;0;2"));
  EXPECT_EQ(p.marshal(false), TStr("65536;test.ping;3;12;0;2"));
}

// The flag affects nothing but the order of the ids, so with 7 in both places the two lines must
// be identical.
TEST(PacketLine, EqualIdsGiveTheSameLineEitherWay) {
  HLXPipePacket p(TStr("a.b"));
  p.setSessionId(7);
  p.setPartnerSessionId(7);
  EXPECT_EQ(p.marshal(false), p.marshal(true));
}

TEST(PacketLine, RoundTripRestoresEveryField) {
  HLXPipePacket p(TStr("fac.co.de"), nullptr, HLXPipe::Asynchronous);
  // The ids are the two ends of the int32_t range. The lowest is written as a subtraction because
  // 2147483648 by itself does not fit an int.
  p.setSessionId(-2147483647 - 1);
  p.setPartnerSessionId(2147483647);
  p.setSequence(-1);
  HLXDictionary nested(nullptr);
  // A dictionary that holds an empty list: the key must come back with a list of no elements, not
  // vanish along with its contents.
  nested.set(TStr("k"), TList<TStr>{});
  p.setAttribute(TStr("S"), TStr("a;b\nc\r%1=\\"));
  // The length is passed because a C string would end at the zero byte and leave just "x". The
  // length check at the end of the loop expects all 3 bytes back.
  p.setAttribute(TStr("Z"), TStr("x\0y", 3, 0));
  p.setAttribute(TStr("E"), TStr(""));
  p.setAttribute(TStr("I"), 0);
  p.setAttribute(TStr("L"), TList<TStr>{TStr(";"), TStr(""), TStr("\n")});
  p.setAttribute(TStr("D"), nested);

  // unmarshal takes the first id on the line as the packet's own. A line written partner first
  // therefore arrives with the ids exchanged, as its receiver needs them: here the reader's
  // sessionId becomes 2147483647.
  for (const bool partnerFirst : {false, true}) {
    SCOPED_TRACE(partnerFirst);
    HLXPipePacket q;
    q.unmarshal(p.marshal(partnerFirst));
    EXPECT_EQ(q.facility(), TStr("fac"));
    EXPECT_EQ(q.code(), TStr("co.de"));
    EXPECT_EQ(q.sessionId(), partnerFirst ? p.partnerSessionId() : p.sessionId());
    EXPECT_EQ(q.partnerSessionId(), partnerFirst ? p.sessionId() : p.partnerSessionId());
    EXPECT_EQ(q.sequence(), -1);
    EXPECT_EQ(q.synchronicity(), HLXPipe::Asynchronous);
    EXPECT_TRUE(q.attributes() == p.attributes());
    EXPECT_TRUE(q.hasStringAttribute(TStr("E")));
    EXPECT_EQ(q.attributeAsString(TStr("Z")).length(), 3);
  }
}

TEST(PacketLine, AddressWithoutDotIsWrittenWithTheDot) {
  HLXPipePacket p{TStr("abc")};
  const TStr line = p.marshal(false);
  EXPECT_EQ(line, TStr("65536;abc.;0;0;0;0"));
  HLXPipePacket q;
  q.unmarshal(line);
  EXPECT_EQ(q.facility(), TStr("abc"));
  EXPECT_TRUE(q.code().isEmpty());
}

// Reading a line merges its attributes into the packet: KEEP survives, while SAME is replaced,
// type included, from the string "old" to the integer 2. Code that reuses a packet for a new line
// has to clear it first if old attributes must not show through.
TEST(PacketLine, UnmarshalKeepsAttributesTheLineDoesNotName) {
  HLXPipePacket p;
  p.setAttribute(TStr("KEEP"), TStr("old"));
  p.setAttribute(TStr("SAME"), TStr("old"));
  HLXPipePacket src(TStr("a.b"));
  src.setAttribute(TStr("SAME"), 2);
  p.unmarshal(src.marshal(false));
  EXPECT_EQ(p.attributeAsString(TStr("KEEP")), TStr("old"));
  EXPECT_EQ(p.attributeAsInt(TStr("SAME")), 2);
}

// Lines from outside. applied tells whether the version was accepted; the
// other columns are what a fresh packet then holds.
struct BadLine {
  // A std::string with an explicit length, since some rows contain a zero byte that would end a C
  // string early.
  std::string line;
  bool applied;
  std::string facility;
  const char* code;
  int32_t sessionId, partnerSessionId, sequence, synchronicity;
  int32_t attributeCount;
};

// A number field that is not wholly a number, or does not fit, reads as 0: "one", "2x", an empty
// field and 9999999999 all do. Fields missing from a short line keep the fresh packet's 0. The
// synchronicity is not limited to a range, so 77 and -1 come through unchanged.
TEST(PacketLine, BadInputTable) {
  // After the version this gives an empty address, empty number fields and nearly 100000 empty
  // items, none of which may become an attribute.
  const std::string huge(100000, ';');
  const BadLine lines[] = {
      {"65537;a.b;1;2;3;1", false, "", "", 0, 0, 0, 0, 0},
      {"", false, "", "", 0, 0, 0, 0, 0},
      {";;;;;;", false, "", "", 0, 0, 0, 0, 0},
      {" 65536;a.b;1;2;3;1", false, "", "", 0, 0, 0, 0, 0},
      {"0x10000;a.b;1;2;3;1", false, "", "", 0, 0, 0, 0, 0},
      {"6553600000;a.b;1;2;3;1", false, "", "", 0, 0, 0, 0, 0},
      {std::string("65536\0;a.b", 10), false, "", "", 0, 0, 0, 0, 0},
      {"65536", true, "", "", 0, 0, 0, 0, 0},
      {"65536;", true, "", "", 0, 0, 0, 0, 0},
      {"65536;x.y;4", true, "x", "y", 4, 0, 0, 0, 0},
      // The version is a number like the others, however it is spelt.
      {"+65536;x.y;4", true, "x", "y", 4, 0, 0, 0, 0},
      {"065536;x.y;4", true, "x", "y", 4, 0, 0, 0, 0},
      {"65536;a.b;1;2;3;1;", true, "a", "b", 1, 2, 3, 1, 0},
      {"65536;a.b;one;2x;;9999999999", true, "a", "b", 0, 0, 0, 0, 0},
      {"65536;a.b;-5;+6;7;-1", true, "a", "b", -5, 6, 7, -1, 0},
      {"65536;a.b;1;2;3;77;junk;;\x01\x02;%1", true, "a", "b", 1, 2, 3, 77, 0},
      {"65536;a.b;1;2;3;2\r", true, "a", "b", 1, 2, 3, 0, 0},
      {std::string("65536;a\0.b;1;2;3;1", 18), true, std::string("a\0", 2), "b", 1, 2,
       3, 1, 0},
      {"65536;" + huge, true, "", "", 0, 0, 0, 0, 0},
  };
  for (const BadLine& c : lines) {
    SCOPED_TRACE(c.line.substr(0, 40));
    HLXPipePacket p;
    p.unmarshal(TStr(c.line));
    // A refused line must leave the packet as it was made, so one comparison with a fresh packet's
    // line covers the whole header and the attributes. The remaining columns are not consulted for
    // such rows.
    if (!c.applied) {
      EXPECT_EQ(p.marshal(false), HLXPipePacket().marshal(false));
      continue;
    }
    // The view carries the length, so the facility "a" followed by a zero byte is compared as two
    // bytes.
    EXPECT_EQ(p.facility(), TStr(std::string_view(c.facility)));
    EXPECT_EQ(p.code(), TStr(c.code));
    EXPECT_EQ(p.sessionId(), c.sessionId);
    EXPECT_EQ(p.partnerSessionId(), c.partnerSessionId);
    EXPECT_EQ(p.sequence(), c.sequence);
    EXPECT_EQ(static_cast<int32_t>(p.synchronicity()), c.synchronicity);
    EXPECT_EQ(p.attributeNames().count(), c.attributeCount);
  }
}

// Number fields read exactly as TStr::toLong reads them.
TEST(PacketLine, NumberFieldsReadAsToLongReads) {
  // Besides signs and the int32_t limits, the texts probe shortcuts in digit parsing. "/" and ":"
  // are the ASCII neighbours of "0" and "9", and \xB7 and \xB0 are "7" and "0" with the top bit
  // set. The runs of 7, 8 and 9 digits lie on both sides of an eight-byte step.
  const char* fields[] = {"0",   "-0",     "+0",          "7",           "+7",
                          "-7",  "007",    "+-7",         "-+7",         "--7",
                          "+",   "-",      "",            " 7",          "7 ",
                          "7x",  "x7",     "2147483647",  "2147483648",  "-2147483648",
                          "-2147483649", "99999999999999999999", "0x10", "1e3", "Ù£",
                          "7/",  "7:",     "\xB7",        "1\xB0",       "1234567",
                          "-1234567",     "12345678",    "123456789",   "00000000007"};
  // Read at the end of a line and inside it, with more fields after it.
  for (const char* tail : {";0", ";0;NAME=sa long enough value"}) {
    for (const char* field : fields) {
      SCOPED_TRACE(std::string(field) + tail);
      HLXPipePacket p;
      p.unmarshal(TStr("65536;a.b;0;0;") + field + tail);
      // The expected value comes from toLong itself, not from a column, so the two readers are
      // held to agree even on texts that are not numbers.
      EXPECT_EQ(p.sequence(), TStr(field).toLong(nullptr, 10));
      EXPECT_EQ(static_cast<int32_t>(p.synchronicity()), 0);
    }
  }
}

// Every field of the refused line differs from the worked example's, so a reader that stored
// anything before checking the version would change the second text.
TEST(PacketLine, WrongVersionChangesNothingInAFilledPacket) {
  HLXPipePacket p = workedExample();
  const TStr before = p.marshal(false);
  p.unmarshal(TStr("65537;x.y;1;2;3;1"));
  EXPECT_EQ(p.marshal(false), before);
}

TEST(PacketLine, UnreadableItemIsSkippedAndLaterOnesAreRead) {
  HLXPipePacket src(TStr("a.b"));
  src.setAttribute(TStr("GOOD"), TStr("yes"));
  src.setAttribute(TStr("ALSO"), 3);
  HLXDictionary attrs = src.attributes();
  // Two parts here are unreadable: the text without "=" and the empty one between the doubled ";".
  // Reading must resume at the next separator each time, and the count of 2 shows that neither
  // left an attribute behind.
  const TStr line = TStr("65536;a.b;0;0;0;0;not an item;") + attrs.marshalItem(TStr("GOOD")) +
                    ";;" + attrs.marshalItem(TStr("ALSO"));
  HLXPipePacket p;
  p.unmarshal(line);
  EXPECT_EQ(p.attributeAsString(TStr("GOOD")), TStr("yes"));
  EXPECT_EQ(p.attributeAsInt(TStr("ALSO")), 3);
  EXPECT_EQ(p.attributeNames().count(), 2);
}

// Captures the log while debug output is on.
class DebugLog : public ::testing::Test {
 protected:
  // The sink is a plain function, so the fixture's vector travels as the untyped context. The cast
  // must name the same type that SetUp passes. Other levels are dropped, which lets the tests
  // count debug lines exactly.
  static void sink(void* context, HLXLogLevel level, int32_t, const TStr& text) {
    if (level == HLXLogLevel::Debug) static_cast<std::vector<std::string>*>(context)->emplace_back(text.view());
  }
  void SetUp() override {
    HLXBase::setLogSink(&DebugLog::sink, &lines_);
    HLXBase::setLogLevel(HLXLogLevel::Debug);
  }
  void TearDown() override {
    // Level and sink are static settings that outlast the fixture, so both are put back for later
    // tests. The sink must go before lines_ is destroyed, or the next debug line would be written
    // through a dangling pointer.
    HLXBase::setLogLevel(HLXLogLevel::Error);
    HLXBase::setLogSink(nullptr, nullptr);
  }
  std::vector<std::string> lines_;
};

TEST_F(DebugLog, MarshalAndUnmarshalLogTheirLines) {
  HLXPipePacket p(TStr("test.ping"));
  // If the log text were built by filling in numbered placeholders, "%1%2" inside the packet line
  // could be replaced. The exact comparisons below would show that.
  p.setAttribute(TStr("P"), TStr("%1%2"));
  const TStr line = p.marshal(true);
  HLXPipePacket q;
  q.unmarshal(line);
  // A line with a wrong version is logged as well, so the log shows what arrived even when the
  // packet takes nothing from it.
  q.unmarshal(TStr("1;x.y"));
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "Packet Marshalled:" + std::string(line.view()));
  EXPECT_EQ(lines_[1], "Packet Unmarshalling:" + std::string(line.view()));
  EXPECT_EQ(lines_[2], "Packet Unmarshalling:1;x.y");

  HLXBase::setLogLevel(HLXLogLevel::Error);
  (void)p.marshal(false);
  EXPECT_EQ(lines_.size(), 3u);
}

// --- the text forms ------------------------------------------------------

TEST(PacketText, FromStringReadsAddressAndPairs) {
  // Each line after the address splits at its first "=", so D gets "e=f". "B" has no "=" and "=C"
  // has no name, so both are skipped. That leaves A, D, A2 and R, the 4 counted below.
  HLXPipePacket* p = HLXPipePacket::packetFromString(TStr("x.y\nA=1\nB\n=C\nD=e=f\nA2=\nR=r\r"));
  EXPECT_EQ(p->facilityAndCode(), TStr("x.y"));
  EXPECT_EQ(p->synchronicity(), HLXPipe::Synchronous);
  EXPECT_EQ(p->sessionId(), 0);
  EXPECT_TRUE(p->hasStringAttribute(TStr("A")));  // a string, not an integer
  EXPECT_EQ(p->attributeAsString(TStr("A")), TStr("1"));
  EXPECT_EQ(p->attributeAsString(TStr("D")), TStr("e=f"));
  EXPECT_EQ(p->attributeAsString(TStr("R")), TStr("r\r"));  // "\r" is kept
  EXPECT_FALSE(p->hasAttribute(TStr("B")));
  EXPECT_FALSE(p->hasAttribute(TStr("")));
  // An "=" at the very end gives an empty value, which is stored.
  EXPECT_TRUE(p->hasStringAttribute(TStr("A2")));
  EXPECT_EQ(p->attributeNames().count(), 4);
  // The caller receives the only reference and must release it, as each test here does.
  EXPECT_EQ(p->refCount(), 1);
  p->release();
}

TEST(PacketText, FromStringEdgeTexts) {
  struct Case {
    std::string text;
    const char* address;
    int32_t attributes;
  };
  // An empty text falls back to "test.ping", but a lone line end counts as an address that is
  // empty. A repeated name is stored once, and a value consisting of one zero byte still counts as
  // an attribute.
  const Case cases[] = {
      {"", "test.ping", 0},
      {"\n", ".", 0},           // one empty address line: a null packet
      {"sys.list\r\nA=1", ".", 1},  // "\r" stays in the code, which refuses it
      {"x.y\nA=1\nA=2", "x.y", 1},
      {std::string("x.y\nA=\0\nB=b", 11), "x.y", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HLXPipePacket* p = HLXPipePacket::packetFromString(TStr(c.text));
    EXPECT_EQ(p->facilityAndCode(), TStr(c.address));
    EXPECT_EQ(p->attributeNames().count(), c.attributes);
    p->release();
  }
  // The table checks only the number of attributes. This shows which value a repeated name keeps:
  // the last.
  HLXPipePacket* last = HLXPipePacket::packetFromString(TStr("x.y\nA=1\nA=2"));
  EXPECT_EQ(last->attributeAsString(TStr("A")), TStr("2"));
  last->release();
}

TEST(PacketText, FromCommandLine) {
  char prog[] = "prog", address[] = "sys.list", lang[] = "LANG=en", bad[] = "NOEQ",
       lead[] = "=x";
  char* onlyProgram[] = {prog, nullptr};
  HLXPipePacket* p = HLXPipePacket::packetFromCommandLine(1, onlyProgram);
  EXPECT_EQ(p->facilityAndCode(), TStr("test.ping"));
  EXPECT_EQ(p->synchronicity(), HLXPipe::Synchronous);
  EXPECT_TRUE(p->attributeNames().isEmpty());
  p->release();

  // With a count of 0 the argument array may be null, so it must not be read, not even for the
  // program name.
  p = HLXPipePacket::packetFromCommandLine(0, nullptr);
  EXPECT_EQ(p->facilityAndCode(), TStr("test.ping"));
  p->release();

  // The count passed is 5, without the closing null, as main receives it. NOEQ has no "=" and "=x"
  // has no name, so LANG is the single attribute left.
  char* args[] = {prog, address, lang, bad, lead, nullptr};
  p = HLXPipePacket::packetFromCommandLine(5, args);
  EXPECT_EQ(p->facility(), TStr("sys"));
  EXPECT_EQ(p->code(), TStr("list"));
  EXPECT_EQ(p->attributeNames(), TList<TStr>{TStr("LANG")});
  EXPECT_TRUE(p->hasStringAttribute(TStr("LANG")));
  EXPECT_EQ(p->attributeAsString(TStr("LANG")), TStr("en"));
  p->release();
}

}  // namespace

// A packet class that writes and reads its address its own way: the line
// must go through the virtual address operations, not around them.
class UpperAddressPacket : public HLXPipePacket {
 public:
  using HLXPipePacket::HLXPipePacket;
  TStr facilityAndCode() const override { return TStr("X-") + HLXPipePacket::facilityAndCode(); }
  // This undoes what facilityAndCode adds: "X-test.ping" has the prefix at 0 and mid(2) leaves
  // "test.ping". Text without the prefix passes unchanged. The two overrides must stay inverse, or
  // a packet would not read back its own line.
  void setFacilityAndCode(const TStr& text) override {
    HLXPipePacket::setFacilityAndCode(text.find("X-") == 0 ? text.mid(2) : text);
  }
};

TEST(PacketLine, DerivedAddressOperationsAreUsed) {
  // While the base constructor runs, virtual calls reach the base versions, so these overrides
  // first take part in marshal and unmarshal.
  UpperAddressPacket p(TStr("test"), TStr("ping"), nullptr, HLXPipe::Asynchronous);
  p.setAttribute(TStr("A"), 1);
  const TStr line = p.marshal(false);
  EXPECT_EQ(line.find("65536;X-test.ping;"), 0);
  UpperAddressPacket back;
  back.unmarshal(line);
  EXPECT_EQ(back.facility(), TStr("test"));
  EXPECT_EQ(back.code(), TStr("ping"));
  EXPECT_EQ(back.attributeAsInt(TStr("A")), 1);
}

TEST(PacketLine, BatchItemCallsMatchSingleItems) {
  HLXDictionary nested;
  nested.set(TStr("in"), TStr("x;y"));
  HLXDictionary d;
  d.set(TStr("s"), TStr("a=b%c"));
  d.set(TStr("i"), -7);
  d.set(TStr("l"), TList<TStr>{TStr(""), TStr("p,q")});
  d.set(TStr("d"), nested);
  TStr single;
  // The separator stands before each item, the first included, so the result can be appended
  // directly to a packet header. The batch calls must follow the order of keys() for the texts to
  // match.
  for (const TStr& key : d.keys()) single += TStr(";") + d.marshalItem(key);
  EXPECT_EQ(d.marshalItems(TStr(";")), single);
  TStr appended("head");
  d.appendItems(appended, TStr(";"));
  EXPECT_EQ(appended, TStr("head") + single);

  // Reading from an offset: the head is skipped, the tail read in place.
  const struct {
    // "head" is 4 characters long, so offset 4 is the first ";". A negative offset still reads
    // items, and one at or past the end reads none.
    int32_t from;
    // Used only as a yes or no: the check compares whether anything was read, not how many items.
    int32_t read;
  } cases[] = {{0, 1}, {-3, 1}, {4, 4}, {appended.length(), 0}, {appended.length() + 9, 0}};
  for (const auto& c : cases) {
    HLXDictionary back;
    // From 0 the head "head" is read as a part too, and rejected.
    EXPECT_EQ(back.unmarshalItems(appended, TStr(";"), c.from) > 0, c.read > 0) << c.from;
    // Only the read that starts right after the head is also checked for its full contents.
    if (c.from == 4) {
      EXPECT_TRUE(back == d);
    }
  }
}

// Items of a line of 64 KiB and more are appended piece by piece; each kind
// of item (clean text, text with escapes, a key with escapes, numbers,
// lists, nested dictionaries) must come out as the single item calls write
// it, and read back whole.
TEST(PacketLine, LargeBatchItemsMatchSingleItems) {
  // At 70 KiB, one such value is enough to take the line past 64 KiB.
  const std::string big(70 * 1024, 'v');
  std::string escaped(70 * 1024, 'e');
  // Characters that need escaping sit at the first, middle and last byte, so the clean stretches
  // between them are long and there is none before the first or after the last.
  escaped[0] = ';';
  escaped[escaped.size() / 2] = '\n';
  escaped.back() = '%';
  HLXDictionary nested;
  nested.set(TStr("in"), TStr("x;y"));
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> texts;  // key, value
    bool extras;  // an integer, a list and a nested dictionary besides
  } cases[] = {
      {"one clean text", {{"DATA", big}}, false},
      {"a text with escapes", {{"DATA", escaped}}, false},
      {"a key with escapes", {{"k;=%1", big}}, false},
      {"texts among other items", {{"A", big}, {"B", "short"}, {"C", escaped}}, true},
      {"many short items", {}, true},
  };
  for (const auto& c : cases) {
    HLXDictionary d;
    for (const auto& [key, value] : c.texts) d.set(TStr(key.c_str()), TStr(std::string_view(value)));
    if (c.extras) {
      d.set(TStr("i"), -7);
      d.set(TStr("l"), TList<TStr>{TStr(""), TStr("p,q")});
      d.set(TStr("d"), nested);
    }
    if (c.texts.empty()) {
      // No item is long here. About 17 characters each, 4000 of them still add up to more than 64
      // KiB.
      for (int32_t i = 0; i < 4000; ++i) d.set(TStr("n") + TStr::number(i), TStr("value ") + TStr::number(i));
    }
    TStr single;
    for (const TStr& key : d.keys()) single += TStr(";") + d.marshalItem(key);
    // Guards the premise: a case that fell below 64 KiB would pass without testing the large-line
    // path.
    ASSERT_GE(single.length(), 64 * 1024) << c.name;
    TStr appended("head");
    d.appendItems(appended, TStr(";"));
    // The comparison is made inside EXPECT_TRUE, since EXPECT_EQ would print both huge texts on a
    // failure.
    EXPECT_TRUE(appended == TStr("head") + single) << c.name;
    HLXDictionary back;
    // Offset 4 skips "head", so what is read back must equal the source dictionary with nothing
    // extra.
    EXPECT_GT(back.unmarshalItems(appended, TStr(";"), 4), 0) << c.name;
    EXPECT_TRUE(back == d) << c.name;
  }
}
