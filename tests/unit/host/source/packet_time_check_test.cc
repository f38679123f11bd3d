// packet_time_check_test.cc: which packet times the front end believes: a
// table of sequences of one sub-stream's times, with the packets that must
// be judged implausible, around the tolerance and the file's duration.
#include "host/source/packet_time_check.h"

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kvx {
namespace host {
namespace {

constexpr int64_t kTol = kPacketTimeToleranceMs;

struct Case {
  const char* what;
  std::optional<int64_t> duration;
  std::vector<int64_t> times;
  std::vector<bool> plausible;
};

const Case kCases[] = {
    {"a steady stream", 4000, {0, 46, 92, 139, 185}, {true, true, true, true, true}},
    {"one packet weeks away", 4000, {0, 46, 1814400000, 139, 185}, {true, true, false, true, true}},
    {"one packet past the duration", 15000, {1300, 1346, 57000, 1439}, {true, true, false, true}},
    {"a damaged first packet", 15000, {12000, 46, 92, 139}, {false, true, true, true}},
    {"a damaged first packet weeks away", 4000, {1814400000, 46, 92}, {false, true, true}},
    {"a damaged second packet", 15000, {0, 12000, 92, 139}, {true, false, true, true}},
    {"a damaged last packet", 15000, {0, 46, 92, 9000}, {true, true, true, false}},
    {"just inside the tolerance", 15000, {0, 0, kTol, 0, 0}, {true, true, true, true, true}},
    {"just outside the tolerance", 15000, {0, 0, kTol + 1, 0, 0}, {true, true, false, true, true}},
    {"a jump the next packets confirm", 15000, {0, 46, 8000, 8046, 8092}, {true, true, true, true, true}},
    {"a jump back the next packets confirm", 15000, {5000, 5046, 100, 146, 192}, {true, true, true, true, true}},
    {"past the duration by the tolerance", 4000, {4000 + kTol - 46, 4000 + kTol}, {true, true}},
    {"past the duration beyond the tolerance", 4000, {3954, 4001 + kTol}, {true, false}},
    {"before the start beyond the tolerance", 4000, {-kTol - 1, 0, 46}, {false, true, true}},
    {"no duration: only the neighbours", std::nullopt, {0, 46, 90000000, 139}, {true, true, false, true}},
    {"a lone packet", 4000, {3000}, {true}},
    {"two damaged times that agree", 15000, {0, 46, 9000, 9046, 185, 231}, {true, true, true, true, true, true}},
};

TEST(PacketTimeCheck, JudgesEachTimeByItsNeighboursAndTheDuration) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    PacketTimeCheck check(1, c.duration);
    for (size_t i = 0; i < c.times.size(); ++i) {
      auto at = [&](size_t j) { return j < c.times.size() ? std::optional<int64_t>(c.times[j]) : std::nullopt; };
      EXPECT_EQ(c.plausible[i], check.Judge(0, c.times[i], at(i + 1), at(i + 2))) << "packet " << i;
    }
  }
}

// Gaps in a steady spacing are counted as missing packets: rounded to
// whole spacings, from half a spacing late on, not across a jump.
TEST(PacketTimeCheck, GapInASteadySpacingCountsMissingPackets) {
  struct GapCase {
    const char* what;
    std::vector<int64_t> times;
    uint32_t missing;  // before the last time
    int64_t fromMs;
  };
  const GapCase cases[] = {
      {"four packets of a container packet", {0, 46, 92, 139, 325}, 3, 139},
      {"half a spacing late", {0, 46, 92, 162}, 1, 92},
      {"just under half a spacing late", {0, 46, 92, 160}, 0, 0},
      {"no steady run yet", {0, 500}, 0, 0},
      {"a jump beyond the tolerance", {0, 46, 92, 92 + kTol + 1, 92 + kTol + 47}, 0, 0},
      {"a long gap, capped", {0, 10, 20, 1990}, kMaxMissingPackets, 20},
  };
  for (const GapCase& c : cases) {
    SCOPED_TRACE(c.what);
    PacketTimeCheck check(1, 20000);
    for (size_t i = 0; i < c.times.size(); ++i) {
      auto at = [&](size_t j) { return j < c.times.size() ? std::optional<int64_t>(c.times[j]) : std::nullopt; };
      ASSERT_TRUE(check.Judge(0, c.times[i], at(i + 1), at(i + 2))) << "packet " << i;
      if (i + 1 < c.times.size()) {
        EXPECT_EQ(0u, check.missing().count) << "packet " << i;
      }
    }
    EXPECT_EQ(c.missing, check.missing().count);
    if (c.missing > 0) {
      EXPECT_EQ(c.fromMs, check.missing().fromMs);
      const size_t n = c.times.size();
      EXPECT_EQ(c.times[n - 2] - c.times[n - 3], check.missing().spacingMs);
    }
  }
}

// Sub-streams are judged apart: the interleaved packets of a slower
// sub-stream do not count for or against a faster one's.
TEST(PacketTimeCheck, SubStreamsHaveTheirOwnNeighbours) {
  PacketTimeCheck check(2, 20000);
  EXPECT_TRUE(check.Judge(0, 0, 46, 92));
  EXPECT_TRUE(check.Judge(1, 10000, 10100, 10200));
  EXPECT_TRUE(check.Judge(0, 46, 92, 139));
  EXPECT_TRUE(check.Judge(1, 10100, 10200, std::nullopt));
  EXPECT_EQ(46, check.last(0));
  EXPECT_EQ(10100, check.last(1));
}

// After a seek the packets come from elsewhere: the last good time before
// it does not hold against them.
TEST(PacketTimeCheck, ForgetLetsASeekStartAnywhere) {
  PacketTimeCheck check(1, 20000);
  EXPECT_TRUE(check.Judge(0, 0, 46, 92));
  EXPECT_FALSE(check.Judge(0, 15000, std::nullopt, std::nullopt));
  check.Forget();
  EXPECT_FALSE(check.last(0).has_value());
  EXPECT_TRUE(check.Judge(0, 15000, std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace host
}  // namespace kvx
