// Held<T>: each way into a holder takes the references it says, and each way
// out gives back exactly one, whatever path the scope leaves by.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "foundation/base/held.h"
#include "hlxpipe/foundation/TList.h"

using hlxpipe::detail::Held;

namespace {
// Counts references and what the last release did, without freeing.
struct Counted {
  void retain() { ++refs; }
  void release() {
    --refs;
    ++releases;
  }
  int refs = 1;
  int releases = 0;
};
}  // namespace

TEST(Held, AdoptTakesNoReferenceAndRetainTakesOne) {
  Counted object;
  {
    auto adopted = Held<Counted>::adopt(&object);
    EXPECT_EQ(object.refs, 1);
    {
      auto retained = Held<Counted>::retain(&object);
      EXPECT_EQ(object.refs, 2);
      EXPECT_TRUE(retained == &object);
    }
    EXPECT_EQ(object.refs, 1);
  }
  EXPECT_EQ(object.refs, 0);
  EXPECT_EQ(object.releases, 2);
}

TEST(Held, EmptyHoldersReleaseNothing) {
  Held<Counted> empty;
  EXPECT_TRUE(empty == nullptr);
  EXPECT_FALSE(empty);
  auto none = Held<Counted>::retain(nullptr);
  EXPECT_FALSE(none);
  none.reset();
  Held<Counted> moved(std::move(none));
  EXPECT_FALSE(moved);
}

TEST(Held, MovesHandOnTheOneReference) {
  Counted a;
  Counted b;
  auto first = Held<Counted>::adopt(&a);
  Held<Counted> second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(a.refs, 1);
  // Assigning over a holder releases what it held, once.
  auto other = Held<Counted>::adopt(&b);
  other = std::move(second);
  EXPECT_EQ(b.refs, 0);
  EXPECT_EQ(b.releases, 1);
  EXPECT_EQ(a.refs, 1);
  // A holder moved onto itself keeps its reference.
  Held<Counted>& alias = other;
  other = std::move(alias);
  EXPECT_EQ(a.refs, 1);
  EXPECT_TRUE(other == &a);
  other.reset();
  EXPECT_EQ(a.refs, 0);
  EXPECT_EQ(a.releases, 1);
}

TEST(Held, TakeHandsTheReferenceOutUnreleased) {
  Counted object;
  Counted* out = nullptr;
  {
    auto held = Held<Counted>::adopt(&object);
    out = held.take();
    EXPECT_FALSE(held);
  }
  EXPECT_EQ(out, &object);
  EXPECT_EQ(object.refs, 1);
  EXPECT_EQ(object.releases, 0);
}

TEST(Held, AdoptAllAndDropHeld) {
  Counted a;
  Counted b;
  a.retain();  // the references a retain function would hand out
  b.retain();
  {
    const TList<Counted*> retained{&a, &b};
    const std::vector<Held<Counted>> all = hlxpipe::detail::adoptAll<Counted>(retained);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(a.refs, 2);
  }
  EXPECT_EQ(a.refs, 1);
  EXPECT_EQ(b.refs, 1);
  Counted* field = &a;
  hlxpipe::detail::dropHeld(field);
  EXPECT_EQ(field, nullptr);
  EXPECT_EQ(a.refs, 0);
  hlxpipe::detail::dropHeld(field);  // a null field: nothing more
  EXPECT_EQ(a.releases, 2);
}
