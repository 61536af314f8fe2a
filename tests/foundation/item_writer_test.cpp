// Tests of the item-text writer against a plain byte-by-byte reference:
// the writer measures each text before it writes it, scans short texts with
// overlapping loads and keeps short keys and values in place, so a fault
// shows as a wrong byte or a wrong length at some length or position. Every
// length from 0 to past the in-place room is tried, with special bytes at
// the edges and in the middle, as a key, a value and a list element.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hlxpipe/foundation/HLXDictionary.h"
#include "hlxpipe/packet/HLXPipePacket.h"

namespace {

// The escaped form, one byte at a time.
std::string reference(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '%' || c == ';' || c == '=' || c == ',') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string str(const TStr& text) { return std::string(text.view()); }

// The places where one byte is put in a text of n bytes: the front, the
// middle and the end; in a long text (a value of a large packet) also both
// sides of step edges early on and of the last whole steps, where a scan
// that takes many bytes at a time hands over to its end.
std::vector<std::size_t> placesIn(std::size_t n) {
  std::vector<std::size_t> at = {0, n / 2, n - 1};
  if (n >= 128) at.insert(at.end(), {31, 32, 63, 64, 95, n - (n % 64) - 1, n - (n % 64), n - 33});
  return at;
}

// Texts of every length up to 70 bytes and a few long ones, plain or with
// one byte at one of its places, or two at both ends. The bytes tried are
// the specials and the plain bytes next to them in value.
std::vector<std::string> texts() {
  const std::string bytes = std::string(";%=,\x7F\x1F\x01", 7) + std::string(1, '\0') + "<> \x80\xFF+-";
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {255, 256, 257, 300, 383, 1000});
  std::vector<std::string> all;
  for (const std::size_t n : lengths) {
    const std::string plain(n, 'a');
    all.push_back(plain);
    if (n == 0) continue;
    for (const char b : bytes) {
      for (const std::size_t at : placesIn(n)) {
        std::string t = plain;
        t[at] = b;
        all.push_back(t);
      }
      std::string both = plain;
      both.front() = b;
      both.back() = b;
      all.push_back(both);
    }
  }
  return all;
}

TEST(ItemWriter, EveryLengthAndPositionMatchesTheReference) {
  for (const std::string& t : texts()) {
    SCOPED_TRACE(reference(t));
    const TStr text(t);
    HLXDictionary d;
    d.set(TStr("K"), text);
    d.set(text, int32_t{-12});
    d.set(TStr("L"), TList<TStr>{text, TStr("b"), text});
    const std::string asValue = "K=s" + reference(t);
    const std::string asKey = reference(t) + "=i-12";
    const std::string asList = "L=l3:" + reference(t) + ",b," + reference(t);
    ASSERT_EQ(str(d.marshalItem(TStr("K"))), asValue);
    ASSERT_EQ(str(d.marshalItem(text)), asKey);
    ASSERT_EQ(str(d.marshalItem(TStr("L"))), asList);
    // All at once, as the packet line writes them.
    const std::string items = ";" + asValue + ";" + asKey + ";" + asList;
    ASSERT_EQ(str(d.marshalItems(TStr(";"))), items);

    // Read back, the texts are written again the same way: what the reader
    // marks as needing no escape must be exactly that.
    HLXDictionary back;
    ASSERT_EQ(back.unmarshalItems(TStr(items), TStr(";")), d.count());
    ASSERT_TRUE(back == d);
    ASSERT_EQ(str(back.marshalItems(TStr(";"))), items);
    ASSERT_EQ(back.getString(TStr("K")).view(), t);
  }
}

TEST(ItemWriter, PacketLineOfEveryLengthMatchesTheReference) {
  for (const std::string& t : texts()) {
    SCOPED_TRACE(reference(t));
    HLXPipePacket p(TStr("f.c"));
    p.setAttribute(TStr("V"), TStr(t));
    p.setAttribute(TStr("N"), int32_t{7});
    const std::string line = "65536;f.c;0;0;0;0;V=s" + reference(t) + ";N=i7";
    ASSERT_EQ(str(p.marshal()), line);
    HLXPipePacket back;
    back.unmarshal(TStr(line));
    ASSERT_EQ(str(back.marshal()), line);
  }
}

// Integers and list counts are written digit by digit: every digit count,
// both signs and both ends of the 32-bit range.
TEST(ItemWriter, NumbersOfEveryWidthAreWrittenInDecimal) {
  for (const int32_t v : {0, 7, 9, 10, 99, 100, 65536, 999999999, 1000000000, INT32_MAX, -1, -9, -10, -100,
                          -999999999, -1000000000, INT32_MIN + 1, INT32_MIN}) {
    HLXDictionary d;
    d.set(TStr("N"), v);
    EXPECT_EQ(str(d.marshalItem(TStr("N"))), "N=i" + std::to_string(v));
    HLXDictionary back;
    ASSERT_TRUE(back.unmarshalItem(d.marshalItem(TStr("N"))));
    EXPECT_EQ(back.getLong(TStr("N")), v);
  }
  for (const int32_t n : {0, 1, 9, 10, 11, 100}) {
    TList<TStr> list;
    for (int32_t i = 0; i < n; ++i) list.append(TStr("e"));
    HLXDictionary d;
    d.set(TStr("L"), list);
    EXPECT_EQ(str(d.marshalItems(TStr(";"))).substr(0, 4 + std::to_string(n).size()), ";L=l" + std::to_string(n));
  }
}

// A value read again into the same packet takes over the buffer, and the
// mark, of the one it replaces: a text read with escapes after one without
// (and back) must be written with its escapes again, and no others.
TEST(ItemWriter, ValuesReadAgainAreWrittenAsTheirLineSays) {
  const char* lines[] = {
      "65536;f.c;1;2;3;1;A=sxy;B=l2:ab,c;C=splain and long enough to live on the heap surely",
      "65536;f.c;1;2;3;1;A=sx%3By;B=l2:a%2Cb,c;C=s%25 escaped and long enough to live on the heap",
      "65536;f.c;1;2;3;1;A=sxy;B=l2:ab,c;C=splain and long enough to live on the heap surely",
      "65536;f.c;1;2;3;1;A=s%3B;B=l2:%2C,%2C;C=s",
  };
  HLXPipePacket reused;
  for (const char* line : lines) {
    reused.unmarshal(TStr(line));
    EXPECT_EQ(str(reused.marshal(false)), line);
  }
}

}  // namespace
