// Tests of the utility layer's value types: TStr, TMap and TPath.
#include <gtest/gtest.h>

#include <string>

#include "hlxpipe/foundation/TMap.h"
#include "hlxpipe/foundation/TPath.h"
#include "hlxpipe/foundation/TStr.h"

namespace {

// Pins down the edge behaviour of the string, map and path types by comparing their results with
// literal values, mostly in tables that one loop runs through the same expectations. The string
// cases come first because map keys and path text use the same string type, so its rules on null,
// length and zero bytes carry over to them. Each test builds its own values and copies the shared
// null string before changing it, so the tests can run in any order.
TStr bytes(std::string_view raw) { return TStr(raw); }

TEST(TStrTest, NullAndEmptyStayApart) {
  EXPECT_TRUE(TStr::null.isNull());
  EXPECT_TRUE(TStr::null.isEmpty());
  EXPECT_FALSE(TStr().isNull());
  EXPECT_FALSE(TStr(static_cast<const char*>(nullptr)).isNull());
  // Equality ignores the null state, so comparing with an empty string can't detect a lost null;
  // the checks around this one need isNull().
  EXPECT_TRUE(TStr::null == TStr());

  TStr copy(TStr::null);
  EXPECT_TRUE(copy.isNull());
  TStr assigned;
  assigned = TStr::null;
  EXPECT_TRUE(assigned.isNull());
  TStr moved(std::move(copy));
  EXPECT_TRUE(moved.isNull());

  // Every mutation gives a real (non-null) string, even one that adds nothing.
  TStr a(TStr::null);
  a += "";
  EXPECT_FALSE(a.isNull());
  TStr b(TStr::null);
  b.append("", 0);
  EXPECT_FALSE(b.isNull());
  TStr c(TStr::null);
  c.replace("x", "y");
  EXPECT_FALSE(c.isNull());
  TStr d(TStr::null);
  // Assigning a null pointer gives a real empty string, while assigning TStr::null above keeps the
  // null state.
  d = static_cast<const char*>(nullptr);
  EXPECT_FALSE(d.isNull());
  EXPECT_FALSE((TStr::null + "").isNull());
}

TEST(TStrTest, KeepsZeroBytes) {
  // The length is passed explicitly because a plain C string would end at the first zero byte,
  // after "a".
  const TStr s("a\0b", 3);
  EXPECT_EQ(s.length(), 3);
  EXPECT_EQ(s.find(TStr("\0", 1)), 1);
  const TStr joined = s + s;
  EXPECT_EQ(joined.length(), 6);
  EXPECT_EQ(joined.view(), std::string_view("a\0ba\0b", 6));
  EXPECT_FALSE(s == TStr("a"));
  EXPECT_EQ(s.mid(1).length(), 2);
  EXPECT_EQ(TStr("a\0b", 3).hash(), s.hash());
  // Index 3 is one past the three characters: data() must end in a zero so that it can be used as
  // a C string.
  EXPECT_EQ(TStr("xyz").data()[3], '\0');
}

TEST(TStrTest, FindTable) {
  struct Case {
    const char* hay;
    const char* what;
    int32_t from;
    bool caseSensitive;
    int32_t expected;
  };
  // An empty needle matches at the start position up to and including the length, so 5 is found in
  // "hello" and 6 is not. A negative start still searches the text.
  const Case cases[] = {
      {"hello", "l", 0, true, 2},   {"hello", "l", 3, true, 3},    {"hello", "z", 0, true, -1},
      {"hello", "", 0, true, 0},    {"hello", "", 5, true, 5},     {"hello", "", 6, true, -1},
      {"hello", "L", 0, true, -1},  {"hello", "LL", 0, false, 2},  {"", "a", 0, true, -1},
      {"abc", "abcd", 0, false, -1}, {"abc", "c", -4, true, 2},    {"abab", "ab", 1, true, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TStr(c.hay).find(c.what, c.from, c.caseSensitive), c.expected)
        << c.hay << " / " << c.what << " from " << c.from;
  }
}

TEST(TStrTest, LeftMidReplaceTable) {
  EXPECT_EQ(TStr("abcdef").left(2), "ab");
  // A negative count, like one that is too large, means the whole string.
  EXPECT_EQ(TStr("abc").left(-1), "abc");
  EXPECT_EQ(TStr("abc").left(9), "abc");
  EXPECT_EQ(TStr("abcdef").mid(2), "cdef");
  EXPECT_EQ(TStr("abcdef").mid(2, 3), "cde");
  EXPECT_EQ(TStr("abcdef").mid(4, 99), "ef");
  // A start at (or past) the end gives an empty, real string: "A=" stores "".
  const TStr atEnd = TStr("A=").mid(2);
  EXPECT_TRUE(atEnd.isEmpty());
  EXPECT_FALSE(atEnd.isNull());
  EXPECT_FALSE(TStr("ab").mid(7).isNull());

  struct Case {
    const char* text;
    const char* what;
    const char* with;
    const char* expected;
  };
  // Matches are taken from the left without overlap: in "aaa" the first two letters become "b" and
  // the last one stays, giving "ba". An empty search text changes nothing.
  const Case cases[] = {
      {"a.b.c", ".", "/", "a/b/c"}, {"aaa", "aa", "b", "ba"},     {"abc", "", "x", "abc"},
      {"abc", "abc", "", ""},       {"xyz", "q", "r", "xyz"},     {"a/b", "/", "\\\\", "a\\\\b"},
  };
  for (const Case& c : cases) {
    TStr s(c.text);
    s.replace(c.what, c.with);
    EXPECT_EQ(s, c.expected) << c.text;
  }
}

TEST(TStrTest, ArgFillsLowestMarker) {
  struct Case {
    TStr result;
    const char* expected;
  };
  // One call fills every copy of the lowest marker and doesn't scan the inserted text again. Both
  // digits count, so "%10 %9" fills %9 first, and %0 is no marker. A positive width pads on the
  // left, a negative one on the right, and longer text is never cut. Base 16 writes just the low
  // 32 bits, so -1 gives "ffffffff".
  const Case cases[] = {
      {TStr("%1 and %2").arg("x"), "x and %2"},
      {TStr("%2 then %1").arg(int64_t{5}), "%2 then 5"},
      {TStr("%1-%1").arg("r"), "r-r"},
      {TStr("%10 %9").arg("n"), "%10 n"},
      {TStr("100%").arg("x"), "100%"},
      {TStr("%%1").arg("x"), "%x"},
      {TStr("%0 %1").arg("x"), "%0 x"},
      {TStr("no marker").arg("x"), "no marker"},
      {TStr("%1").arg("%1"), "%1"},
      {TStr("Could not find parent dictionary: %1 for %2").arg("p").arg("d"),
       "Could not find parent dictionary: p for d"},
      {TStr("%1").arg(int64_t{7}, 3, 10, '0'), "007"},
      {TStr("[%1]").arg("ab", -4, '.'), "[ab..]"},
      {TStr("[%1]").arg("abcdef", 3), "[abcdef]"},
      {TStr("%1").arg(int64_t{-42}), "-42"},
      {TStr("%1").arg(int64_t{255}, 0, 16), "ff"},
      {TStr("%1").arg(int64_t{-1}, 0, 16), "ffffffff"},
      {TStr("%1").arg(int64_t{0x12345678abcdef01}, 0, 16), "abcdef01"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result.view(), std::string_view(c.expected));
  EXPECT_EQ(TStr("<%1>").arg(TStr("a\0b", 3)).view(), std::string_view("<a\0b>", 5));
  EXPECT_FALSE(TStr::null.arg("x").isNull());
  EXPECT_EQ(TStr("%1%1").arg("").length(), 0);
}

TEST(TStrTest, NumberWritesDecimal) {
  EXPECT_EQ(TStr::number(0), "0");
  EXPECT_EQ(TStr::number(65536), "65536");
  EXPECT_EQ(TStr::number(-2147483648LL), "-2147483648");
  // The magnitude of INT64_MIN doesn't fit in int64_t, so negating the value before writing its
  // digits would overflow.
  EXPECT_EQ(TStr::number(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(TStr::number(255, 16), "ff");
  EXPECT_EQ(TStr::number(5, 2), "101");
  EXPECT_EQ(TStr::number(5, 99), "5");  // an unusable base falls back to 10
}

TEST(TStrTest, ToLongAcceptsOnlyWholeInt32Numbers) {
  struct Case {
    TStr text;
    int32_t base;
    bool ok;
    int32_t value;
  };
  // Values outside int32_t fail instead of wrapping, even "80000000" in base 16, so the hex that
  // arg() writes for a negative number can't be read back here. Bases 1 and 37 fail too, whereas
  // number() falls back to 10.
  const Case cases[] = {
      {"0", 10, true, 0},
      {"65536", 10, true, 65536},
      {"-42", 10, true, -42},
      {"+7", 10, true, 7},
      {"007", 10, true, 7},
      {"2147483647", 10, true, INT32_MAX},
      {"-2147483648", 10, true, INT32_MIN},
      {"2147483648", 10, false, 0},
      {"-2147483649", 10, false, 0},
      {"99999999999999999999999", 10, false, 0},
      {"", 10, false, 0},
      {TStr::null, 10, false, 0},
      {"-", 10, false, 0},
      {"+", 10, false, 0},
      {" 1", 10, false, 0},
      {"1 ", 10, false, 0},
      {"12a", 10, false, 0},
      {"1.5", 10, false, 0},
      {TStr("1\0", 2), 10, false, 0},
      {"0x10", 10, false, 0},
      {"ff", 16, true, 255},
      {"FF", 16, true, 255},
      {"7fffffff", 16, true, INT32_MAX},
      {"80000000", 16, false, 0},
      {"12", 1, false, 0},
      {"12", 37, false, 0},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected flag, so a call that never writes it fails the test.
    bool ok = !c.ok;
    EXPECT_EQ(c.text.toLong(&ok, c.base), c.value) << c.text.data();
    EXPECT_EQ(ok, c.ok) << c.text.data();
    EXPECT_EQ(c.text.toLong(nullptr, c.base), c.value);
  }
}

TEST(TStrTest, Utf16ReplacesInvalidBytes) {
  struct Case {
    std::string_view utf8;
    std::u16string utf16;
  };
  // Each rejected byte gives its own U+FFFD, so the cut-off pair E2 82 gives two, and decoding
  // resumes at the next byte, which keeps the "z".
  const Case cases[] = {
      {"A", u"A"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xFF", u"\uFFFD"},
      {"\xC0\x80", u"\uFFFD\uFFFD"},            // overlong
      {"\xE2\x82", u"\uFFFD\uFFFD"},            // cut off
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"a\x80z", u"a\uFFFDz"},
      {"", u""},
  };
  for (const Case& c : cases) {
    const TStr s(c.utf8);
    EXPECT_EQ(std::u16string(s.toUtf16LE()), c.utf16);
    // The caller owns this buffer and must release it with memory_free. It is non-null even for
    // empty text, and zero-terminated, since the comparison reads it without a length.
    char16_t* copy = s.utf16le_alloc();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::u16string(copy), c.utf16);
    memory_free(copy);
  }
}

TEST(TMapTest, KeepsInsertionOrderAndReplacesInPlace) {
  TMap<TStr, int32_t> map;
  map.insert("b", 1);
  map.insert("a", 2);
  map.insert(bytes(std::string_view("z\0", 2)), 3);
  // Inserting an existing key replaces its value but keeps its place, so "b" stays first and the
  // count stays 3.
  map.insert("b", 4);
  ASSERT_EQ(map.count(), 3);
  std::string order;
  for (const auto& entry : map) order += std::string(entry.first.view()) + "=" + std::to_string(entry.second) + ";";
  EXPECT_EQ(order, std::string("b=4;a=2;z\0=3;", 13));
  // The stored key is "z" plus a zero byte, so lookup must compare full lengths and miss here.
  EXPECT_EQ(map.find("z"), nullptr);
  EXPECT_TRUE(map.remove("a"));
  EXPECT_FALSE(map.remove("a"));
  // Erasing hands back the next position; the loop continues from that, not from the erased
  // iterator.
  for (auto it = map.begin(); it != map.end();) it = map.erase(it);
  EXPECT_TRUE(map.isEmpty());

  TMap<int32_t, TStr> byKey;
  byKey.insert(-5, "x");
  TMap<int32_t, TStr> copy(byKey);
  // Clearing the source shows that the copy holds entries of its own.
  byKey.clear();
  ASSERT_NE(copy.find(-5), nullptr);
  EXPECT_EQ(*copy.find(-5), "x");
}

TEST(TPathTest, JoinsAndPops) {
  EXPECT_EQ((TPath("a") + "b").toString(), "a/b");
  EXPECT_EQ((TPath("a/") + "b").toString(), "a/b");
  EXPECT_EQ((TPath("") + "b").toString(), "b");
  EXPECT_EQ((TPath("a") + "").toString(), "a");
  // Joining adds "/" and leaves existing backslashes alone.
  EXPECT_EQ((TPath("\\\\.\\pipe") + "Corvadel" + "vork").toString(), "\\\\.\\pipe/Corvadel/vork");

  TPath path("x/y/z");
  EXPECT_EQ(path.pop(), "z");
  EXPECT_EQ(path.toString(), "x/y");
  EXPECT_EQ(path.pop(), "y");
  EXPECT_EQ(path.pop(), "x");
  EXPECT_EQ(path.toString(), "");
  EXPECT_EQ(path.pop(), "");

  // A trailing slash means an empty last part, so the first pop returns "" and removes just the
  // slash. An empty result therefore doesn't prove that the path is used up.
  TPath trailing("x/");
  EXPECT_EQ(trailing.pop(), "");
  EXPECT_EQ(trailing.toString(), "x");
}

}  // namespace
