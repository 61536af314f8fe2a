// The packet model: address splitting and joining, constructors, copying,
// typed attributes, and the connection handlers.
#include <gtest/gtest.h>

#include "hlxpipe/packet/HLXPipeConnectionHandler.h"
#include "hlxpipe/packet/HLXPipePacket.h"

namespace {

// The last field is what facilityAndCode gives back, which can differ from the input: "abc"
// returns as "abc." because the dot is written even when the code is empty.
struct AddressCase {
  const char* text;
  const char* facility;
  const char* code;
  bool isNull;
  const char* joined;
};

// Only the first dot splits, so "a.b.c" gives facility "a" and code "b.c". The rows with an empty
// code are the null ones, whether or not they have a facility.
TEST(PacketAddress, SplitAtFirstDotAndJoinWithDot) {
  const AddressCase cases[] = {
      {"test.ping", "test", "ping", false, "test.ping"},
      {"a.b.c", "a", "b.c", false, "a.b.c"},
      {"abc", "abc", "", true, "abc."},
      {".ping", "", "ping", false, ".ping"},
      {"abc.", "abc", "", true, "abc."},
      {"", "", "", true, "."},
      {".", "", "", true, "."},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.text);
    HLXPipePacket set;
    set.setFacilityAndCode(TStr(c.text));
    HLXPipePacket built{TStr(c.text)};
    // The setter and the one-string constructor must split the same way, so both packets go
    // through the same checks.
    for (const HLXPipePacket* p : {&set, &built}) {
      EXPECT_EQ(p->facility(), TStr(c.facility));
      EXPECT_EQ(p->code(), TStr(c.code));
      EXPECT_EQ(p->isNull(), c.isNull);
      EXPECT_EQ(p->facilityAndCode(), TStr(c.joined));
    }
  }
}

// Setting a facility does not end the null state and clearing it does not bring it back. A packet
// with a code and no facility, as from ".ping", therefore counts as filled.
TEST(PacketAddress, NullnessLooksAtTheCodeAlone) {
  HLXPipePacket p;
  EXPECT_TRUE(p.isNull());
  p.setFacility(TStr("sys"));
  EXPECT_TRUE(p.isNull());
  p.setCode(TStr("x"));
  EXPECT_FALSE(p.isNull());
  p.setFacility(TStr());
  EXPECT_FALSE(p.isNull());
}

// The facility keeps its dot here, but the joined text "a.b.c" no longer shows where it ended.
// Splitting it again gives "a" and "b.c", so such an address does not survive being joined and
// read back.
TEST(PacketAddress, TwoStringConstructorDoesNotSplit) {
  HLXPipePacket p(TStr("a.b"), TStr("c"), nullptr, HLXPipe::Asynchronous);
  EXPECT_EQ(p.facility(), TStr("a.b"));
  EXPECT_EQ(p.code(), TStr("c"));
  EXPECT_EQ(p.facilityAndCode(), TStr("a.b.c"));
  EXPECT_EQ(p.synchronicity(), HLXPipe::Asynchronous);
  HLXPipePacket back{p.facilityAndCode()};
  EXPECT_EQ(back.facility(), TStr("a"));
  EXPECT_EQ(back.code(), TStr("b.c"));
}

TEST(PacketConstruction, DefaultsAndIgnoredPacketArgument) {
  HLXPipePacket fresh(HLXPipe::Synchronous);
  EXPECT_TRUE(fresh.isNull());
  EXPECT_EQ(fresh.synchronicity(), HLXPipe::Synchronous);
  EXPECT_EQ(HLXPipePacket().synchronicity(), HLXPipe::Unspecified);

  // The packet passed to the constructors gets values that differ from the defaults, so a field
  // taken over from it would show as something other than 0 or an empty list.
  HLXPipePacket other(TStr("x.y"));
  other.setSessionId(5);
  other.setPartnerSessionId(6);
  other.setSequence(7);
  other.setAttribute(TStr("A"), TStr("v"));
  HLXPipePacket one(TStr("system.cndCnct"), &other, HLXPipe::Synchronous);
  HLXPipePacket two(TStr("f"), TStr("c"), &other, HLXPipe::Synchronous);
  for (const HLXPipePacket* p : {&one, &two}) {
    EXPECT_EQ(p->sessionId(), 0);
    EXPECT_EQ(p->partnerSessionId(), 0);
    EXPECT_EQ(p->sequence(), 0);
    EXPECT_EQ(p->synchronicity(), HLXPipe::Synchronous);
    EXPECT_TRUE(p->attributeNames().isEmpty());
  }
  EXPECT_EQ(one.facility(), TStr("system"));
  EXPECT_EQ(one.code(), TStr("cndCnct"));
}

