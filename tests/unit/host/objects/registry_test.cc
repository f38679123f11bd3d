// registry_test.cc: the host registry: ids, the tree of names, values and
// their kinds, removal, listing, failure injection, and that every buffer it
// hands out is released.
#include "host/objects/registry.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/objects/buffer.h"
#include "host/objects/host_context.h"
#include "tests/support/host_census.h"

namespace kvx {
namespace host {
namespace {

// Gives each test a fresh registry, created after the base fixture has started and dropped before
// it finishes. Ids and counts therefore start anew in each test, which the literal values below
// depend on.
class RegistryTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    registry = Registry::Create();
    ASSERT_TRUE(registry);
  }
  void TearDown() override {
    // Must come before the base TearDown: as a member, the registry would otherwise live until the
    // fixture is destroyed, and its objects would still exist when the base fixture finishes.
    registry.Reset();
    HostTest::TearDown();
  }

  // The full name GetNameById gives, or "<failed>".
  std::string NameOf(uint32_t id) {
    // Takes the reference GetNameById hands out and releases it on every return path.
    ComRef<IBuffer> name;
    if (Failed(registry->GetNameById(id, name.Put()))) return "<failed>";
    EXPECT_TRUE(HoldsText(name.Get())) << "a name travels with its NUL";
    return BufferText(name.Get());
  }

  ComRef<Registry> registry;
};

// Ids go 1, 2, then 3 for the second "A", although 1 is free by then. A holder of an old id thus
// gets kFail and cannot reach a newer property by mistake. Id 0 stands for "none" in what the add
// and find calls return.
TEST_F(RegistryTest, IdsCountFromOneAndAreNeverReused) {
  const uint32_t a = registry->AddInteger("A", 1);
  const uint32_t b = registry->AddString("B", nullptr);
  EXPECT_EQ(1u, a);
  EXPECT_EQ(2u, b);
  EXPECT_EQ(kOk, registry->RemoveById(a));
  EXPECT_EQ(0u, registry->FindIdByName("A"));
  const uint32_t again = registry->AddInteger("A", 1);
  EXPECT_EQ(3u, again) << "a removed property's id is not given out again";
  EXPECT_EQ(again, registry->FindIdByName("A"));
  EXPECT_EQ(kFail, registry->RemoveById(a)) << "the old id is gone for good";
  EXPECT_EQ(kFail, registry->SetIntegerById(a, 5));
}

TEST_F(RegistryTest, ValuesLiveOnlyUnderNodes) {
  // Must be there before the table runs: the "Value" and "Value.Inner" rows are refused because of
  // it.
  ASSERT_NE(0u, registry->AddInteger("Value", 1));
  struct Case {
    const char* name;
    bool added;
  };
  const Case cases[] = {
      {"Top", true},             // the top takes anything
      {"Player.Volume", false},  // no node "Player" yet
      {"Value.Inner", false},    // a value holds nothing
      {"Value", false},          // taken
      {"", false},
      {".Lead", false},
      {"Trail.", false},
      {"Two..Dots", false},
  };
  // All rows share one registry, so a name that is added stays for the rows after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.added, registry->AddInteger(c.name, 7) != 0);
  }
  // Strings follow the same rules.
  EXPECT_EQ(0u, registry->AddString("Value", nullptr));
  EXPECT_EQ(0u, registry->AddString("Nowhere.Name", nullptr));
  EXPECT_EQ(0u, registry->AddInteger(nullptr, 1));
  EXPECT_EQ(0u, registry->FindIdByName(nullptr));

  // The name refused in the table is accepted now that its node exists: AddInteger does not create
  // parents, CreateNode does.
  ASSERT_NE(0u, registry->CreateNode("Player"));
  const uint32_t volume = registry->AddInteger("Player.Volume", 80);
  ASSERT_NE(0u, volume);
  EXPECT_EQ("Player.Volume", NameOf(volume));
  EXPECT_EQ(80u, registry->GetInteger("Player.Volume"));
}

