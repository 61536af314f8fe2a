// TStr lengths are 32-bit: operations that would take a text past
// TStr::kMaxLength refuse before they allocate, leave the text as it was and
// count the refusal. The operations are driven past the limit with small
// inputs (a wide field, a replacement that multiplies), never with gigabytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "hlxpipe/foundation/TStr.h"

namespace {

constexpr std::size_t kMax = static_cast<std::size_t>(TStr::kMaxLength);

TEST(TStrLengthTest, GuardTable) {
  struct Case {
    std::size_t current;
    std::size_t added;
    bool fits;
  };
  const Case cases[] = {
      {0, 0, true},
      {0, kMax, true},
      {1, kMax, false},
      {kMax, 0, true},
      {kMax, 1, false},
      {kMax - 5, 5, true},
      {kMax - 5, 6, false},
      {kMax + 1, 0, false},
      {std::numeric_limits<std::size_t>::max(), 1, false},
      {1, std::numeric_limits<std::size_t>::max(), false},  // would wrap to 0
      {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TStr::canGrow(c.current, c.added), c.fits) << c.current << " + " << c.added;
  }
  static_assert(TStr::kMaxLength == INT32_MAX);
}

struct Refusal {
  const char* what;
  TStr text;                           // the text the operation starts from
  std::function<TStr(TStr&)> operate;  // edits text in place or gives a result
};

// Each operation would make a text longer than kMaxLength: the result (or
// the edited text) is the starting text unchanged, and one refusal is
// counted on this thread.
TEST(TStrLengthTest, GrowingOperationsRefuseTable) {
  static const char kSmall[] = "xyz";
  const std::string a64k(65536, 'a');
  const std::string b64k(65536, 'b');
  const Refusal cases[] = {
      {"append of a length past the limit", TStr("abc"),
       [](TStr& s) { return s.append(kSmall, TStr::kMaxLength); }},
      {"replace that multiplies", TStr(a64k.c_str()),
       [&](TStr& s) { return s.replace(TStr("a"), TStr(b64k.c_str())); }},
      {"field width of INT32_MIN", TStr("%1"), [](TStr& s) { return s.arg("x", INT32_MIN); }},
      {"field width that fills the limit beside other text", TStr("ab%1"),
       [](TStr& s) { return s.arg("", TStr::kMaxLength); }},
      {"number in a wide field", TStr("<%1>"),
       [](TStr& s) { return s.arg(int64_t{7}, TStr::kMaxLength, 10, '0'); }},
      {"one marker many times", TStr("%1%1%1%1"),
       [](TStr& s) { return s.arg(TStr("q"), 1 << 29); }},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    TStr text = c.text;
    const uint32_t before = TStr::growthRefusals();
    const TStr result = c.operate(text);
    EXPECT_EQ(TStr::growthRefusals(), before + 1);
    EXPECT_TRUE(text == c.text);
    EXPECT_TRUE(result == c.text);
    EXPECT_EQ(result.length(), c.text.length());
    EXPECT_GE(text.length(), 0);
  }
}

// Just below the limit nothing is refused: the checks count, not guess.
TEST(TStrLengthTest, GrowthWithinTheLimitIsKept) {
  const uint32_t before = TStr::growthRefusals();
  EXPECT_EQ(TStr("[%1]").arg("ab", 6, '.').view(), "[....ab]");
  EXPECT_EQ(TStr("%1").arg("", -3, '-').view(), "---");
  TStr s("a-a-a");
  s.replace(TStr("a"), TStr("bbb"));
  EXPECT_EQ(s.view(), "bbb-bbb-bbb");
  s.append("!", 1);
  s += "?";
  EXPECT_EQ(s.view(), "bbb-bbb-bbb!?");
  TStr twice("0123456789abcdef");  // appending itself, across a reallocation
  for (int i = 0; i < 6; ++i) twice += twice;
  EXPECT_EQ(twice.length(), 16 << 6);
  EXPECT_EQ(twice.view().substr(twice.view().size() - 16), "0123456789abcdef");
  EXPECT_EQ(TStr::growthRefusals(), before);
}

// The count is per thread: a builder on one thread is not misled by a
// refusal on another.
TEST(TStrLengthTest, RefusalsAreCountedPerThread) {
  const uint32_t before = TStr::growthRefusals();
  std::thread other([] { (void)TStr("%1").arg("x", INT32_MIN); });
  other.join();
  EXPECT_EQ(TStr::growthRefusals(), before);
}

}  // namespace
