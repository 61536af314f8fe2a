// TStr and HLXPipePacket with the standard string types.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "hlxpipe/foundation/TStr.h"
#include "hlxpipe/packet/HLXPipePacket.h"

namespace {

// Passes five bytes through TStr and back, then compares them in both operand orders, so the
// length must come from a count, not a terminator.
TEST(StandardTypes, TStrConvertsAndCompares) {
  const std::string bytes("a\0b;c", 5);  // a zero byte inside survives both ways
  TStr t = bytes;
  EXPECT_EQ(t.length(), 5);
  std::string back = t;
  EXPECT_EQ(back, bytes);
  EXPECT_TRUE(t == bytes);
  EXPECT_TRUE(bytes == t);
  EXPECT_TRUE(t == std::string_view(bytes));
  // A comparison that stopped at the zero byte would see only "a" and wrongly report a match.
  EXPECT_FALSE(t == std::string("a"));
  EXPECT_TRUE(TStr(std::string_view("xy")) == "xy");
  const std::string fromNull = TStr::null;  // the null string reads as empty
  EXPECT_TRUE(fromNull.empty());
  std::string moved = TStr("moved");
  EXPECT_EQ(moved, "moved");
}

TEST(StandardTypes, PacketAttributesFromStandardTypes) {
  HLXPipePacket packet("a.b");
  packet.setAttribute("S", std::string("x;y\n"));
  packet.setAttribute("V", std::string_view("view"));
  packet.setAttribute("C", "literal");
  // The comma inside the first element must not split it, and the empty middle one must still
  // count: three elements, not four or two.
  packet.setAttribute("L", std::vector<std::string>{"a,b", "", "c"});
  packet.setAttribute("E", std::vector<std::string>{});
  HLXPipePacket copy;
  copy.unmarshal(packet.marshal());
  const std::string s = copy.attributeAsString("S");
  EXPECT_EQ(s, "x;y\n");
  EXPECT_TRUE(copy.attributeAsString("V") == std::string("view"));
  EXPECT_TRUE(copy.attributeAsString("C") == "literal");
  const TList<TStr> list = copy.attributeAsStringList("L");
  // Ends the test on a wrong count, because list[1] is read next.
  ASSERT_EQ(list.count(), 3);
  EXPECT_TRUE(list[1].isEmpty());
  // Checked apart from the count, which cannot tell an empty list from a lost one.
  EXPECT_TRUE(copy.hasStringListAttribute("E"));
  EXPECT_EQ(copy.attributeAsStringList("E").count(), 0);
}

}  // namespace