TEST_F(RegistryTest, CreateNodeMakesTheWholePathOnce) {
  const uint32_t renderer = registry->CreateNode("Player.Source0.Renderer");
  ASSERT_NE(0u, renderer);
  EXPECT_EQ(3u, registry->Count()) << "Player, Player.Source0 and the node itself";
  EXPECT_EQ("Player.Source0.Renderer", NameOf(renderer));
  EXPECT_EQ(renderer, registry->CreateNode("Player.Source0.Renderer")) << "already there";
  // Player is already there, so just one entry is added and the count goes from 3 to 4.
  const uint32_t second = registry->CreateNode("Player.Source1");
  EXPECT_NE(0u, second);
  EXPECT_EQ(4u, registry->Count());

  ASSERT_NE(0u, registry->AddInteger("Player.Volume", 1));
  EXPECT_EQ(0u, registry->CreateNode("Player.Volume.Inner")) << "through a value";
  EXPECT_EQ(0u, registry->CreateNode("Player.Volume")) << "a value is no node";
  EXPECT_EQ(0u, registry->CreateNode("Bad..Name"));
}

// The kind is fixed when a property is added, and a set call of the other kind is refused with
// kWrongState.
TEST_F(RegistryTest, ValuesKeepTheirKind) {
  ASSERT_NE(0u, registry->CreateNode("N"));
  const uint32_t number = registry->AddInteger("N.Number", 3);
  const uint32_t text = registry->AddString("N.Text", nullptr);
  ComRef<Buffer> hello = Buffer::CreateText("hello");
  const uint32_t given = registry->AddString("N.Given", hello.Get());
  ASSERT_NE(0u, number);
  ASSERT_NE(0u, text);
  ASSERT_NE(0u, given);

  // A string added with null exists and has an id, but reads as nullopt, not as an empty text.
  EXPECT_EQ(std::nullopt, registry->GetString("N.Text")) << "added with no value";
  EXPECT_EQ("hello", registry->GetString("N.Given"));
  // A read of the wrong kind gives nullopt too, so nullopt alone does not tell a missing value
  // from a different kind.
  EXPECT_EQ(std::nullopt, registry->GetInteger("N.Text"));

  EXPECT_EQ(kWrongState, registry->SetIntegerById(text, 1));
  EXPECT_EQ(kWrongState, registry->SetStringById(number, hello.Get()));
  EXPECT_EQ(kWrongState, registry->SetIntegerById(registry->FindIdByName("N"), 1))
      << "a node has no value";
  // An id that does not exist gives kFail, whereas an existing property of the wrong kind gives
  // kWrongState.
  EXPECT_EQ(kFail, registry->SetIntegerById(999, 1));

  // Texts travel with their NUL; anything else is refused and changes nothing.
  const uint8_t noNul[] = {'a', 'b'};
  const uint8_t innerNul[] = {'a', 0, 'b', 0};
  ComRef<Buffer> bad1 = Buffer::CreateFrom(noNul, sizeof noNul);
  ComRef<Buffer> bad2 = Buffer::CreateFrom(innerNul, sizeof innerNul);
  ComRef<Buffer> empty = Buffer::Create();
  // Four refusals: no NUL, a NUL inside, no bytes at all, and no buffer.
  for (IBuffer* bad : {static_cast<IBuffer*>(bad1.Get()), static_cast<IBuffer*>(bad2.Get()),
                       static_cast<IBuffer*>(empty.Get()), static_cast<IBuffer*>(nullptr)}) {
    EXPECT_EQ(kInvalidArg, registry->SetStringById(text, bad));
  }
  // AddString checks the text as SetStringById does and then adds nothing. Null is where they
  // differ: here it means "no value yet", there it is an error.
  EXPECT_EQ(0u, registry->AddString("N.Bad", bad1.Get()));
  EXPECT_EQ(std::nullopt, registry->GetString("N.Text"));

  ComRef<Buffer> value = Buffer::CreateText("Windows Media Audio");
  EXPECT_EQ(kOk, registry->SetStringById(text, value.Get()));
  EXPECT_EQ(kOk, registry->SetIntegerById(number, 44100));
  EXPECT_EQ("Windows Media Audio", registry->GetString("N.Text"));
  EXPECT_EQ(44100u, registry->GetInteger("N.Number"));
  // Just the one successful set counts; the refused ones before it left the counter alone.
  EXPECT_EQ(1u, registry->Find("N.Text")->writes);
  EXPECT_EQ(0u, registry->Find("N.Given")->writes) << "a value given when added is no write";
}