TEST(PacketConstruction, CopyAndAssignmentCopyEveryFieldIndependently) {
  HLXPipePacket p(TStr("f.c"), nullptr, HLXPipe::Asynchronous);
  p.setSessionId(-3);
  p.setPartnerSessionId(2147483647);
  p.setSequence(42);
  p.setAttribute(TStr("S"), TStr("text"));
  p.setAttribute(TStr("N"), 9);

  HLXPipePacket copy(p);
  HLXPipePacket assigned;
  // OLD is there to show that assignment replaces the attributes, where unmarshal would have
  // merged them.
  assigned.setAttribute(TStr("OLD"), TStr("gone"));
  assigned = p;
  for (const HLXPipePacket* q : {&copy, &assigned}) {
    EXPECT_EQ(q->facilityAndCode(), TStr("f.c"));
    EXPECT_EQ(q->sessionId(), -3);
    EXPECT_EQ(q->partnerSessionId(), 2147483647);
    EXPECT_EQ(q->sequence(), 42);
    EXPECT_EQ(q->synchronicity(), HLXPipe::Asynchronous);
    EXPECT_EQ(q->attributeAsString(TStr("S")), TStr("text"));
    EXPECT_EQ(q->attributeAsInt(TStr("N")), 9);
    EXPECT_FALSE(q->hasAttribute(TStr("OLD")));
    // Each of the two packets is an object of its own and holds one reference, like a newly made
    // one.
    EXPECT_EQ(q->refCount(), 1);
  }
  // The copies own their attributes.
  copy.setAttribute(TStr("S"), TStr("changed"));
  EXPECT_EQ(p.attributeAsString(TStr("S")), TStr("text"));
  // Assigning through the alias makes source and target the same object. An assignment that
  // cleared the target before copying would lose N here.
  HLXPipePacket& alias = assigned;
  assigned = alias;  // self-assignment keeps every field
  EXPECT_EQ(assigned.attributeAsInt(TStr("N")), 9);
}

// A packet keeps its first attributes in its own block and moves them to
// the heap as they outgrow it (and to a key index past a few). Copies made
// before and after, in either direction, must each own what they hold and
// outlive the packet they came from.
TEST(PacketConstruction, AttributesPastTheRoomOfTheBlockCopyAndOutliveTheOriginal) {
  // The counts 6 to 9 go up one at a time, so a mistake at a single size is not stepped over; 0
  // and 40 cover no attributes and many.
  for (const int32_t count : {0, 6, 7, 8, 9, 40}) {
    // The original is on the heap so that release can end it before the copies are checked.
    auto* p = new HLXPipePacket(TStr("f.c"), nullptr, HLXPipe::Synchronous);
    for (int32_t i = 0; i < count; ++i) p->setAttribute(TStr("K%1").arg(i), TStr("value %1").arg(i));
    HLXPipePacket copy(*p);
    HLXPipePacket assigned;
    assigned.setAttribute(TStr("OLD"), 1);
    assigned = *p;
    HLXPipePacket read;
    read.unmarshal(p->marshal());
    // The expected text has to be taken before the release, since p must not be used afterwards.
    const TStr line = p->marshal();
    // This gives up the only reference. A copy that still pointed into the original's storage
    // would read freed memory in the checks below.
    p->release();
    for (const HLXPipePacket* q : {&copy, &assigned, &read}) {
      EXPECT_EQ(q->attributeNames().count(), count) << count;
      EXPECT_EQ(q->marshal(), line) << count;
      // The last attribute set is the one most likely to lie outside the packet's own block; with
      // 40 it is K39, holding "value 39". A count of 0 has no last attribute, so it is left out.
      if (count > 0) {
        EXPECT_EQ(q->attributeAsString(TStr("K%1").arg(count - 1)), TStr("value %1").arg(count - 1));
      }
    }
  }
}

