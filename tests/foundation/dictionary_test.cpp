// Tests of HLXDictionary, its item text, and the text helpers of the packet
// line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hlxpipe/foundation/HLXDictionary.h"

namespace {

// Builds dictionaries, values and lists in memory and compares what the getters, the item writer
// and the item reader give back with literal results. A dictionary goes out as text through
// marshalItem or marshalItems and comes back through unmarshalItem or unmarshalItems, so a round
// trip ends in a comparison with the source. Dictionaries are reference counted: those made with
// new are released by hand, and what getDictionary returns is put in a Held, which releases it at
// the end of its scope. The list of available locales is shared by the whole program, so the test
// that changes it sets it back.
TStr raw(std::string_view bytes) { return TStr(bytes); }

// Each item ends at its first zero byte, as any C string does, so texts that hold zero bytes are
// built with raw() instead.
TList<TStr> words(std::initializer_list<const char*> items) {
  TList<TStr> list;
  for (const char* item : items) list.append(TStr(item));
  return list;
}

// Owns the reference that getDictionary() hands out.
struct Held {
  explicit Held(HLXDictionary* d) : dict(d) {}
  // getDictionary returns nullptr for a missing key or another type, so an empty Held must be
  // harmless.
  ~Held() {
    if (dict != nullptr) dict->release();
  }
  // A copy would release the one reference a second time.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  HLXDictionary* dict;
};

TEST(DictionaryTest, TypedGettersGiveNothingForMissingOrOtherTypes) {
  HLXDictionary d;
  d.set("S", TStr("text"));
  d.set("I", int32_t{-7});
  d.set("L", words({"a", "b"}));
  HLXDictionary inner;
  inner.set("X", TStr("y"));
  d.set("D", inner);

  EXPECT_EQ(d.typeOf("S"), eValueString);
  EXPECT_EQ(d.typeOf("I"), eValueInteger);
  EXPECT_EQ(d.typeOf("L"), eValueStringList);
  EXPECT_EQ(d.typeOf("D"), eValueDictionary);
  EXPECT_EQ(d.typeOf("none"), eValueNone);

  // Each of these lists leaves out the key that holds the type asked for, so every other stored
  // type and the missing key must give the empty result: a null string, 0, an empty list or
  // nullptr.
  for (const char* key : {"I", "L", "D", "none"}) {
    EXPECT_TRUE(d.getString(key).isNull()) << key;
    EXPECT_TRUE(d[key].isNull()) << key;
    EXPECT_TRUE(d.get(key).isNull()) << key;
  }
  for (const char* key : {"S", "L", "D", "none"}) EXPECT_EQ(d.getLong(key), 0) << key;
  for (const char* key : {"S", "I", "D", "none"}) EXPECT_TRUE(d.getStringList(key).isEmpty()) << key;
  for (const char* key : {"S", "I", "L", "none"}) EXPECT_EQ(d.getDictionary(key), nullptr) << key;

  EXPECT_EQ(d.getString("S"), "text");
  EXPECT_EQ(d.getLong("I"), -7);
  EXPECT_EQ(d.getStringList("L"), words({"a", "b"}));
  Held nested(d.getDictionary("D"));
  ASSERT_NE(nested.dict, nullptr);
  EXPECT_EQ(nested.dict->getString("X"), "y");

  // A stored string is never null, not even when set from the null string.
  d.set("N", TStr::null);
  // Null from getString means missing or not a string, so a stored empty text has to stay distinct
  // from it.
  EXPECT_FALSE(d.getString("N").isNull());
  EXPECT_TRUE(d.contains("N"));

  // One text per entry in set order: S, I, L, D, N. A list shows as its count and elements, 2:a,b.
  // The last two look alike here, but D at index 3 is null, as a dictionary has no plain text,
  // while N is a real empty string.
  EXPECT_EQ(d.values(), words({"text", "-7", "2:a,b", "", ""}));
  EXPECT_TRUE(d.values().at(3).isNull());
}

TEST(DictionaryTest, KeysKeepFirstSetOrder) {
  HLXDictionary d;
  // Enough keys to pass the point where the dictionary starts to index them.
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    // 7 and 20 share no factor, so i * 7 % 20 meets each number from 0 to 19 once but out of
    // order: k0, k7, k14, k1, k8 and so on. Sorted keys would therefore fail the comparison below.
    expected.push_back(std::string("k").append(std::to_string((i * 7) % 20)));
    d.set(TStr(expected.back()), int32_t{i});
  }
  d.set("k7", TStr("replaced"));  // keeps its place
  // k0 was set first, so removing it shifts the position of every later entry; the lookups that
  // follow must still find them.
  ASSERT_TRUE(d.remove("k0"));
  EXPECT_FALSE(d.remove("k0"));
  expected.erase(expected.begin());
  const TList<TStr> keys = d.keys();
  ASSERT_EQ(keys.count(), static_cast<int32_t>(expected.size()));
  for (int32_t i = 0; i < keys.count(); ++i) EXPECT_EQ(keys.at(i).view(), expected[static_cast<std::size_t>(i)]);
  EXPECT_EQ(d.getString("k7"), "replaced");
  // k14 was set at i = 2, as 2 * 7 % 20 = 14, and keeps that value after the removal.
  EXPECT_EQ(d.getLong("k14"), 2);
  for (int i = 1; i < 20; ++i) EXPECT_TRUE(d.exists(TStr(std::string("k").append(std::to_string(i)).c_str()))) << i;
  EXPECT_EQ(d.count(), 19);
  d.clear();
  EXPECT_EQ(d.count(), 0);
  EXPECT_FALSE(d.exists("k7"));
}

