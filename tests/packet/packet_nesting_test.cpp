// A packet attribute whose dictionary nests deeper than a packet line
// carries: refused when it is set, with one error line, and the packet is
// then sent by no conduit, rather than go out without the attribute (which
// every reader would drop). Values thousands of levels deep are built
// iteratively and refused without recursion.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hlxpipe/conduit/HLXPipeInternalConduit.h"
#include "hlxpipe/foundation/HLXDictionary.h"
#include "hlxpipe/packet/HLXPipePacket.h"
#include "support/conduit_fixture.h"

namespace {

using hlxtest::LogCapture;
constexpr int32_t kLimit = HLXDictionary::kMaxNesting;

// A chain of levels dictionaries below top, each holding the next under
// "N", built top down through shared pointers (no recursion, any depth).
void buildChain(HLXDictionary& top, int32_t levels) {
  HLXDictionary* at = &top;
  for (int32_t i = 1; i < levels; ++i) {
    auto* next = new HLXDictionary;
    at->set("N", next);
    next->release();  // held by its entry
    at = next;
  }
  at->set("LEAF", TStr("x"));
}

TEST(PacketNestingTest, AttributeDepthTable) {
  struct Case {
    int32_t levels;
    bool taken;
  };
  const Case cases[] = {{kLimit - 1, true}, {kLimit, true}, {kLimit + 1, false}, {100000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    HLXDictionary value;
    buildChain(value, c.levels);
    ASSERT_EQ(value.nestingDepth(), c.levels);
    HLXPipePacket packet(TStr("test.ping"), nullptr, HLXPipe::Asynchronous);
    packet.setAttribute("KEEP", TStr("k"));
    LogCapture log;
    packet.setAttribute("D", value);
    EXPECT_EQ(packet.hasDictionaryAttribute("D"), c.taken);
    EXPECT_EQ(packet.hasRefusedAttribute(), !c.taken);
    EXPECT_EQ(log.count("Refused packet attribute \"D\""), c.taken ? 0 : 1);
    const TStr line = packet.marshal(true);
    EXPECT_EQ(line.isNull(), !c.taken);
    if (c.taken) {
      HLXPipePacket back;
      back.unmarshal(line);
      EXPECT_TRUE(back.attributeAsDictionary("D") == value);
      continue;
    }
    EXPECT_EQ(log.count("Refused to write packet test.ping: an attribute of it was refused"), 1);
    // A copy keeps the mark; clearing the attributes ends it.
    HLXPipePacket copy(packet);
    EXPECT_TRUE(copy.hasRefusedAttribute());
    EXPECT_TRUE(copy.marshal(true).isNull());
    packet.clearAttributes();
    EXPECT_FALSE(packet.hasRefusedAttribute());
    EXPECT_FALSE(packet.marshal(true).isNull());
  }
}

TEST(PacketNestingTest, WholeDictionariesWithADeepEntryAreRefused) {
  HLXDictionary deep;
  buildChain(deep, kLimit + 1);
  HLXDictionary attributes;
  attributes.set("A", TStr("a"));
  attributes.set("OK", TStr("fine"));
  // Shared, then grown past the limit: the setters of the dictionary could
  // not see it.
  auto* shared = new HLXDictionary;
  attributes.set("D", shared);
  buildChain(*shared, kLimit + 1);
  shared->release();
  ASSERT_EQ(attributes.nestingDepth(), kLimit + 2);

  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "setAttributes" : "updateAttributes");
    HLXPipePacket packet(TStr("test.ping"));
    packet.setAttribute("OLD", int32_t{1});
    LogCapture log;
    if (whole) {
      packet.setAttributes(attributes);
    } else {
      packet.updateAttributes(attributes);
    }
    EXPECT_EQ(log.count("Refused packet attribute"), 1);
    EXPECT_EQ(packet.attributeNames().count(), 1);
    EXPECT_EQ(packet.attributeAsInt("OLD"), 1);
    EXPECT_TRUE(packet.hasRefusedAttribute());
    EXPECT_TRUE(packet.marshal(false).isNull());
  }
  // Taken as a whole once the deep entry is gone.
  (void)attributes.remove("D");
  HLXPipePacket packet(TStr("test.ping"));
  packet.setAttribute("D", deep);
  ASSERT_TRUE(packet.hasRefusedAttribute());
  packet.setAttributes(attributes);
  EXPECT_FALSE(packet.hasRefusedAttribute());
  EXPECT_FALSE(packet.marshal(false).isNull());
}

// Through real conduits: a pipe conduit writes nothing and reports a
// failure, and so does the in-process conduit, which carries packets
// without a line.
TEST(PacketNestingTest, RefusedPacketIsSentByNoConduit) {
  for (const int32_t levels : {kLimit + 1, 100000}) {
    SCOPED_TRACE(levels);
    HLXDictionary value;
    buildChain(value, levels);
    HLXPipePacket packet(TStr("test.ping"), nullptr, HLXPipe::Asynchronous);
    packet.setAttribute("D", value);

    hlxtest::Probe probe(true);
    EXPECT_EQ(probe.conduit->send(&packet, nullptr, 0), 1);
    EXPECT_TRUE(probe.silent(200));

    HLXPipeInternalConduit* internal = HLXPipeInternalConduit::server(HLXPipe::Asynchronous);
    EXPECT_EQ(internal->send(&packet, nullptr, 0), 1);
    EXPECT_EQ(internal->poll(), 0);
    internal->close(false, true, true);
    internal->release();
  }
  // The same road takes the deepest value a line carries.
  HLXDictionary value;
  buildChain(value, kLimit);
  HLXPipePacket packet(TStr("test.ping"), nullptr, HLXPipe::Asynchronous);
  packet.setAttribute("D", value);
  hlxtest::Probe probe(true);
  EXPECT_EQ(probe.conduit->send(&packet, nullptr, 0), 0);
  HLXPipePacket arrived;
  ASSERT_TRUE(probe.nextPacket(arrived));
  EXPECT_TRUE(arrived.attributeAsDictionary("D") == value);
}

}  // namespace