TEST(PacketAttributes, TypedSettersAndTypeTests) {
  HLXPipePacket p;
  HLXDictionary nested(nullptr);
  nested.set(TStr("inner"), TStr("deep"));
  p.setAttribute(TStr("S"), TStr("12"));  // digits, but a string
  p.setAttribute(TStr("I"), -7);
  p.setAttribute(TStr("L"), TList<TStr>{TStr("a"), TStr("")});
  p.setAttribute(TStr("D"), nested);

  struct Expect {
    const char* name;
    bool str, integer, list, dict;
  };
  const Expect expects[] = {{"S", true, false, false, false},
                            {"I", false, true, false, false},
                            {"L", false, false, true, false},
                            {"D", false, false, false, true},
                            {"missing", false, false, false, false}};
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.name);
    const TStr name(e.name);
    // hasAttribute is true when one of the four types matches. An integer answers to both
    // hasIntAttribute and hasLongAttribute, because the two ask about the same stored type.
    EXPECT_EQ(p.hasAttribute(name), e.str || e.integer || e.list || e.dict);
    EXPECT_EQ(p.hasStringAttribute(name), e.str);
    EXPECT_EQ(p.hasIntAttribute(name), e.integer);
    EXPECT_EQ(p.hasLongAttribute(name), e.integer);
    EXPECT_EQ(p.hasStringListAttribute(name), e.list);
    EXPECT_EQ(p.hasDictionaryAttribute(name), e.dict);
  }
  EXPECT_EQ(p.attributeAsString(TStr("S")), TStr("12"));
  EXPECT_EQ(p.attributeAsLong(TStr("I")), -7);
  EXPECT_EQ(p.attributeAsStringList(TStr("L")), (TList<TStr>{TStr("a"), TStr("")}));
  EXPECT_EQ(p.attributeAsDictionary(TStr("D")).getString(TStr("inner")), TStr("deep"));
  // Asking for a missing dictionary gives an empty one, so a caller that must tell missing from
  // empty has to ask hasDictionaryAttribute.
  EXPECT_EQ(p.attributeAsDictionary(TStr("missing")).count(), 0);
  // The names come back in the order in which they were set.
  EXPECT_EQ(p.attributeNames(), (TList<TStr>{TStr("S"), TStr("I"), TStr("L"), TStr("D")}));
  EXPECT_EQ(p.attributeValues().count(), 4);
  // The nested value is a copy: changing the source leaves the packet alone.
  nested.set(TStr("inner"), TStr("changed"));
  EXPECT_EQ(p.attributeAsDictionary(TStr("D")).getString(TStr("inner")), TStr("deep"));
}

TEST(PacketAttributes, NullStringIsLeftOutEmptyStringIsStored) {
  HLXPipePacket p;
  p.setAttribute(TStr("A"), TStr("keep"), false);
  // A null string does not erase or overwrite: A keeps "keep". Without the third argument a null
  // string is not stored either, as N shows, while TStr("") is a real value and creates E.
  p.setAttribute(TStr("A"), TStr::null, false);
  EXPECT_EQ(p.attributeAsString(TStr("A")), TStr("keep"));
  p.setAttribute(TStr("N"), TStr::null);
  EXPECT_FALSE(p.hasAttribute(TStr("N")));
  p.setAttribute(TStr("E"), TStr(""));
  EXPECT_TRUE(p.hasStringAttribute(TStr("E")));
  EXPECT_TRUE(p.attributeAsString(TStr("E")).isEmpty());
}

TEST(PacketAttributes, SetUpdateClearAndCopyOut) {
  HLXPipePacket p;
  p.setAttribute(TStr("A"), TStr("1"));
  p.setAttribute(TStr("B"), TStr("2"));
  HLXDictionary other(nullptr);
  other.set(TStr("B"), 20);
  other.set(TStr("C"), TStr("3"));

  // updateAttributes merges: A stays, B changes from the string "2" to the integer 20, and C is
  // added.
  p.updateAttributes(other);
  EXPECT_EQ(p.attributeAsString(TStr("A")), TStr("1"));
  EXPECT_EQ(p.attributeAsInt(TStr("B")), 20);
  EXPECT_EQ(p.attributeAsString(TStr("C")), TStr("3"));

  // setAttributes replaces the whole set instead, so A is gone and just B and C are left.
  p.setAttributes(other);
  EXPECT_FALSE(p.hasAttribute(TStr("A")));
  EXPECT_EQ(p.attributeNames().count(), 2);

  // attributes() returns a copy, so adding X to it does not reach the packet. Changes have to go
  // through the packet's own setters.
  HLXDictionary out = p.attributes();
  out.set(TStr("X"), TStr("only in the copy"));
  EXPECT_FALSE(p.hasAttribute(TStr("X")));

  p.clearAttributes();
  EXPECT_TRUE(p.attributeNames().isEmpty());
  // Clearing the packet leaves the dictionary it was filled from with both of its entries.
  EXPECT_EQ(other.count(), 2);
}

TEST(ConnectionHandler, BothAnswerZeroAndLeaveThePacketAlone) {
  HLXPipePacket p(TStr("f.c"), nullptr, HLXPipe::Synchronous);
  p.setSessionId(4);
  p.setAttribute(TStr("A"), TStr("v"));
  // The marshalled text covers address, ids and attributes, so comparing it at the end shows
  // whether a handler changed one of them.
  const TStr before = p.marshal(false);

  HLXPipeConnectionHandler base;
  HLXPipeNullConnectionHandler null;
  // The call through the base pointer must give the same answer as the direct one.
  HLXPipeConnectionHandler* viaBase = &null;
  HLXPipeNullConnectionHandler nullCopy(null);
  nullCopy = null;
  EXPECT_EQ(base.handle(&p), 0);
  EXPECT_EQ(null.handle(&p), 0);
  EXPECT_EQ(viaBase->handle(&p), 0);
  // Both handlers accept a null packet and still answer 0.
  EXPECT_EQ(nullCopy.handle(nullptr), 0);
  EXPECT_EQ(base.handle(nullptr), 0);
  EXPECT_EQ(p.marshal(false), before);
}

}  // namespace