// Entries kept in the room made with the dictionary, moved to the heap as
// they outgrow it, copied, assigned both ways and removed, must read as in
// a dictionary without room; the sanitizer builds see any buffer freed
// twice, leaked or used after a move.
TEST(DictionaryTest, RoomMadeWithTheDictionaryHoldsEntriesAsTheHeapDoes) {
  const std::string longText(60, 'v');  // past a value's in-place bytes
  // The remainder of i by 4 picks the type: 0 a string, 1 an integer, 2 a list, 3 a nested
  // dictionary. From n = 8 on, each type occurs at least twice.
  const auto fill = [&](HLXDictionary& d, int n) {
    for (int i = 0; i < n; ++i) {
      const TStr key(std::string("key").append(std::to_string(i)));
      if (i % 4 == 0) d.set(key, TStr(longText + std::to_string(i)));
      if (i % 4 == 1) d.set(key, int32_t{i});
      if (i % 4 == 2) d.set(key, words({"a", "b", longText.c_str()}));
      if (i % 4 == 3) {
        HLXDictionary nested;
        nested.set(TStr("inner"), TStr(longText));
        d.set(key, nested);
      }
    }
  };
  for (const int32_t room : {-1, 0, 1, 3, 8, HLXDictionary::kMaxRoom, 1000}) {
    // The entry counts fall below, at and above the rooms: with room for 8, the 8 entries just fit
    // and the 9th outgrows it.
    for (const int n : {0, 1, 3, 8, 9, 20}) {
      SCOPED_TRACE(std::to_string(room) + " room, " + std::to_string(n) + " entries");
      HLXDictionary plain;
      fill(plain, n);
      HLXDictionary roomy(nullptr, room);
      fill(roomy, n);
      EXPECT_TRUE(roomy == plain);
      EXPECT_EQ(roomy.keys(), plain.keys());
      const HLXDictionary copy(roomy);
      EXPECT_TRUE(copy == plain);
      HLXDictionary assigned(nullptr, room);
      // An entry that plain lacks, with a long text, shows that assignment drops the old content
      // instead of merging into it.
      assigned.set(TStr("gone"), TStr(longText));
      assigned = plain;
      EXPECT_TRUE(assigned == plain);
      EXPECT_FALSE(assigned.exists(TStr("gone")));
      plain = roomy;
      EXPECT_TRUE(plain == roomy);
      // fill() makes its first nested dictionary at i = 3, so key3 exists only when n is above 3.
      if (n > 3) {
        // Assigned from a dictionary nested in it, then an entry removed.
        Held nested(roomy.getDictionary(TStr("key3")));
        // The assignment drops the key3 entry that owns its own source. The reference in Held
        // keeps the source alive past that point.
        roomy = *nested.dict;
        EXPECT_EQ(roomy.getString(TStr("inner")).view(), longText);
        EXPECT_EQ(roomy.count(), 1);
        // assigned holds its own copies, so it still has all n entries although roomy was
        // overwritten above.
        EXPECT_TRUE(assigned.remove(TStr("key0")));
        EXPECT_EQ(assigned.keys().first(), TStr("key1"));
      }
      // The cleared dictionary is filled again from text, so storage used before must take new
      // entries.
      roomy.clear();
      EXPECT_EQ(roomy.unmarshalItems(TStr("A=sx;B=i2;C=l1:y"), TStr(";")), 3);
      EXPECT_EQ(roomy.keys(), words({"A", "B", "C"}));
    }
  }
}