TEST_F(RegistryTest, GetNameByIdHandsOutABufferThatIsReleased) {
  const uint32_t node = registry->CreateNode("A.B");
  ASSERT_NE(0u, node);
  EXPECT_EQ("A.B", NameOf(node));
  // The fixture's census proves the buffer was released.

  IBuffer* junk = reinterpret_cast<IBuffer*>(0x1);
  // Ids 999 and 0 name no property. The junk start value shows that a failed lookup clears the out
  // pointer.
  EXPECT_EQ(kFail, registry->GetNameById(999, &junk));
  EXPECT_EQ(nullptr, junk);
  EXPECT_EQ(kFail, registry->GetNameById(0, &junk));
  EXPECT_EQ(kInvalidArg, registry->GetNameById(node, nullptr));
}

// A child is recognised by the node's name followed by a dot, not by a shared beginning. Of the
// seven entries, removing P.S0 takes four: itself, R, R.Channels and Rate.
TEST_F(RegistryTest, RemovingANodeRemovesWhatIsUnderIt) {
  ASSERT_NE(0u, registry->CreateNode("P.S0.R"));
  ASSERT_NE(0u, registry->CreateNode("P.S01"));  // shares the text "P.S0" but is no child
  ASSERT_NE(0u, registry->AddInteger("P.S0.R.Channels", 2));
  ASSERT_NE(0u, registry->AddInteger("P.S0.Rate", 2));
  ASSERT_NE(0u, registry->AddInteger("P.S01.Kept", 2));

  EXPECT_EQ(kOk, registry->RemoveById(registry->FindIdByName("P.S0")));
  for (const char* gone : {"P.S0", "P.S0.R", "P.S0.R.Channels", "P.S0.Rate"}) {
    EXPECT_EQ(0u, registry->FindIdByName(gone)) << gone;
  }
  EXPECT_NE(0u, registry->FindIdByName("P.S01.Kept"));
  EXPECT_EQ(3u, registry->Count()) << "P, P.S01, P.S01.Kept";
}

// The listing goes to any depth, leaves out the node itself, and skips P.S00, which merely begins
// with the same text. An empty name lists the whole registry, and a value lists nothing.
TEST_F(RegistryTest, ListGivesEverythingUnderANodeInOrderOfAddition) {
  ASSERT_NE(0u, registry->CreateNode("P.S0"));
  ASSERT_NE(0u, registry->AddString("P.S0.Name", nullptr));
  ASSERT_NE(0u, registry->CreateNode("P.S0.Deep"));
  ASSERT_NE(0u, registry->AddInteger("P.S0.Deep.Value", 1));
  ASSERT_NE(0u, registry->AddInteger("P.S0.Channels", 2));
  ASSERT_NE(0u, registry->CreateNode("P.S00"));
  ASSERT_NE(0u, registry->AddInteger("P.S00.Other", 3));

  std::vector<std::string> names;
  for (const RegistryEntry& e : registry->List("P.S0")) names.push_back(e.name);
  EXPECT_EQ((std::vector<std::string>{"P.S0.Name", "P.S0.Deep", "P.S0.Deep.Value",
                                      "P.S0.Channels"}),
            names);
  EXPECT_EQ(registry->Count(), registry->List("").size());
  EXPECT_TRUE(registry->List("P.S0.Channels").empty());
}

