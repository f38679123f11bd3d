// accounting_test.cc: the census of host objects: counting, naming what
// leaked, refusing a duplicate release, surviving re-entrance and threads.
#include "host/com/accounting.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/com/interface_table.h"
#include "host/objects/buffer.h"
#include "host/objects/values.h"
#include "tests/support/host_census.h"

namespace kvx {
namespace host {
namespace {

// The smallest host object, for the rules the real ones inherit.
class Probe final : public HostObject<IUnknown> {
 public:
  explicit Probe(bool touchSelfWhenDying = false)
      : HostObject("Probe"), touchSelfWhenDying_(touchSelfWhenDying) {}
  Result QueryInterface(const Iid& iid, void** out) override {
    const InterfaceRow rows[] = {{&kIidUnknown, Row<IUnknown>(this)}};
    return AnswerQuery("Probe", rows, iid, out);
  }

 private:
  ~Probe() override {
    // A destructor that takes and drops a reference to its own object, as
    // a clean-up that hands `this` around would.
    if (touchSelfWhenDying_) {
      AddRef();
      Release();
    }
  }
  const bool touchSelfWhenDying_;
};

using Accounting = HostTest;

TEST_F(Accounting, CountsObjectsAndReferencesAndNamesThem) {
  const Census start = CurrentCensus();
  {
    ComRef<Values> values = Values::Create();
    ComRef<Values> second = values;  // a second reference on the same object
    ComRef<Buffer> buffer = Buffer::Create();
    Census now = CurrentCensus();
    EXPECT_EQ(start.liveObjects + 2, now.liveObjects);
    EXPECT_EQ(start.references + 3, now.references);
    std::string alive = DescribeLiveObjects();
    EXPECT_NE(std::string::npos, alive.find("Values x1 (refs 2)")) << alive;
    EXPECT_NE(std::string::npos, alive.find("Buffer x1 (refs 1)")) << alive;
  }
  EXPECT_TRUE(CensusIs(start));
}

// What HostTest's TearDown relies on: one reference too many is seen, with
// the object named, and disappears once released.
TEST_F(Accounting, CatchesALeakedReference) {
  const Census start = CurrentCensus();
  Values* leaked = nullptr;
  {
    ComRef<Values> values = Values::Create();
    leaked = values.Get();
    leaked->AddRef();  // the reference someone forgot to release
  }
  ::testing::AssertionResult check = CensusIs(start);
  EXPECT_FALSE(check);
  EXPECT_NE(std::string::npos, std::string(check.message()).find("Values x1 (refs 1)"))
      << check.message();
  leaked->Release();  // clean up, so the fixture's own check passes
  EXPECT_TRUE(CensusIs(start));
}

// Not a HostTest: its TearDown would take the deliberate duplicate release
// for a fault. The test checks the census itself.
TEST(AccountingMisuse, DuplicateReleaseIsRefusedAndCounted) {
  const Census start = CurrentCensus();
  const int32_t before = OverReleaseCount();
  Probe* probe = new Probe;  // count 0: nobody has taken a reference yet
  EXPECT_EQ(0u, probe->Release());
  EXPECT_EQ(before + 1, OverReleaseCount());
  EXPECT_EQ(0, probe->ReferenceCount()) << "the count must not go below 0";
  // The object was not destroyed by the refused release: it still takes
  // its first reference and dies at the last Release.
  EXPECT_EQ(1u, probe->AddRef());
  EXPECT_EQ(0u, probe->Release());
  EXPECT_EQ(before + 1, OverReleaseCount());
  EXPECT_TRUE(CensusIs(start));
}

TEST_F(Accounting, SelfReferenceInDestructorDoesNotDestroyTwice) {
  const Census start = CurrentCensus();
  Probe* probe = new Probe(/*touchSelfWhenDying=*/true);
  probe->AddRef();
  EXPECT_EQ(0u, probe->Release());  // a second destruction would show under the sanitizers
  EXPECT_TRUE(CensusIs(start));
}

TEST_F(Accounting, ReferencesFromManyThreadsBalance) {
  const Census start = CurrentCensus();
  ComRef<Buffer> shared = Buffer::Create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 10000; ++i) {
        shared->AddRef();
        shared->Release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(1, shared->ReferenceCount());
  shared.Reset();
  EXPECT_TRUE(CensusIs(start));
}

// A player switches the census off; what was made before keeps being
// counted until it dies, and what is made while it is off never joins it,
// whenever counting is switched back on.
TEST_F(Accounting, AnObjectKeepsTheCountingItWasMadeWith) {
  struct CountingBackOn {
    ~CountingBackOn() { SetCensusCounting(true); }
  } backOn;
  const Census start = CurrentCensus();
  ComRef<Values> counted = Values::Create();
  SetCensusCounting(false);
  EXPECT_FALSE(CensusCounting());
  ComRef<Buffer> uncounted = Buffer::Create();
  ComRef<Buffer> second = uncounted;
  ComRef<Values> alsoCounted = counted;
  EXPECT_EQ(2, uncounted->ReferenceCount()) << "its own count still holds every reference";
  Census now = CurrentCensus();
  EXPECT_EQ(start.liveObjects + 1, now.liveObjects);
  EXPECT_EQ(start.references + 2, now.references);
  EXPECT_EQ(std::string::npos, DescribeLiveObjects().find("Buffer x"));
  SetCensusCounting(true);
  second.Reset();
  uncounted.Reset();  // dies uncounted: the census does not move
  now = CurrentCensus();
  EXPECT_EQ(start.liveObjects + 1, now.liveObjects);
  EXPECT_EQ(start.references + 2, now.references);
  alsoCounted.Reset();
  counted.Reset();
  EXPECT_TRUE(CensusIs(start));
}

}  // namespace
}  // namespace host
}  // namespace kvx