TEST(DictionaryTest, ReadsFallThroughToParentWritesDoNot) {
  HLXDictionary parent;
  parent.set("P", TStr("from parent"));
  parent.set("BOTH", int32_t{1});
  HLXDictionary child(&parent);
  child.set("BOTH", int32_t{2});

  EXPECT_EQ(child.getString("P"), "from parent");
  EXPECT_TRUE(child.exists("P"));
  EXPECT_EQ(child.typeOf("P"), eValueString);
  EXPECT_EQ(child.getLong("BOTH"), 2);
  // keys() and count() cover the child's own entries only, although exists() and the getters also
  // see those of the parent.
  EXPECT_EQ(child.keys(), words({"BOTH"}));
  EXPECT_EQ(child.count(), 1);

  // Setting a key that so far came from the parent adds an entry to the child, which hides the
  // parent's without changing it.
  child.set("P", TStr("own"));
  EXPECT_EQ(parent.getString("P"), "from parent");
  EXPECT_EQ(child.parent(), &parent);

  // A parent chain that would lead back to the child is refused.
  parent.setParent(&child);
  EXPECT_EQ(parent.parent(), nullptr);
  // A lookup that finds nothing walks to the end of the parent chain, so it would not return if
  // the two dictionaries were each other's parent.
  EXPECT_FALSE(parent.exists("missing"));
}

TEST(DictionaryTest, SharedNestedDictionaryAndDeepCopies) {
  // Made with new because its life is governed by references; the creator's own is given up by the
  // release() below.
  auto* shared = new HLXDictionary;
  HLXDictionary d;
  d.set("D", shared);  // takes a reference of its own
  EXPECT_EQ(shared->refCount(), 2);
  // Set after the dictionary was stored: it shows through D because the pointer form of set()
  // keeps the same object, not a copy.
  shared->set("LATE", TStr("seen"));
  shared->release();
  {
    Held back(d.getDictionary("D"));
    EXPECT_EQ(back.dict->getString("LATE"), "seen");
  }

  // A copy owns its nested dictionaries: changing them leaves the original.
  HLXDictionary copy(d);
  {
    // The returned pointer is the nested dictionary itself, so the change made through it lands in
    // copy.
    Held inCopy(copy.getDictionary("D"));
    inCopy.dict->set("LATE", TStr("changed"));
  }
  Held original(d.getDictionary("D"));
  EXPECT_EQ(original.dict->getString("LATE"), "seen");
  // Equality looks into nested dictionaries: only LATE, one level down, differs.
  EXPECT_FALSE(copy == d);

  HLXDictionary assigned;
  assigned.set("OLD", int32_t{1});
  assigned = d;
  EXPECT_TRUE(assigned == d);
  EXPECT_FALSE(assigned.exists("OLD"));

  HLXValue value = d.getValue("D");
  EXPECT_EQ(value.type(), eValueDictionary);
  ASSERT_NE(value.toDictionary(), nullptr);
  EXPECT_EQ(value.toDictionary()->getString("LATE"), "seen");
  const HLXValue valueCopy(value);
  // Copying a value copies the dictionary in it, so the two pointers must differ.
  EXPECT_NE(valueCopy.toDictionary(), value.toDictionary());
}

TEST(DictionaryTest, StoringADictionaryInsideItselfStoresACopy) {
  auto* a = new HLXDictionary;
  a->set("X", int32_t{1});
  // A reference to itself would keep the count above zero for good, and the dictionary would never
  // be freed.
  a->set("SELF", a);
  auto* b = new HLXDictionary;
  a->set("B", b);
  b->set("A", a);  // would close a cycle a -> b -> a
  // Only the reference from new is left: neither SELF nor the entry in b holds one on a.
  EXPECT_EQ(a->refCount(), 1);
  // Writing B walks through the copy of a inside b, which ends only because no cycle was formed.
  EXPECT_FALSE(a->marshalItem("B").isEmpty());
  b->release();
  a->release();  // everything is freed (the sanitizer build checks for leaks)
}

