// com_ref_test.cc: the reference holder against a counting fake: each way a
// reference arrives, moves and leaves takes and drops exactly what it
// should, and what a failed call leaves in an out-parameter is never
// released.
#include "contract/com_ref.h"

#include <gtest/gtest.h>

#include <utility>

#include "tests/unit/contract/counting_fake.h"

namespace kvx::testing {
namespace {

TEST(ComRef, AdoptTakesNoReferenceRetainTakesOne) {
  Tally tally;
  auto* fake = new CountingFake(&tally);
  {
    ComRef<IUnknown> adopted = ComRef<IUnknown>::Adopt(fake);  // the test's reference
    ComRef<IUnknown> retained = ComRef<IUnknown>::Retain(fake);
    EXPECT_EQ(1, tally.addRefs);
  }
  EXPECT_EQ(2, tally.releases);
  EXPECT_EQ(1, tally.destroyed);
}

TEST(ComRef, CopiesCountAndMovesDoNot) {
  Tally tally;
  {
    ComRef<IUnknown> first = ComRef<IUnknown>::Adopt(new CountingFake(&tally));
    ComRef<IUnknown> copy = first;
    EXPECT_EQ(1, tally.addRefs);
    ComRef<IUnknown> moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(1, tally.addRefs) << "a move takes no reference";
    moved = first;  // copy-assign over a held reference: release the old, take the new
    EXPECT_EQ(2, tally.addRefs);
    EXPECT_EQ(1, tally.releases);
    first = std::move(first);  // self-move keeps the reference
    EXPECT_TRUE(first);
    moved = moved;  // NOLINT: self-copy changes nothing
    EXPECT_EQ(2, tally.addRefs);
  }
  EXPECT_EQ(tally.addRefs + 1, tally.releases) << "every reference taken, and the first, released";
  EXPECT_EQ(1, tally.destroyed);
}

TEST(ComRef, PutReleasesTheOldValueAndDetachHandsTheReferenceOut) {
  Tally tally;
  ComRef<IUnknown> holder = ComRef<IUnknown>::Adopt(new CountingFake(&tally));
  IUnknown** slot = holder.Put();
  EXPECT_EQ(1, tally.destroyed) << "Put releases what was held before the callee fills it";
  EXPECT_EQ(nullptr, *slot);
  *slot = new CountingFake(&tally);  // as a callee hands out its one reference
  IUnknown* out = holder.Detach();
  EXPECT_FALSE(holder);
  EXPECT_EQ(0u, out->Release()) << "the detached reference was the only one";
  EXPECT_EQ(2, tally.destroyed);
}

TEST(ComRef, AFailedQueryForgetsWhatItLeftBehind) {
  Tally tally;
  Tally junkTally;
  auto* fake = new CountingFake(&tally);
  auto* junk = new CountingFake(&junkTally);
  fake->failWithJunk = junk;

  EXPECT_FALSE(QueryAs<IBuffer>(fake, kIidBuffer));
  ComRef<IUnknown> holder = ComRef<IUnknown>::Retain(fake);
  ComRef<IUnknown> into;
  EXPECT_EQ(kFail, holder.QueryInto(kIidBuffer, into));
  EXPECT_FALSE(into);
  ComRef<IUnknown> direct;
  EXPECT_EQ(kFail, ForgetOnFailure(fake->QueryInterface(kIidBuffer, direct.PutVoid()), direct));
  EXPECT_FALSE(direct);
  EXPECT_EQ(0, junkTally.releases) << "the junk a failed call left is no reference of ours";

  holder.Reset();
  EXPECT_EQ(0u, fake->Release());
  EXPECT_EQ(0u, junk->Release());
}

TEST(ComRef, ASuccessfulQueryKeepsItsOneReference) {
  Tally tally;
  auto* fake = new CountingFake(&tally);
  {
    ComRef<IBuffer> buffer = QueryAs<IBuffer>(fake, kIidBuffer);
    EXPECT_TRUE(buffer);
    EXPECT_EQ(1, tally.addRefs);
    EXPECT_FALSE(QueryAs<IBuffer>(static_cast<IUnknown*>(nullptr), kIidBuffer));
  }
  EXPECT_EQ(1, tally.releases);
  EXPECT_EQ(0u, fake->Release());
}

}  // namespace
}  // namespace kvx::testing
