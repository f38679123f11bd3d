// stat_entry_table_test.cc: the statistics table against the host registry:
// lazy publication, the setters' rules, retries after a failed write or add,
// moving to another node, an unreadable node name, and names cut at 1023
// characters.
#include "plugin/renderer/stat_entry_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/objects/buffer.h"
#include "host/objects/registry.h"
#include "tests/support/host_census.h"

namespace kvx {
namespace {

using host::Registry;

// Each test gets a fresh registry holding one node, "Player.R", and drives a table through
// declare, set and publish, then compares the registry with the table's own entries. Setting a
// value only marks its entry pending; publishing under a node is what creates properties and
// writes them.
class StatEntryTableTest : public host::HostTest {
 protected:
  void SetUp() override {
    host::HostTest::SetUp();
    registry = Registry::Create();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use the registry
    // and the node without checking them again.
    ASSERT_TRUE(registry);
    node = registry->CreateNode("Player.R");
    ASSERT_NE(0u, node);
  }
  void TearDown() override {
    // Tables are locals of the test bodies and are gone by now. Without this reset the member
    // would hold its reference until the fixture is destroyed, after the base class's TearDown.
    registry.Reset();
    host::HostTest::TearDown();
  }

  // A table of three: 0 "Text" String, 1 "Number" Integer, 2 "Unset" String.
  std::unique_ptr<StatEntryTable> NewTable() {
    auto table = std::make_unique<StatEntryTable>(registry.Get(), 3);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(kOk, table->Declare(0, "Text", StatValueType::kString));
    EXPECT_EQ(kOk, table->Declare(1, "Number", StatValueType::kInteger));
    EXPECT_EQ(kOk, table->Declare(2, "Unset", StatValueType::kString));
    return table;
  }

  // Names keep the order List gives, so comparing with a vector checks order as well as content.
  // The node's own name is not among them, so an empty result means no statistics.
  std::vector<std::string> NamesUnder(std::string_view prefix) {
    std::vector<std::string> names;
    for (const host::RegistryEntry& e : registry->List(prefix)) names.push_back(e.name);
    return names;
  }

