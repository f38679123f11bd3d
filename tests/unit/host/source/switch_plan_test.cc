// switch_plan_test.cc: the sub-stream a switch plan passes on at each time,
// and what a seek back before a switch gives.
#include "host/source/switch_plan.h"

#include <gtest/gtest.h>

#include <utility>

#include "host/source/scripted_source.h"
#include "tests/support/host_census.h"

namespace kvx {
namespace host {
namespace {

// Two sub-streams side by side, keys 0 and 1, a packet of each every 100 ms
// from 0 to 900.
std::vector<SourcePacket> TwoSubStreams() {
  std::vector<SourcePacket> packets;
  for (uint32_t t = 0; t < 1000; t += 100) {
    for (uint16_t key = 0; key < 2; ++key) {
      SourcePacket packet;
      packet.timeMs = t;
      packet.key = key;
      packets.push_back(std::move(packet));
    }
  }
  return packets;
}

// The (time, key) of every packet passed until the end.
std::vector<std::pair<uint32_t, uint16_t>> Drain(StreamSource& source) {
  std::vector<std::pair<uint32_t, uint16_t>> passed;
  for (;;) {
    SourcePacket packet;
    bool end = false;
    EXPECT_EQ(kOk, source.NextPacket(&packet, &end));
    if (end) return passed;
    passed.emplace_back(packet.timeMs, packet.key);
  }
}

class SwitchPlanTest : public HostTest {};

TEST_F(SwitchPlanTest, PassesOneSubStreamAtATime) {
  struct Case {
    const char* what;
    uint16_t startKey;
    std::vector<SubstreamSwitch> switches;
    std::vector<uint16_t> keys;  // the key passed at 0, 100, ... 900
  };
  const Case cases[] = {
      {"no switch", 1, {}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"one switch, from its time on", 0, {{300, 1}}, {0, 0, 0, 1, 1, 1, 1, 1, 1, 1}},
      {"a switch between packets", 0, {{250, 1}}, {0, 0, 0, 1, 1, 1, 1, 1, 1, 1}},
      {"back and forth, given out of order", 0, {{700, 0}, {200, 1}},
       {0, 0, 1, 1, 1, 1, 1, 0, 0, 0}},
      {"two at one time: the last given wins", 0, {{400, 1}, {400, 0}},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSource inner(PcmHeader(2, 8000), TwoSubStreams());
    SwitchPlan plan(inner, c.startKey, c.switches);
    std::vector<std::pair<uint32_t, uint16_t>> expected;
    for (uint32_t i = 0; i < c.keys.size(); ++i) expected.emplace_back(i * 100, c.keys[i]);
    EXPECT_EQ(expected, Drain(plan));
  }
}

TEST_F(SwitchPlanTest, SeekBackBeforeASwitchPlaysTheSubStreamOfThen) {
  ScriptedSource inner(PcmHeader(2, 8000), TwoSubStreams());
  SwitchPlan plan(inner, 0, {{500, 1}});
  SourcePacket packet;
  bool end = false;
  for (int i = 0; i < 7; ++i) ASSERT_EQ(kOk, plan.NextPacket(&packet, &end));
  EXPECT_EQ(std::make_pair(600u, uint16_t{1}), std::make_pair(packet.timeMs, packet.key));
  // The source lands on the last packet at 200 (sub-stream 1's); the plan
  // passes sub-stream 0's from there, as before the switch.
  ASSERT_EQ(kOk, plan.Seek(200));
  ASSERT_EQ(kOk, plan.NextPacket(&packet, &end));
  EXPECT_EQ(std::make_pair(300u, uint16_t{0}), std::make_pair(packet.timeMs, packet.key));
}

}  // namespace
}  // namespace host
}  // namespace kvx
