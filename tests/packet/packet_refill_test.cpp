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

}  // namespace
