// statistics_schedule_test.cc: the host's schedule of a renderer's
// statistics: one InitStatistics at the start, a RefreshStatistics every
// whole second of session time, and the renderer's six statistics under its
// node exactly while it lives.
#include "host/driver/statistics_schedule.h"

#include <string>

#include <gtest/gtest.h>

#include "host/objects/host_context.h"
#include "host/objects/registry.h"
#include "plugin/renderer/codec_statistics.h"
#include "plugin/renderer/renderer.h"
#include "tests/support/host_census.h"

// Drives a StatisticsSchedule against a real renderer and a host registry. The fixture creates the
// renderer through KVXCreateInstance and attaches it to a HostContext, whose registry the schedule
// then writes into. Start ties the three together at a given session time, Tick is fed hand-picked
// times in place of a clock, and the tests read the outcome from refreshCount and the registry.
// The schedule holds its own reference to the renderer until Stop, so the order of Stop and the
// releases decides when the statistics disappear.
extern "C" kvx::Result KVXCreateInstance(kvx::IUnknown** out);

namespace kvx {
namespace host {
namespace {

class StatisticsScheduleTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    context = HostContext::Create();
    ASSERT_TRUE(context);
    registry = ComRef<Registry>::Retain(&context->registry());
    ASSERT_EQ(kOk, KVXCreateInstance(renderer.Put()));
    // This reference ends with SetUp, leaving `renderer` as the fixture's only one; the lifetime
    // test relies on that when it resets it.
    ComRef<IPlugin> plugin = QueryAs<IPlugin>(renderer.Get(), kIidPlugin);
    ASSERT_EQ(kOk, plugin->AttachHost(context.Get()));
  }
  void TearDown() override {
    // Stop comes first because a running schedule still refers to both the renderer and the
    // registry.
    schedule.Stop();
    renderer.Reset();
    registry.Reset();
    context.Reset();
    HostTest::TearDown();
  }

  std::string Stat(const char* name) const {
    return std::string(kHostTiming.statisticsNode) + "." + name;
  }

  ComRef<Registry> registry;
  ComRef<HostContext> context;
  ComRef<IUnknown> renderer;
  StatisticsSchedule schedule;
};

TEST_F(StatisticsScheduleTest, RefreshesOncePerWholeSecond) {
  ASSERT_EQ(kOk, schedule.Start(renderer.Get(), *registry.Get(), 500));
  ASSERT_NE(0u, schedule.nodeId());
  EXPECT_EQ(schedule.nodeId(), registry->FindIdByName("Player.Source0.Renderer"));
  EXPECT_EQ(6u, registry->List(kHostTiming.statisticsNode).size());

  struct Step {
    uint64_t nowMs;
    uint32_t refreshes;  // made so far
  };
  // Due times stay on the grid set by Start: 500 + n * 1000. The late refresh at 7300 therefore
  // does not move the next one to 8300; 7499 is still in the same second and 7500 starts a new
  // one.
  const Step steps[] = {
      {500, 0}, {1499, 0}, {1500, 1}, {1500, 1}, {2000, 1},
      {2500, 2},
      {7300, 3},  // a long jump gives one refresh, not five
      {7499, 3}, {7500, 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "at " << s.nowMs << " ms");
    EXPECT_EQ(kOk, schedule.Tick(s.nowMs));
    EXPECT_EQ(s.refreshes, schedule.refreshCount());
  }
}

TEST_F(StatisticsScheduleTest, ARefreshBringsNewValuesIn) {
  ASSERT_EQ(kOk, schedule.Start(renderer.Get(), *registry.Get(), 0));
  // The cast holds only because KVXCreateInstance made a Renderer. The temporary reference lives
  // to the end of the statement, long enough for the whole chain.
  static_cast<Renderer*>(QueryAs<IPlugin>(renderer.Get(), kIidPlugin).Get())
      ->codecStatisticsForFormat()
      ->SetCodecFourCC("wma9");
  // The renderer's value has changed already, but the registry keeps the one published at Start
  // until a full second has passed.
  EXPECT_EQ(kOk, schedule.Tick(999));
  EXPECT_EQ("WMA9", registry->GetString(Stat("CodecFourCC")));
  EXPECT_EQ(kOk, schedule.Tick(1000));
  EXPECT_EQ("wma9", registry->GetString(Stat("CodecFourCC")));
}

TEST_F(StatisticsScheduleTest, TheStatisticsGoWithTheRenderer) {
  ASSERT_EQ(kOk, schedule.Start(renderer.Get(), *registry.Get(), 0));
  renderer.Reset();
  EXPECT_EQ(6u, registry->List(kHostTiming.statisticsNode).size())
      << "the schedule still holds the renderer";
  schedule.Stop();  // the last reference
  EXPECT_TRUE(registry->List(kHostTiming.statisticsNode).empty());
  EXPECT_NE(0u, registry->FindIdByName("Player.Source0.Renderer")) << "the node is the host's";
  EXPECT_EQ(kOk, schedule.Tick(5000)) << "nothing to refresh after Stop";
  EXPECT_EQ(0u, schedule.refreshCount());
}

TEST_F(StatisticsScheduleTest, StartFailsWithoutStatisticsOrNode) {
  ComRef<IUnknown> notARenderer = ComRef<IUnknown>::Retain(static_cast<IRegistry*>(registry.Get()));
  EXPECT_EQ(kNoInterface, schedule.Start(notARenderer.Get(), *registry.Get(), 0));
  // An integer entry cannot have children, so no node can be made beneath "Taken".
  ASSERT_NE(0u, registry->AddInteger("Taken", 1));
  EXPECT_EQ(kFail, schedule.Start(renderer.Get(), *registry.Get(), 0, "Taken.Renderer"));
  // A failed Start leaves the schedule idle: Tick succeeds and counts nothing.
  EXPECT_EQ(kOk, schedule.Tick(5000));
  EXPECT_EQ(0u, schedule.refreshCount());
}

}  // namespace
}  // namespace host
}  // namespace kvx
