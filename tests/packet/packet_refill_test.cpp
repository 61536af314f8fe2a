// A packet unmarshalled again and again (a reader that keeps one packet for
// every line) reuses the buffers of the values it replaces: each line must
// still read exactly as into a fresh packet, whatever types, lengths and
// list sizes the same keys had before, and a malformed item must change
// nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hlxpipe/packet/HLXPipePacket.h"

namespace {

TStr lineOf(const char* attributes) { return TStr((std::string("65536;f.c;1;2;3;1;") + attributes).c_str()); }

TEST(PacketRefill, EachLineReadsAsIntoAFreshPacket) {
  // Each line in turn into one packet: same keys with other types, longer
  // and shorter strings, lists that grow and shrink, escapes, new keys.
  const std::vector<const char*> lines = {
      "A=sshort;B=i7;C=l2:x,y;D=sa fairly long string value past the small buffer",
      "A=i9;B=slong enough to need a buffer of its own surely;C=l0:;D=s",
      "A=sx%3By;B=l3:a%2Cb,c,dddddddddddddddddddddddddd;C=sc;E=i-5",
      "A=l1:only;B=i0;C=l4:1,2,3,4;D=d1:K=sv",
      "A=sshort;B=i7;C=l2:x,y;D=sa fairly long string value past the small buffer",
      // The same keys in another order, a key that extends another, a list
      // past the small count, escapes where the last line had none.
      "C=l2:u,v;AB=sab;A=sback;B=i-2147483648;D=s%3D",
      "A=sshort;B=i7;C=l20:1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20;D=sd",
      "A=sa%25;B=i2147483647;C=l3:x%2C,,y;D=sd",
  };
  HLXPipePacket reused;
  for (const char* attributes : lines) {
    reused.unmarshal(lineOf(attributes));
    // Keys of earlier lines stay (unmarshal clears nothing); those this line
    // names hold exactly what it says.
    HLXPipePacket expected;
    expected.unmarshal(lineOf(attributes));
    for (const TStr& name : expected.attributeNames()) {
      EXPECT_EQ(expected.attributes().typeOf(name), reused.attributes().typeOf(name)) << attributes << " " << name.data();
      EXPECT_EQ(expected.attributeAsString(name), reused.attributeAsString(name)) << attributes;
      EXPECT_EQ(expected.attributeAsInt(name), reused.attributeAsInt(name)) << attributes;
      EXPECT_EQ(expected.attributeAsStringList(name), reused.attributeAsStringList(name)) << attributes;
      EXPECT_EQ(expected.attributeAsDictionary(name), reused.attributeAsDictionary(name)) << attributes;
    }
  }
}

TEST(PacketRefill, MalformedItemLeavesTheValueAsItWas) {
  HLXPipePacket reused;
  reused.unmarshal(lineOf("A=sfirst value and long enough for a buffer;L=l2:p,q"));
  // A cut escape, a list whose count does not match, an unknown type.
  reused.unmarshal(lineOf("A=sbroken%4;L=l3:a,b;A=xnothing"));
  EXPECT_EQ(reused.attributeAsString(TStr("A")), TStr("first value and long enough for a buffer"));
  EXPECT_EQ(reused.attributeAsStringList(TStr("L")), (TList<TStr>{TStr("p"), TStr("q")}));
  // The next good line still reads whole.
  reused.unmarshal(lineOf("A=snew;L=l1:r"));
  EXPECT_EQ(reused.attributeAsString(TStr("A")), TStr("new"));
  EXPECT_EQ(reused.attributeAsStringList(TStr("L")), (TList<TStr>{TStr("r")}));
}

TEST(PacketRefill, MalformedItemInTheEntrysOwnPlaceChangesNothing) {
  // Each item names the key of the entry at its own place, with that
  // entry's type, and is still malformed: a raw special in a value, a cut
  // or non-hex escape, an integer out of range, without digits or with
  // bytes after it, a list whose count does not match its elements, or an
  // element with a raw special.
  HLXPipePacket reused;
  reused.unmarshal(lineOf("S=sfirst;N=i5;L=l2:p,q"));
  for (const char* bad : {"S=sraw=byte;N=i2147483648;L=l2:p,q=", "S=sx,y;N=i;L=l1:p,q", "S=s%;N=i12x;L=l3:p,q",
                          "S=s%zz;N=i--1;L=l2:p", "S=s\x01;N=i-2147483649;L=l0:p", "S=sa%4;N=i+3;L=l2:p,q,",
                          "S=sa b=;N=i1=;L=lx:p", "S=s=;N=i 1;L=l:p", "S=s,;N=i1,2;L=l2:p,q%"}) {
    HLXPipePacket copy(reused);
    copy.unmarshal(lineOf(bad));
    EXPECT_EQ(copy.attributeAsString(TStr("S")), TStr("first")) << bad;
    EXPECT_EQ(copy.attributeAsInt(TStr("N")), 5) << bad;
    EXPECT_EQ(copy.attributeAsStringList(TStr("L")), (TList<TStr>{TStr("p"), TStr("q")})) << bad;
  }
}

// Items are found by where their special bytes sit in the line, indexed a
// block at a time over the first bytes of the line and looked up past them:
// each item must read the same at every offset, across every block edge and
// past the indexed bytes, into a fresh packet and into one read before.
TEST(PacketRefill, ItemsReadTheSameAtEveryOffsetOfTheLine) {
  HLXPipePacket reused;
  for (std::size_t pad = 0; pad <= 320; ++pad) {
    SCOPED_TRACE(pad);
    const std::string padding(pad, 'a');
    const std::string tail(40, 'b');
    const std::string attributes = "P=s" + padding + ";K=sv;L=l3:e1,,e3;N=i-7;Z=sbad=x;Q=s" + tail + ";E=s%3B";
    const TStr line = lineOf(attributes.c_str());
    HLXPipePacket fresh;
    fresh.unmarshal(line);
    reused.unmarshal(line);
    for (const HLXPipePacket* p : {&fresh, &reused}) {
      EXPECT_EQ(p->attributeAsString(TStr("P")).view(), padding);
      EXPECT_EQ(p->attributeAsString(TStr("K")), TStr("v"));
      EXPECT_EQ(p->attributeAsStringList(TStr("L")), (TList<TStr>{TStr("e1"), TStr(""), TStr("e3")}));
      EXPECT_EQ(p->attributeAsInt(TStr("N")), -7);
      EXPECT_FALSE(p->hasAttribute(TStr("Z")));  // a raw "=" in its value
      EXPECT_EQ(p->attributeAsString(TStr("Q")).view(), tail);
      EXPECT_EQ(p->attributeAsString(TStr("E")), TStr(";"));
    }
    EXPECT_EQ(fresh.attributeNames(), (TList<TStr>{TStr("P"), TStr("K"), TStr("L"), TStr("N"), TStr("Q"), TStr("E")}));
  }
}

// Long lines, fresh and into a kept packet: a thousand attributes read
// back to the very packet that wrote them, and a kept packet that then
// reads a short line and another long one of other keys holds what a
// fresh packet would, plus what earlier lines left.
TEST(PacketRefill, LongLinesReadAsTheyWereWritten) {
  HLXPipePacket sent(TStr("bulk"), TStr("load"), nullptr, HLXPipe::Asynchronous);
  for (int32_t i = 0; i < 1000; ++i) {
    const TStr name = TStr("A") + TStr::number(i, 10);
    switch (i % 4) {
      case 0: sent.setAttribute(name, TStr("text;") + TStr::number(i, 10)); break;
      case 1: sent.setAttribute(name, i); break;
      case 2: sent.setAttribute(name, TList<TStr>{TStr("x"), TStr::number(i, 10), TStr("")}); break;
      default: {
        HLXDictionary nested;
        nested.set("N", i);
        sent.setAttribute(name, nested);
        break;
      }
    }
  }
  const TStr line = sent.marshal(false);
  HLXPipePacket fresh;
  fresh.unmarshal(line);
  EXPECT_TRUE(fresh.attributes() == sent.attributes());
  EXPECT_EQ(fresh.attributeNames(), sent.attributeNames());
  EXPECT_EQ(fresh.marshal(false), line);

  HLXPipePacket kept;
  kept.unmarshal(line);
  kept.unmarshal(lineOf("A1=snow a string;Z=i5"));
  std::string other;
  for (int i = 0; i < 700; ++i) other += (i == 0 ? "B" : ";B") + std::to_string(i) + "=l1:" + std::to_string(i);
  kept.unmarshal(lineOf(other.c_str()));
  EXPECT_EQ(kept.attributeNames().count(), 1000 + 1 + 700);
  EXPECT_EQ(kept.attributeAsString(TStr("A1")), TStr("now a string"));
  EXPECT_EQ(kept.attributeAsInt(TStr("Z")), 5);
  EXPECT_EQ(kept.attributeAsStringList(TStr("B699")), TList<TStr>{TStr("699")});
  EXPECT_EQ(kept.attributeAsStringList(TStr("A998")), (TList<TStr>{TStr("x"), TStr("998"), TStr("")}));
  EXPECT_EQ(kept.attributeAsString(TStr("A996")), TStr("text;996"));
  EXPECT_EQ(kept.attributeAsDictionary(TStr("A999")).getLong("N"), 999);
}

// A long line of fields that are no items reads nothing, and costs no
// more than its length: the room reserved for it is bounded by it.
TEST(PacketRefill, LongLineOfJunkFieldsReadsNothing) {
  const std::string junk(200000, ';');
  HLXPipePacket fresh;
  fresh.unmarshal(lineOf(("x" + junk + "A=i1").c_str()));
  EXPECT_EQ(fresh.attributeNames(), TList<TStr>{TStr("A")});
  EXPECT_FALSE(fresh.isNull());
}

}  // namespace
