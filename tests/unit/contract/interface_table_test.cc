// interface_table_test.cc: the one interface-table walk: the first row is
// the identity, a withheld row answers as an unknown identifier, a miss and
// a null out-pointer are told apart, and a hit takes exactly one reference.
#include "contract/interface_table.h"

#include <gtest/gtest.h>

#include "tests/unit/contract/counting_fake.h"

namespace kvx::testing {
namespace {

TEST(InterfaceTable, FirstRowIsTheIdentityAndAHitTakesOneReference) {
  Tally tally;
  auto* fake = new CountingFake(&tally);
  const InterfaceEntry table[] = {{&kIidBuffer, fake}, {&kIidValues, nullptr}};
  void* out = &tally;  // junk
  ASSERT_EQ(kOk, FindInterface(table, kIidUnknown, &out)) << "IUnknown needs no row of its own";
  EXPECT_EQ(fake, out);
  EXPECT_EQ(1, tally.addRefs);
  EXPECT_EQ(1u, fake->Release());

  out = &tally;
  EXPECT_EQ(kNoInterface, FindInterface(table, kIidValues, &out)) << "a null row withholds";
  EXPECT_EQ(nullptr, out);
  out = &tally;
  EXPECT_EQ(kNoInterface, FindInterface(table, kIidPacket, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(kInvalidArg, FindInterface(table, kIidBuffer, nullptr));
  EXPECT_EQ(1, tally.addRefs) << "no miss takes a reference";
  EXPECT_EQ(0u, fake->Release());
}

TEST(InterfaceTable, AWithheldRowDecidesBeforeALaterMatch) {
  Tally tally;
  auto* fake = new CountingFake(&tally);
  const InterfaceEntry table[] = {
      {&kIidUnknown, fake}, {&kIidBuffer, fake, false}, {&kIidBuffer, fake}};
  void* out = &tally;
  EXPECT_EQ(kNoInterface, FindInterface(table, kIidBuffer, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, tally.addRefs);
  EXPECT_EQ(0u, fake->Release());
}

}  // namespace
}  // namespace kvx::testing