TEST(DictionaryTest, UpdateCopiesEntriesIn) {
  HLXDictionary a;
  a.set("A", int32_t{1});
  a.set("B", int32_t{2});
  HLXDictionary b;
  b.set("B", TStr("two"));
  b.set("C", words({}));
  // B is replaced where it stands, even though its type changes, and C is added at the end.
  a.update(b);
  EXPECT_EQ(a.keys(), words({"A", "B", "C"}));
  EXPECT_EQ(a.getString("B"), "two");
  // Source and target are the same here, so the entries are read while they are being set; nothing
  // may be doubled.
  a.update(a);
  EXPECT_EQ(a.count(), 3);
}

// ---------------------------------------------------------------- item text

TEST(ItemTextTest, WritesTheDocumentedForm) {
  HLXDictionary inner;
  inner.set("X", TStr("a b"));
  HLXDictionary middle;
  middle.set("IN", inner);
  HLXDictionary pair;
  pair.set("A", TStr("1"));
  pair.set("B", int32_t{2});

  HLXDictionary d;
  d.set("NAME", TStr("Bob"));
  d.set("COUNT", int32_t{12});
  d.set("TXT", TStr("a;b=c\n"));
  d.set("L", words({"x", "", "y,z"}));
  d.set("E", words({}));
  d.set("ONE", words({""}));
  d.set("D", pair);
  d.set("DD", middle);
  d.set("", TStr(""));
  d.set("P", TStr("100%\x7F\xC3\xA9"));

  struct Case {
    const char* key;
    const char* text;
  };
  // An item is the key, =, a type letter and the value. Lists and dictionaries start with a count,
  // which tells an empty list (l0:) from a list of one empty string (l1:). A nested item is
  // escaped as a whole at each level: X=sa b becomes X%3Dsa b inside IN, and X%253Dsa b inside DD,
  // as the % is escaped again.
  const Case cases[] = {
      {"NAME", "NAME=sBob"},
      {"COUNT", "COUNT=i12"},
      {"TXT", "TXT=sa%3Bb%3Dc%0A"},
      {"L", "L=l3:x,,y%2Cz"},
      {"E", "E=l0:"},
      {"ONE", "ONE=l1:"},
      {"D", "D=d2:A%3Ds1,B%3Di2"},
      {"DD", "DD=d1:IN%3Dd1:X%253Dsa b"},
      {"", "=s"},
      {"P", "P=s100%25%7F\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(d.marshalItem(c.key), c.text) << c.key;
  // Null marks the missing key; a present one gives at least = and a type letter, even when key
  // and value are empty.
  EXPECT_TRUE(d.marshalItem("missing").isNull());
  EXPECT_EQ(marshalString(TStr("a,b%")), "a%2Cb%25");
  EXPECT_EQ(marshalStringList(words({"a", "b", ""})), "3:a,b,");
  EXPECT_EQ(marshalStringList(words({})), "0:");
}

// Builds a dictionary nested `levels` deep under key "N", ending in a string.
HLXDictionary nestedChain(int32_t levels) {
  HLXDictionary current;
  current.set("LEAF", TStr("end"));
  // The innermost dictionary already counts as one level, hence one pass fewer than levels. For
  // 32, the loop wraps it 31 times.
  for (int32_t i = 0; i < levels - 1; ++i) {
    HLXDictionary outer;
    outer.set("N", current);
    current = outer;
  }
  return current;
}

TEST(ItemTextTest, RoundTripsEveryNameAndValue) {
  const std::string allBytes = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
  }();
  HLXDictionary three;  // three levels of nesting, mixed types inside
  {
    HLXDictionary level3;
    level3.set("deep;=%,", TStr(raw(std::string_view("\0\n", 2))));
    level3.set("list", words({"", "a,b", "%3B"}));
    HLXDictionary level2;
    level2.set("L3", level3);
    level2.set("n", int32_t{INT32_MIN});
    three.set("L2", level2);
    three.set("", TStr(""));
  }

  HLXDictionary source;
  source.set(raw(allBytes), TStr(raw(allBytes)));
  source.set("semi", TStr("a;b;;"));
  source.set("lines", TStr("\r\n\n"));
  source.set("eq", TStr("=a=b="));
  // Holds what looks like an escape: it is written as %25%2541%25, and must not come back with %41
  // read as A.
  source.set("pct", TStr("%%41%"));
  source.set("", TStr(""));
  source.set("emptyValue", TStr(""));
  source.set("max", int32_t{INT32_MAX});
  source.set("min", int32_t{INT32_MIN});
  source.set("zero", int32_t{0});
  source.set("emptyList", words({}));
  source.set("listOfEmpty", words({""}));
  source.set("listOfEmpties", words({"", ""}));
  source.set("binaryList", TList<TStr>{raw(std::string_view("\0", 1)), raw(allBytes), TStr(",")});
  source.set("emptyDict", HLXDictionary());
  source.set("three", three);
  // 32 levels is the deepest nesting that the reader accepts.
  source.set("deepest", nestedChain(32));

  for (const TStr& key : source.keys()) {
    const TStr item = source.marshalItem(key);
    // Items are joined with ; and stand in a line of text, so these bytes may appear only in
    // escaped form.
    for (const char c : item.view()) {
      ASSERT_TRUE(c != ';' && c != '\n' && c != '\r' && c != '\0') << "raw byte in item of " << key.data();
    }
    HLXDictionary back;
    ASSERT_TRUE(back.unmarshalItem(item)) << item.data();
    ASSERT_EQ(back.keys(), TList<TStr>{key});
    EXPECT_EQ(back.typeOf(key), source.typeOf(key));
    EXPECT_EQ(back.marshalItem(key), item);
  }

  HLXDictionary whole;
  // Reading all items into one dictionary in key order must restore the same content as the
  // source.
  for (const TStr& key : source.keys()) ASSERT_TRUE(whole.unmarshalItem(source.marshalItem(key)));
  EXPECT_TRUE(whole == source);
  EXPECT_EQ(whole.getString(raw(allBytes)).view(), allBytes);
  EXPECT_EQ(whole.getStringList("binaryList").at(1).view(), allBytes);
  Held t(whole.getDictionary("three"));
  Held l2(t.dict->getDictionary("L2"));
  Held l3(l2.dict->getDictionary("L3"));
  EXPECT_EQ(l3.dict->getString("deep;=%,").view(), std::string_view("\0\n", 2));
}

TEST(ItemTextTest, RejectsMalformedItemsAndLeavesTheDictionary) {
  // A count must match what follows: l3:, has only two elements. The text l1: is a valid list of
  // one empty string, but d1: is not, as an empty text is no item. Escapes are undone one level at
  // a time: X%3Dsa%3Bb becomes X=sa;b, whose bare ; is rejected inside.
  const TStr rejected[] = {
      "", "abc", "=", "a=", "a=x", "a=S1", "a=s%", "a=s%4", "a=s%G1", "a=s%4G", "a=sa=b", "a=sa,b",
      "a=s\x01", "a=s\x7F", raw(std::string_view("a=s\0", 4)), "a\n=s", "a,b=s1", "%=s", "%ZZ=s",
      "a=i", "a=i-", "a=i+1", "a=i 1", "a=i1 ", "a=i12x", "a=i0x1", "a=i2147483648",
      "a=i-2147483649", "a=i99999999999999999999", "a=l", "a=l1", "a=l:", "a=l-1:", "a=l+1:a",
      "a=lx:", "a=l 1:a", "a=l0:x", "a=l1:a,b", "a=l2:a", "a=l3:,", "a=l99999999999999999999:",
      "a=l1:a=b", "a=l1:%", "a=d", "a=d1:", "a=d0:x", "a=d1:bad", "a=d1:X=s1",
      "a=d2:X%3Ds1", "a=d1:X%3Dsa%3Bb", "a=d1:X%3Dd1:", "a=dx:",
  };
  for (const TStr& item : rejected) {
    HLXDictionary d;
    // Nearly all the rejected texts name this same key, so an entry written before the fault was
    // found would show up as a changed value.
    d.set("a", TStr("kept"));
    EXPECT_FALSE(d.unmarshalItem(item)) << item.data();
    EXPECT_EQ(d.keys(), words({"a"})) << item.data();
    EXPECT_EQ(d.getString("a"), "kept") << item.data();
  }
}

TEST(ItemTextTest, AcceptsLenientButUnambiguousForms) {
  struct Case {
    const char* item;
    const char* key;
    const char* canonical;
  };
  // Reading is wider than writing, so each form is written back in the one canonical way. In the
  // last case the count 2 matches the two items in the text, but one entry remains, hence d1.
  const Case cases[] = {
      {"a=s%3b", "a", "a=s%3B"},              // lower-case hex
      {"a=i007", "a", "a=i7"},                // leading zeros
      {"a=i-0", "a", "a=i0"},
      {"a=d2:X%3Ds1,X%3Ds2", "a", "a=d1:X%3Ds2"},  // a later name replaces
  };
  for (const Case& c : cases) {
    HLXDictionary d;
    ASSERT_TRUE(d.unmarshalItem(c.item)) << c.item;
    EXPECT_EQ(d.marshalItem(c.key), c.canonical);
  }
}

TEST(ItemTextTest, WholeDictionaryAtOnce) {
  HLXDictionary d;
  d.set("NAME", TStr("Bob"));
  d.set("COUNT", int32_t{12});
  d.set("L", words({"a;b", ""}));
  TStr joined;
  // The separator goes before each item, the first included, so the result can be appended
  // directly to text that comes before it.
  for (const TStr& key : d.keys()) joined += TStr(";") + d.marshalItem(key);
  EXPECT_EQ(d.marshalItems(";"), joined);
  EXPECT_EQ(d.marshalItems(";"), ";NAME=sBob;COUNT=i12;L=l2:a%3Bb,");
  EXPECT_TRUE(HLXDictionary().marshalItems(";").isEmpty());

  // Rejected and empty parts are skipped; the rest are still read.
  HLXDictionary back;
  // Of the parts, NAME, COUNT and L are read. The empty ones, junk and X=i1x are not counted and
  // leave no entry behind.
  EXPECT_EQ(back.unmarshalItems("NAME=sBob;;junk;COUNT=i12;L=l2:a%3Bb,;X=i1x;", ";"), 3);
  EXPECT_TRUE(back == d);
  EXPECT_EQ(back.unmarshalItems("", ";"), 0);
}

// A list read from its item, one at a time or in a line, holds the
// elements the item spells, compares equal to the same list set by a
// caller, and is written back in the one canonical form, whatever escapes
// the item used.
TEST(ItemTextTest, ListsReadToTheirElementsAndWriteCanonically) {
  std::string many = "a=l40:";
  std::vector<std::string> manyElements;
  for (int i = 0; i < 40; ++i) {
    manyElements.push_back("element-" + std::to_string(i));
    many += (i == 0 ? "" : ",") + manyElements.back();
  }
  struct Case {
    std::string item;
    std::vector<std::string> elements;
    std::string canonical;
  };
  const Case cases[] = {
      {"a=l0:", {}, "a=l0:"},
      {"a=l1:", {""}, "a=l1:"},
      {"a=l3:,,", {"", "", ""}, "a=l3:,,"},
      {"a=l2:%41,b", {"A", "b"}, "a=l2:A,b"},                 // an escape that was not needed
      {"a=l2:x%2cy,%3d", {"x,y", "="}, "a=l2:x%2Cy,%3D"},     // lower-case hex
      {"a=l2:%00%25,%3B", {std::string("\0%", 2), ";"}, "a=l2:%00%25,%3B"},
      {many, manyElements, many},                             // past the room of a value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    TList<TStr> expected;
    for (const std::string& element : c.elements) expected.append(raw(element));
    HLXDictionary set;
    set.set("a", expected);
    EXPECT_EQ(set.marshalItem("a").view(), c.canonical);
    HLXDictionary one;
    ASSERT_TRUE(one.unmarshalItem(raw(c.item)));
    HLXDictionary inLine;  // the short reader of a packet line
    ASSERT_EQ(inLine.unmarshalItems(raw("b=i1;" + c.item + ";c=sz"), TStr(";")), 3);
    for (const HLXDictionary* d : {&one, &inLine}) {
      EXPECT_EQ(d->getStringList("a"), expected);
      EXPECT_EQ(d->marshalItem("a").view(), c.canonical);
      EXPECT_EQ(d->getValue("a").toStringList(), expected);
    }
    EXPECT_TRUE(one == set);
    HLXDictionary copy(one);
    EXPECT_TRUE(copy == set);
  }
  // Lists that differ only in where their elements split are not equal.
  HLXDictionary ab;
  ab.set("a", words({"a", "b"}));
  HLXDictionary joined;
  joined.set("a", words({"a,b"}));
  EXPECT_FALSE(ab == joined);
  HLXDictionary none;
  none.set("a", TList<TStr>());
  HLXDictionary oneEmpty;
  oneEmpty.set("a", words({""}));
  EXPECT_FALSE(none == oneEmpty);
}

// A dictionary of many keys looks them up through its key index: every
// key is found after reading, copying, removing and clearing, a key read
// twice in one line keeps its first place and its last value, and a key
// of a cleared dictionary is never found again.
TEST(DictionaryTest, ManyKeysStayFoundThroughEveryChange) {
  constexpr int kKeys = 1200;
  // Appended rather than "K" + ..., which GCC 12 at -O3 misreads as an
  // overlapping copy (-Wrestrict).
  const auto key = [](int i) {
    std::string text("K");
    text += std::to_string(i);
    return TStr(text.c_str());
  };
  std::string line;
  for (int i = 0; i < kKeys; ++i) line += (i == 0 ? "K" : ";K") + std::to_string(i) + "=i" + std::to_string(i);
  // Repeats of earlier keys, the short way and the general way (escaped),
  // and items no reader takes.
  line += ";K5=sagain;K7=s%3B;junk;K1199=l1:last;=;K%31=i-1";
  HLXDictionary d;
  EXPECT_EQ(d.unmarshalItems(raw(line), TStr(";")), kKeys + 4);
  ASSERT_EQ(d.count(), kKeys);
  EXPECT_EQ(d.keys().at(5), TStr("K5"));
  EXPECT_EQ(d.getString("K5"), TStr("again"));
  EXPECT_EQ(d.getString("K7"), TStr(";"));
  EXPECT_EQ(d.getStringList("K1199"), words({"last"}));
  EXPECT_EQ(d.getLong("K1"), -1);  // "K%31" is K1
  for (int i : {0, 2, 600, 1198}) EXPECT_EQ(d.getLong(key(i)), i);
  EXPECT_FALSE(d.exists("K1200"));
  EXPECT_FALSE(d.exists("K"));

  HLXDictionary copy(d);
  EXPECT_TRUE(copy == d);
  copy.set("K9", TStr("changed"));
  EXPECT_EQ(d.getLong("K9"), 9);
  for (int i = 0; i < kKeys; i += 3) ASSERT_TRUE(d.remove(key(i))) << i;
  for (int i = 0; i < kKeys; ++i) {
    if (i == 1 || i == 5 || i == 7 || i == 1199) continue;
    ASSERT_EQ(d.exists(key(i)), i % 3 != 0) << i;
    if (i % 3 != 0) {
      ASSERT_EQ(d.getLong(key(i)), i) << i;
    }
  }
  EXPECT_EQ(copy.count(), kKeys);

  d.clear();
  for (int i = 0; i < kKeys; ++i) ASSERT_FALSE(d.exists(key(i))) << i;
  for (int i = 0; i < 50; ++i) d.set(TStr(("N" + std::to_string(i)).c_str()), int32_t{i});
  EXPECT_EQ(d.count(), 50);
  EXPECT_FALSE(d.exists("K3"));
  EXPECT_EQ(d.getLong("N49"), 49);
}

// An item text nested `levels` deep, written by hand so that it may go past
// what marshalItem would ever be asked to write.
std::string handNested(int32_t levels) {
  std::string item = "LEAF=sx";
  // Each pass escapes the whole text so far and wraps it once more: one level gives
  // N=d1:LEAF%3Dsx.
  for (int32_t i = 0; i < levels; ++i) item = "N=d1:" + std::string(marshalString(TStr(item)).view());
  return item;
}

TEST(ItemTextTest, BoundsNestingDepth) {
  HLXDictionary d;
  EXPECT_TRUE(d.unmarshalItem(TStr(handNested(32))));
  EXPECT_FALSE(d.unmarshalItem(TStr(handNested(33))));
  EXPECT_FALSE(d.unmarshalItem(TStr(handNested(200))));
  // A long run of nesting openers, unescaped, is rejected without recursing.
  std::string hostile;
  for (int i = 0; i < 100000; ++i) hostile += "a=d1:";
  EXPECT_FALSE(d.unmarshalItem(TStr(hostile)));
  // Only the 32-level item was stored; the refused ones left nothing.
  EXPECT_EQ(d.keys(), words({"N"}));
}

// ---------------------------------------------------------------- text helpers

TEST(TextHelpersTest, StringSplitTable) {
  struct Case {
    const char* text;
    const char* separator;
    TList<TStr> parts;
  };
  // A text with n separators gives n + 1 parts, so one at the end adds an empty part; the empty
  // text is the exception and gives none. Only the separator is cut away: splitting at \n leaves
  // the \r in A=1\r.
  const Case cases[] = {
      {"", "\n", {}},
      {"a", "\n", {"a"}},
      {"a\n", "\n", {"a", ""}},
      {"\n", "\n", {"", ""}},
      {"x.y\nA=1\r\nB", "\n", {"x.y", "A=1\r", "B"}},
      {"a;;b", ";", {"a", "", "b"}},
      {"a--b--", "--", {"a", "b", ""}},
      {"abc", "", {"abc"}},
  };
  for (const Case& c : cases) EXPECT_EQ(stringSplit(c.text, c.separator), c.parts) << c.text;
  EXPECT_TRUE(stringSplit(TStr::null, "\n").isEmpty());
}

TEST(TextHelpersTest, StringPopFrontWalksALine) {
  TStr rest("65536;test.ping;;3;");
  const char* expected[] = {"65536", "test.ping", "", "3"};
  // Each call returns the text before the first separator and removes both from rest. The field
  // between the two adjacent separators comes out empty, and the last separator leaves rest empty,
  // not null.
  for (const char* field : expected) EXPECT_EQ(stringPopFront(rest, ";"), field);
  EXPECT_TRUE(rest.isEmpty());
  EXPECT_FALSE(rest.isNull());

  TStr last("tail");
  EXPECT_EQ(stringPopFront(last, ";"), "tail");
  EXPECT_TRUE(last.isEmpty());
  TStr noSeparator("abc");
  EXPECT_EQ(stringPopFront(noSeparator, ""), "abc");  // an empty separator never loops
  EXPECT_TRUE(noSeparator.isEmpty());
}

// ---------------------------------------------------------------- companions

TEST(CompanionsTest, DictionaryListHoldsReferences) {
  auto* list = new HLXDictionaryList;
  auto* d = new HLXDictionary;
  list->append(d);
  list->append(nullptr);
  // Appending nullptr adds no element, so at(1) is already out of range and gives nullptr, as a
  // negative index does.
  EXPECT_EQ(list->count(), 1);
  EXPECT_EQ(d->refCount(), 2);
  EXPECT_EQ(list->at(0), d);
  EXPECT_EQ(list->at(1), nullptr);
  EXPECT_EQ(list->at(-1), nullptr);
  // Releasing the list gives up its reference on d, but d lives on through the one from new.
  list->release();
  EXPECT_EQ(d->refCount(), 1);
  d->release();
}

TEST(CompanionsTest, ValueConversions) {
  EXPECT_FALSE(HLXValue().isValid());
  EXPECT_TRUE(HLXValue().toString().isNull());
  EXPECT_EQ(HLXValue(int32_t{-3}).toString(), "-3");
  // There is no conversion from text to number: a string that reads as 5 still gives 0.
  EXPECT_EQ(HLXValue(TStr("5")).toLong(), 0);
  EXPECT_EQ(HLXValue(words({"a", ";"})).toString(), "2:a,%3B");
  EXPECT_EQ(HLXValue(words({"a"})).toStringList(), words({"a"}));
  HLXValue v(int32_t{1});
  v = HLXValue(HLXDictionary());
  EXPECT_EQ(v.type(), eValueDictionary);
  EXPECT_TRUE(v.toString().isNull());
}

TEST(CompanionsTest, AvailableLocales) {
  EXPECT_EQ(HLXTranslatorCache::availableLocales(), words({"en"}));
  HLXTranslatorCache::setAvailableLocales(words({"de", "fr"}));
  EXPECT_EQ(HLXTranslatorCache::availableLocales(), words({"de", "fr"}));
  // Restores the default that the first line of this test expects, since the setting outlasts the
  // test.
  HLXTranslatorCache::setAvailableLocales(words({"en"}));
}

}  // namespace
