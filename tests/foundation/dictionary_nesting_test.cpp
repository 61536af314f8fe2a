// Nested dictionaries at and past the depth an item text carries: the
// reader's outcome at each depth, the setters that refuse what the reader
// would drop, and chains far deeper than that (shared by pointer, which no
// setter can bound) copied, compared, written and destroyed without
// running the stack out.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hlxpipe/foundation/HLXDictionary.h"
#include "support/conduit_fixture.h"
#include "support/nested_item.h"

namespace {

using hlxtest::LogCapture;
using hlxtest::nestedChainItem;
constexpr int32_t kLimit = HLXDictionary::kMaxNesting;

// A chain of levels dictionaries, each holding the next under "N", the
// last holding LEAF = "x"; built bottom up through copies.
HLXDictionary copiedChain(int32_t levels) {
  HLXDictionary chain;
  chain.set("LEAF", TStr("x"));
  for (int32_t i = 1; i < levels; ++i) {
    HLXDictionary outer;
    outer.set("N", chain);
    chain = outer;
  }
  return chain;
}

// A chain of levels dictionaries below top, built top down through shared
// pointers: each set stores a dictionary that is still empty, so no setter
// sees how deep the chain becomes. top keeps the only reference to it.
void sharedChain(HLXDictionary& top, int32_t levels) {
  HLXDictionary* at = &top;
  for (int32_t i = 0; i < levels; ++i) {
    auto* next = new HLXDictionary;
    at->set("N", next);
    next->release();  // held by its entry
    at = next;
  }
  at->set("LEAF", TStr("x"));
}

TEST(NestingTest, ChainItemIsWhatTheWriterWrites) {
  for (const int32_t levels : {1, 2, 3, 7}) {
    HLXDictionary holder;
    holder.set("N", copiedChain(levels));
    EXPECT_EQ(hlxtest::str(holder.marshalItem("N")), nestedChainItem(levels)) << levels;
  }
}

TEST(NestingTest, ReaderTakesTheLimitAndRefusesDeeper) {
  struct Case {
    int32_t levels;
    bool read;
  };
  const Case cases[] = {{kLimit - 1, true}, {kLimit, true}, {kLimit + 1, false}, {3000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    HLXDictionary d;
    d.set("KEEP", int32_t{1});
    EXPECT_EQ(d.unmarshalItem(TStr(nestedChainItem(c.levels))), c.read);
    EXPECT_EQ(d.exists("N"), c.read);
    EXPECT_EQ(d.getLong("KEEP"), 1);
    if (c.read) {
      EXPECT_EQ(d.nestingDepth(), c.levels + 1);
      EXPECT_TRUE(d == [&] {
        HLXDictionary expected;
        expected.set("KEEP", int32_t{1});
        expected.set("N", copiedChain(c.levels));
        return expected;
      }());
    }
  }
}

// Escapes on every level and entries after each nested one: the reader
// undoes each level's escapes over the level above's bytes, and must leave
// what follows an element as it was.
TEST(NestingTest, SiblingsAndEscapesSurviveEveryLevel) {
  const std::string awkward("a;b=c,d%e\n\x01\x7F" "f", 12);
  HLXDictionary level = [&] {
    HLXDictionary leaf;
    leaf.set(TStr(awkward), TStr(awkward));
    leaf.set("L", TList<TStr>{TStr(awkward), TStr(""), TStr("%3D")});
    leaf.set("I", int32_t{-5});
    leaf.set("E", HLXDictionary());
    return leaf;
  }();
  for (int32_t i = 2; i < kLimit; ++i) {  // the leaf is two levels
    HLXDictionary outer;
    outer.set("BEFORE", TStr("%25" + std::to_string(i)));
    outer.set(TStr("N=" + std::to_string(i) + ","), level);
    if (i % 3 == 0) outer.set("TWIN", level);
    outer.set("AFTER", TStr(awkward));
    level = outer;
  }
  HLXDictionary sent;
  sent.set("D", level);
  sent.set("TAIL", TStr(awkward));
  ASSERT_EQ(level.nestingDepth(), kLimit);
  const TStr line = sent.marshalItems(";");
  HLXDictionary back;
  EXPECT_EQ(back.unmarshalItems(line, ";"), 2);
  EXPECT_TRUE(back == sent);
}

TEST(NestingTest, BrokenDeepElementsAreRefusedWhole) {
  const std::string good = nestedChainItem(5);
  struct Case {
    const char* what;
    std::string item;
  };
  const Case cases[] = {
      // An escape three levels down with a non-hex digit.
      {"non-hex escape deep down", nestedChainItem(3) + "%2525ZZ"},
      // The innermost element ends in a cut escape.
      {"cut escape at the end", good + "%25252"},
      // One element more than counted, two levels down.
      {"more elements than counted", "N=d1:N%3Dd1:A%253Di1%2CB%253Di2"},
      // A raw "=" one level down where an escaped one belongs.
      {"raw special in an element", "N=d1:A=i1"},
  };
  for (const Case& c : cases) {
    HLXDictionary d;
    EXPECT_FALSE(d.unmarshalItem(TStr(c.item))) << c.what;
    EXPECT_EQ(d.count(), 0) << c.what;
  }
  HLXDictionary d;
  EXPECT_TRUE(d.unmarshalItem(TStr(good)));
}

TEST(NestingTest, SettersRefuseWhatNoItemCarries) {
  const HLXDictionary fits = copiedChain(kLimit);
  const HLXDictionary deep = copiedChain(kLimit + 1);
  ASSERT_EQ(deep.nestingDepth(), kLimit + 1);
  HLXDictionary d;
  d.set("V", TStr("old"));
  {
    LogCapture log;
    d.set("V", deep);
    EXPECT_EQ(log.count("Refused dictionary entry \"V\""), 1);
  }
  EXPECT_EQ(d.getString("V"), TStr("old"));
  {
    LogCapture log;
    auto* shared = new HLXDictionary(deep);
    d.set("V", shared);
    shared->release();
    EXPECT_EQ(log.count("Refused dictionary entry \"V\""), 1);
  }
  EXPECT_EQ(d.getString("V"), TStr("old"));
  d.set("V", fits);
  EXPECT_EQ(d.typeOf("V"), eValueDictionary);
  HLXDictionary back;
  EXPECT_TRUE(back.unmarshalItem(d.marshalItem("V")));
}

// Shared by pointer, a dictionary may grow past the limit after it was
// stored; and such a chain may be any depth at all.
TEST(NestingTest, DeepSharedChainIsCopiedComparedAndFreedWithoutRecursion) {
  constexpr int32_t kDeep = 100000;
  auto* top = new HLXDictionary;
  sharedChain(*top, kDeep);
  EXPECT_EQ(top->nestingDepth(), kDeep + 1);

  HLXDictionary copy(*top);
  EXPECT_TRUE(copy == *top);
  HLXDictionary assigned;
  assigned = copy;
  EXPECT_TRUE(assigned == *top);
  assigned.set("LEAF", TStr("differs at the top"));
  EXPECT_FALSE(assigned == *top);
  EXPECT_EQ(top->getValue("N").type(), eValueDictionary);

  {
    LogCapture log;
    EXPECT_TRUE(top->marshalItem("N").isNull());
    EXPECT_TRUE(top->marshalItems(";").isEmpty());
    EXPECT_EQ(log.count("Refused to write dictionary entry \"N\""), 2);
  }
  {
    LogCapture log;
    HLXDictionary holder;
    holder.set("TOP", *top);
    holder.set("TOP", top);
    EXPECT_FALSE(holder.exists("TOP"));
    EXPECT_EQ(log.count("Refused dictionary entry \"TOP\""), 2);
  }
  top->release();
}

}  // namespace
