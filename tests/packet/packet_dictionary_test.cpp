// The dictionary view over a packet's attributes: forwarding, and the
// reference it holds on its packet.
#include <gtest/gtest.h>

#include "hlxpipe/packet/HLXPipePacketDictionary.h"

namespace {

TEST(PacketDictionary, ForwardsToThePacketBothWays) {
  auto* packet = new HLXPipePacket(TStr("a.b"));
  HLXPipePacketDictionary view(packet);
  HLXDictionaryBase& dict = view;

  dict.set(TStr("K"), TStr("v"));
  EXPECT_EQ(packet->attributeAsString(TStr("K")), TStr("v"));
  EXPECT_TRUE(packet->hasStringAttribute(TStr("K")));

  dict.set(TStr("K"), TStr::null);  // a null value changes nothing
  EXPECT_EQ(packet->attributeAsString(TStr("K")), TStr("v"));
  dict.set(TStr("NEW"), TStr::null);
  EXPECT_FALSE(packet->hasAttribute(TStr("NEW")));

  packet->setAttribute(TStr("N"), 12);  // changes on the packet show at once
  EXPECT_TRUE(dict.contains(TStr("N")));
  EXPECT_FALSE(dict.contains(TStr("missing")));
  EXPECT_EQ(dict.get(TStr("K")), TStr("v"));
  EXPECT_EQ(dict[TStr("K")], TStr("v"));
  EXPECT_EQ(dict.keys(), (TList<TStr>{TStr("K"), TStr("N")}));
  EXPECT_EQ(dict.values(), packet->attributeValues());

  const HLXValue value = dict.getValue(TStr("N"));
  EXPECT_EQ(value.type(), eValueInteger);
  EXPECT_EQ(value.toLong(), 12);
  EXPECT_FALSE(dict.getValue(TStr("missing")).isValid());

  dict.clear();
  EXPECT_TRUE(packet->attributeNames().isEmpty());
  EXPECT_TRUE(dict.keys().isEmpty());
  packet->release();
}

// Counts its own destruction, to see when the last reference went.
struct CountedPacket : HLXPipePacket {
  explicit CountedPacket(int32_t& destroyed) : destroyed_(destroyed) {}
  ~CountedPacket() override { ++destroyed_; }
  int32_t& destroyed_;
};

TEST(PacketDictionary, ViewKeepsItsPacketAlive) {
  int32_t destroyed = 0;
  auto* packet = new CountedPacket(destroyed);
  packet->setAttribute(TStr("K"), TStr("v"));
  auto* view = new HLXPipePacketDictionary(packet);
  EXPECT_EQ(packet->refCount(), 2);
  packet->release();  // the creator lets go; the view still holds it
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(view->get(TStr("K")), TStr("v"));

  // The view holds the only reference: self-assignment must not end it.
  HLXPipePacketDictionary& alias = *view;
  *view = alias;
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(view->packet(), packet);
  {
    HLXPipePacketDictionary copy(*view);
    EXPECT_EQ(packet->refCount(), 2);
    copy = *view;  // another view of the same packet
    EXPECT_EQ(packet->refCount(), 2);
  }
  EXPECT_EQ(packet->refCount(), 1);
  view->release();  // last reference: the packet ends with the view
  EXPECT_EQ(destroyed, 1);
}

TEST(PacketDictionary, AssignmentMovesTheReference) {
  auto* first = new HLXPipePacket(TStr("a.b"));
  auto* second = new HLXPipePacket(TStr("c.d"));
  HLXPipePacketDictionary a(first);
  HLXPipePacketDictionary b(second);
  a = b;
  EXPECT_EQ(first->refCount(), 1);
  EXPECT_EQ(second->refCount(), 3);
  first->release();
  second->release();
}

TEST(PacketDictionary, ViewOfNoPacketReadsEmpty) {
  HLXPipePacketDictionary view(nullptr);
  view.set(TStr("K"), TStr("v"));
  view.clear();
  EXPECT_TRUE(view.get(TStr("K")).isNull());
  EXPECT_FALSE(view.contains(TStr("K")));
  EXPECT_TRUE(view.keys().isEmpty());
  EXPECT_TRUE(view.values().isEmpty());
  EXPECT_FALSE(view.getValue(TStr("K")).isValid());
  HLXPipePacketDictionary copy(view);
  auto* packet = new HLXPipePacket(TStr("a.b"));
  HLXPipePacketDictionary other(packet);
  other = copy;  // gives up the packet, views none
  EXPECT_EQ(other.packet(), nullptr);
  EXPECT_EQ(packet->refCount(), 1);
  packet->release();
}

}  // namespace