TEST_F(RegistryTest, InjectedFailuresChangeNothing) {
  ASSERT_NE(0u, registry->CreateNode("N"));
  const uint32_t number = registry->AddInteger("N.Number", 1);
  const uint32_t text = registry->AddString("N.Text", nullptr);
  ComRef<Buffer> value = Buffer::CreateText("x");

  // Integer and string sets draw on the same count, so one of each uses up the two failures.
  registry->FailNextSets(2, kOutOfMemory);
  EXPECT_EQ(kOutOfMemory, registry->SetIntegerById(number, 5));
  EXPECT_EQ(kOutOfMemory, registry->SetStringById(text, value.Get()));
  EXPECT_EQ(1u, registry->GetInteger("N.Number"));
  EXPECT_EQ(std::nullopt, registry->GetString("N.Text"));
  EXPECT_EQ(kOk, registry->SetIntegerById(number, 5)) << "only two were to fail";

  // An add has no result code to return, so the injected failure shows as id 0, and the name stays
  // free for the next attempt.
  registry->FailNextAdds(1);
  EXPECT_EQ(0u, registry->AddString("N.Late", nullptr));
  EXPECT_EQ(0u, registry->FindIdByName("N.Late"));
  EXPECT_NE(0u, registry->AddString("N.Late", nullptr));

  registry->FailNextNameLookups(1);
  EXPECT_EQ("<failed>", NameOf(number));
  EXPECT_EQ("N.Number", NameOf(number));
}

// Each thread works under its own node, so names never clash and the threads contend just for the
// registry's shared state and its id counter.
TEST_F(RegistryTest, ThreadsAddSetAndRemoveAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string node = "T" + std::to_string(t);
      // A failed ASSERT returns from this lambda alone: that thread stops early while the others
      // carry on.
      ASSERT_NE(0u, registry->CreateNode(node));
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = node + ".V" + std::to_string(i);
        const uint32_t id = registry->AddInteger(name.c_str(), 0);
        ASSERT_NE(0u, id);
        EXPECT_EQ(kOk, registry->SetIntegerById(id, static_cast<uint32_t>(i)));
        if (i % 2 == 0) {
          EXPECT_EQ(kOk, registry->RemoveById(id));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each thread leaves its node and the 100 values with odd numbers, so 4 * (1 + 100) = 404
  // entries remain.
  EXPECT_EQ(static_cast<std::size_t>(kThreads * (1 + kPerThread / 2)), registry->Count());
  // 199 is odd, so this value was set and not removed. The id expected next is 4 * 201 + 1 = 805,
  // since removed values used up ids as well.
  EXPECT_EQ(199u, registry->GetInteger("T3.V199"));
  // Every id was given out once: the next is one past all of them.
  EXPECT_EQ(static_cast<uint32_t>(kThreads * (1 + kPerThread) + 1),
            registry->AddInteger("Last", 0));
}

// Clearing the flag affects what QueryInterface answers, not the registry's existence: the host
// still reaches it through registry().
TEST_F(RegistryTest, TheHostContextAnswersWithItsRegistryUnlessWithheld) {
  ComRef<HostContext> context = HostContext::Create();
  ComRef<IRegistry> asked = QueryAs<IRegistry>(context.Get(), kIidRegistry);
  EXPECT_EQ(static_cast<IRegistry*>(&context->registry()), asked.Get());
  asked.Reset();

  HostFeatures withheld;
  withheld.registry = false;
  context->SetFeatures(withheld);
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(kNoInterface, context->QueryInterface(kIidRegistry, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0u, context->registry().Count()) << "the registry itself stays, unseen";
}

}  // namespace
}  // namespace host
}  // namespace kvx
