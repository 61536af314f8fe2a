// Tests of HLXBase::printable, the escaping that logs and command-line tools
// apply before a peer's text reaches a terminal.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "hlxpipe/foundation/HLXBase.h"

namespace {

// Runs printable over a table of exact inputs and outputs, then over a sweep of byte pairs, then
// over the null string. Well-formed UTF-8 comes out unchanged, while each control byte and each
// byte of a broken sequence becomes \x and two upper-case hex digits. The code points U+0080 to
// U+009F are escaped even when correctly encoded, as terminals may act on them. A backslash is
// left alone, so the result cannot be turned back into its input without doubt.
struct PrintableCase {
  const char* what;
  std::string_view in;
  std::string_view out;
};

// Each input is given as a string_view with its exact length, so zero bytes
// and cut-short sequences are kept.
constexpr PrintableCase kCases[] = {
    {"plain ASCII passes", "test.ping REPL=pong", "test.ping REPL=pong"},
    {"empty", "", ""},
    {"C0 controls", std::string_view("a\nb\rc\td\0e", 9), "a\\x0Ab\\x0Dc\\x09d\\x00e"},
    {"escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
    {"DEL", "a\x7f", "a\\x7F"},
    {"backslash is left as it is", "C:\\x41", "C:\\x41"},
    {"raw 8-bit CSI",
     "a\x9b"
     "31m",
     "a\\x9B31m"},
    {"every raw C1 byte", "\x80\x8f\x90\x9f", "\\x80\\x8F\\x90\\x9F"},
    {"UTF-8 encoded CSI U+009B",
     "a\xc2\x9b"
     "31m",
     "a\\xC2\\x9B31m"},
    {"UTF-8 U+0080 and U+009F", "\xc2\x80\xc2\x9f", "\\xC2\\x80\\xC2\\x9F"},
    {"U+00A0 passes", "\xc2\xa0", "\xc2\xa0"},
    {"two-byte letters pass",
     "gr\xc3\xbc\xc3\x9f"
     "e",
     "gr\xc3\xbc\xc3\x9f"
     "e"},
    {"three-byte euro passes", "\xe2\x82\xac", "\xe2\x82\xac"},
    {"four-byte emoji passes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"highest code point passes", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"stray continuation byte",
     "a\xbf"
     "b",
     "a\\xBFb"},
    {"latin-1 text", "caf\xe9", "caf\\xE9"},
    {"overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
    {"overlong CSI", "\xc1\x9b", "\\xC1\\x9B"},
    {"overlong three-byte", "\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
    {"overlong four-byte", "\xf0\x80\x80\xaf", "\\xF0\\x80\\x80\\xAF"},
    {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    {"lead byte that starts nothing", "\xf5\xff\xfe", "\\xF5\\xFF\\xFE"},
    {"sequence cut at the end", "ok\xe2\x82", "ok\\xE2\\x82"},
    {"sequence cut by ASCII",
     "\xe2\x82"
     "x",
     "\\xE2\\x82x"},
    {"broken lead then valid sequence", "\xe2\xc3\xbc", "\\xE2\xc3\xbc"},
    {"cut sequence hides no control", "\xe2\x1b[m", "\\xE2\\x1B[m"},
};

TEST(PrintableTest, EscapesControlsAndBrokenUtf8Table) {
  for (const PrintableCase& c : kCases) {
    const TStr in(c.in);
    const TStr out = HLXBase::printable(in);
    EXPECT_EQ(out.view(), c.out) << c.what;
    // The empty row must give an empty text, not a null one.
    EXPECT_FALSE(out.isNull()) << c.what;
  }
}

// Whatever the input, no byte a terminal acts on survives: the result holds
// no C0 control, no DEL and no C1 control, raw or UTF-8 encoded.
TEST(PrintableTest, NoByteValueSurvivesAsControl) {
  for (int first = 0; first < 256; ++first) {
    // A step of 3 tries 86 second bytes for each of the 256 first bytes, 22,016 pairs in all.
    for (int second = 0; second < 256; second += 3) {
      const char pair[2] = {static_cast<char>(first), static_cast<char>(second)};
      // The length is passed because either byte may be zero.
      const std::string out(HLXBase::printable(TStr(pair, 2)).view());
      for (std::size_t i = 0; i < out.size(); ++i) {
        const auto b = static_cast<unsigned char>(out[i]);
        ASSERT_FALSE(b < 0x20 || b == 0x7F) << first << "," << second;
        // A byte from 0x80 to 0x9F is fine as the second byte of a letter, as in C3 9F. In a
        // two-byte input its lead can only stand right before it, so looking back one byte is
        // enough.
        const bool rawC1 =
            b >= 0x80 && b <= 0x9F && (i == 0 || static_cast<unsigned char>(out[i - 1]) < 0xC0);
        // The check above accepts C2 9B, as C2 is a lead byte, yet the pair encodes the control
        // U+009B. From C2 A0 on, the pairs are printable.
        const bool encodedC1 =
            b == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) <= 0x9F;
        ASSERT_FALSE(rawC1 || encodedC1) << first << "," << second;
      }
    }
  }
}

TEST(PrintableTest, NullGivesEmpty) {
  const TStr out = HLXBase::printable(TStr::null);
  EXPECT_TRUE(out.isEmpty());
  // Callers get a text they can print even for null input.
  EXPECT_FALSE(out.isNull());
}

}  // namespace