  ComRef<Registry> registry;
  // Id 0 stands for no node: Publish refuses it.
  uint32_t node = 0;
};

TEST_F(StatEntryTableTest, OnlyValuesUnderABoundNodeReachTheRegistry) {
  auto table = NewTable();
  EXPECT_EQ(kOk, table->SetString(0, "hello"));
  EXPECT_EQ(kOk, table->SetInteger(1, 44100));
  EXPECT_EQ(2u, registry->Count()) << "declaring and setting create nothing";
  EXPECT_STREQ("Text", table->EntryForTesting(0).name.get()) << "plain name before a node";

  // The refused call must not use up the values: both are still pending and reach the registry
  // with the valid node below.
  EXPECT_EQ(kInvalidArg, table->Publish(0));
  EXPECT_EQ(2u, registry->Count());

  EXPECT_EQ(kOk, table->Publish(node));
  EXPECT_EQ((std::vector<std::string>{"Player.R.Text", "Player.R.Number"}), NamesUnder("Player.R"))
      << "the entry without a value never appears";
  EXPECT_EQ("hello", registry->GetString("Player.R.Text"));
  EXPECT_EQ(44100u, registry->GetInteger("Player.R.Number"));
  EXPECT_FALSE(table->EntryForTesting(0).pending);

  table.reset();
  EXPECT_TRUE(NamesUnder("Player.R").empty()) << "created here, so removed at destruction";
}

TEST_F(StatEntryTableTest, AValueIsWrittenOncePerChange) {
  auto table = NewTable();
  EXPECT_EQ(kOk, table->SetInteger(1, 2));
  // The second set finds the entry already pending, so the two sets collapse into one write.
  EXPECT_EQ(kOk, table->SetInteger(1, 2));
  EXPECT_EQ(kOk, table->Publish(node));
  EXPECT_EQ(kOk, table->Publish(node));
  EXPECT_EQ(1u, registry->Find("Player.R.Number")->writes)
      << "set twice between publications, written once; nothing new, nothing written";
  // A new value marks the entry pending again, which takes the write count from 1 to 2.
  EXPECT_EQ(kOk, table->SetInteger(1, 6));
  EXPECT_EQ(kOk, table->Publish(node));
  EXPECT_EQ(2u, registry->Find("Player.R.Number")->writes);
  EXPECT_EQ(6u, registry->GetInteger("Player.R.Number"));
}

TEST_F(StatEntryTableTest, SettersKeepToTheDeclaredType) {
  auto table = NewTable();
  EXPECT_EQ(kWrongState, table->SetInteger(0, 1));
  EXPECT_EQ(kWrongState, table->SetString(1, "x"));
  EXPECT_FALSE(table->EntryForTesting(0).pending);
  EXPECT_FALSE(table->EntryForTesting(1).pending);

  // No text: the old value goes, the entry's pending flag stays as it was.
  ASSERT_EQ(kOk, table->SetString(0, "old"));
  // Null is refused but still has an effect: "old" is dropped, while the flag it raised stays set,
  // so the next publication still visits the entry.
  EXPECT_EQ(kInvalidArg, table->SetString(0, nullptr));
  EXPECT_EQ(nullptr, table->EntryForTesting(0).stringValue);
  EXPECT_TRUE(table->EntryForTesting(0).pending);
  EXPECT_EQ(kOk, table->Publish(node));
  // The property was made, but there was no value to write.
  ASSERT_TRUE(registry->Find("Player.R.Text"));
  EXPECT_EQ(std::nullopt, registry->GetString("Player.R.Text"));
  // Having nothing to write settles the entry, unlike a refused write, which leaves it pending.
  EXPECT_FALSE(table->EntryForTesting(0).pending);
}

// The two empty cases answer differently. Without a registry the slots exist but stay undeclared,
// so a setter reports the wrong state and Publish succeeds with nothing to do. With no slots at
// all, each call fails.
TEST_F(StatEntryTableTest, WithoutRegistryOrEntriesNothingHappens) {
  StatEntryTable noRegistry(nullptr, 2);
  EXPECT_EQ(kFail, noRegistry.Declare(0, "Text", StatValueType::kString));
  EXPECT_EQ(StatValueType::kNone, noRegistry.EntryForTesting(0).type);
  EXPECT_EQ(kWrongState, noRegistry.SetString(0, "x"));
  EXPECT_EQ(kOk, noRegistry.Publish(node));

  StatEntryTable noEntries(registry.Get(), 0);
  EXPECT_EQ(kFail, noEntries.Declare(0, "Text", StatValueType::kString));
  EXPECT_EQ(kFail, noEntries.SetInteger(0, 1));
  EXPECT_EQ(kFail, noEntries.Publish(node));
  EXPECT_EQ(2u, registry->Count());
}

TEST_F(StatEntryTableTest, AFailedWriteIsTriedAgainAtTheNextPublication) {
  auto table = NewTable();
  ASSERT_EQ(kOk, table->SetString(0, "hello"));
  ASSERT_EQ(kOk, table->SetInteger(1, 7));
  // Entries are published in index order, so the single failure hits entry 0 and entry 1 goes
  // through in the same pass.
  registry->FailNextSets(1);  // the first write, "Text"
  EXPECT_EQ(kOk, table->Publish(node)) << "a refused write is no failure of the publication";
  EXPECT_EQ(std::nullopt, registry->GetString("Player.R.Text"));
  EXPECT_EQ(7u, registry->GetInteger("Player.R.Number"));
  EXPECT_TRUE(table->EntryForTesting(0).pending);

  EXPECT_EQ(kOk, table->Publish(node));
  EXPECT_EQ("hello", registry->GetString("Player.R.Text"));
  EXPECT_EQ(1u, registry->Find("Player.R.Number")->writes) << "only the pending one again";
}

TEST_F(StatEntryTableTest, AFailedAddWaitsForAnotherNode) {
  auto table = NewTable();
  ASSERT_EQ(kOk, table->SetInteger(1, 7));
  // Only "Number" has a value, so it is the only property to be added and takes the failure.
  registry->FailNextAdds(1);
  EXPECT_EQ(kOk, table->Publish(node));
  EXPECT_EQ(0u, registry->FindIdByName("Player.R.Number"));
  // The injected failure is spent, so a second add would succeed. The id staying 0 shows that none
  // is attempted.
  EXPECT_EQ(kOk, table->Publish(node));
  EXPECT_EQ(0u, registry->FindIdByName("Player.R.Number"))
      << "the handle with id 0 is kept while the node stays the same";
  EXPECT_TRUE(table->EntryForTesting(1).pending);

  const uint32_t other = registry->CreateNode("Player.Other");
  // A change of node drops the dead handle and adds the property anew; the value was still
  // pending, so it is written there.
  EXPECT_EQ(kOk, table->Publish(other));
  EXPECT_EQ(7u, registry->GetInteger("Player.Other.Number"));
}

TEST_F(StatEntryTableTest, MovingToAnotherNodeLeavesEachStatisticOnce) {
  auto table = NewTable();
  ASSERT_EQ(kOk, table->SetString(0, "hello"));
  ASSERT_EQ(kOk, table->SetInteger(1, 7));
  ASSERT_EQ(kOk, table->Publish(node));
  const uint32_t other = registry->CreateNode("Player.Source1.R");
  // Nothing was set since the first publication, yet both values must appear under the new node,
  // so a move has to write them again.
  ASSERT_EQ(kOk, table->Publish(other));

  EXPECT_TRUE(NamesUnder("Player.R").empty());
  EXPECT_EQ((std::vector<std::string>{"Player.Source1.R.Text", "Player.Source1.R.Number"}),
            NamesUnder("Player.Source1.R"))
      << "one \".\" between node and statistic, no trace of the first node";
  EXPECT_EQ("hello", registry->GetString("Player.Source1.R.Text"));
  EXPECT_EQ(7u, registry->GetInteger("Player.Source1.R.Number"));
  EXPECT_STREQ("Player.Source1.R.Text", table->EntryForTesting(0).name.get());
  // Even an entry without a value is renamed, ready for a later set. Its name is built from the
  // plain statistic name, not from the earlier full one.
  EXPECT_STREQ("Player.Source1.R.Unset", table->EntryForTesting(2).name.get());
}

TEST_F(StatEntryTableTest, AnExistingPropertyIsSharedAndLeftInPlace) {
  ComRef<host::Buffer> before = host::Buffer::CreateText("the host's");
  const uint32_t existing = registry->AddString("Player.R.Text", before.Get());
  ASSERT_NE(0u, existing);
  {
    // The inner scope destroys the table before the checks that follow it.
    auto table = NewTable();
    ASSERT_EQ(kOk, table->SetString(0, "hello"));
    ASSERT_EQ(kOk, table->SetInteger(1, 7));
    ASSERT_EQ(kOk, table->Publish(node));
    // The table adopts the property already there, with the same id, and overwrites its value.
    // Only createdHere decides whether destruction removes it.
    EXPECT_EQ(existing, table->EntryForTesting(0).property->id());
    EXPECT_FALSE(table->EntryForTesting(0).property->createdHere());
    EXPECT_EQ("hello", registry->GetString("Player.R.Text"));
  }
  EXPECT_EQ(existing, registry->FindIdByName("Player.R.Text")) << "not ours to remove";
  EXPECT_EQ(0u, registry->FindIdByName("Player.R.Number")) << "ours, removed";
}

TEST_F(StatEntryTableTest, AnUnreadableNodeNameKeepsTheOldNames) {
  auto table = NewTable();
  ASSERT_EQ(kOk, table->SetInteger(1, 7));
  ASSERT_EQ(kOk, table->Publish(node));
  const uint32_t other = registry->CreateNode("Player.Other");
  registry->FailNextNameLookups(3);  // one per named entry
  // The fresh value makes the entry pending, so this publication has something to write and shows
  // which property receives it.
  ASSERT_EQ(kOk, table->SetInteger(1, 8));
  EXPECT_EQ(kOk, table->Publish(other));
  EXPECT_EQ(8u, registry->GetInteger("Player.R.Number")) << "still written where it was";
  EXPECT_TRUE(NamesUnder("Player.Other").empty());
}

TEST_F(StatEntryTableTest, AFullNameIsCutAt1023Characters) {
  const std::string nodeName = "N" + std::string(1015, 'n');  // 1016 characters
  const uint32_t longNode = registry->CreateNode(nodeName);
  ASSERT_NE(0u, longNode);
  StatEntryTable table(registry.Get(), 2);
  ASSERT_EQ(kOk, table.Declare(0, "Short", StatValueType::kInteger));  // 1016 + 1 + 5: fits
  // 1016 + 1 + 13 = 1030 characters, 7 too many, so "sPerSec" is lost.
  ASSERT_EQ(kOk, table.Declare(1, "SamplesPerSec", StatValueType::kInteger));
  ASSERT_EQ(kOk, table.SetInteger(0, 1));
  ASSERT_EQ(kOk, table.SetInteger(1, 2));
  ASSERT_EQ(kOk, table.Publish(longNode));

  EXPECT_EQ(1u, registry->GetInteger(nodeName + ".Short"));
  const std::string cut = nodeName + ".Sample";  // 1016 + 1 + 6 = 1023
  ASSERT_EQ(StatEntryTable::kMaxFullName, cut.size());
  EXPECT_EQ(2u, registry->GetInteger(cut));
  // Both statistics exist side by side: the cut name did not collide with the one that fits.
  EXPECT_EQ(2u, registry->List(nodeName).size());
}

}  // namespace
}  // namespace kvx
