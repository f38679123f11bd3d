// time_line_test.cc: the rules of the renderer's time line, case by case:
// the write kind, the pump's stopping rule, the device playing past the
// written audio, the catch-up window, when a rebuffer starts and ends, and
// all of them across the wrap of the 32-bit time.
#include "plugin/renderer/time_line.h"

#include <gtest/gtest.h>

#include "contract/interfaces.h"

namespace kvx {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// A time line whose written end is `writtenEnd` (none for kNone).
TimeLine WrittenTo(uint32_t writtenEnd, uint32_t preroll = 0, uint32_t delay = 0) {
  TimeLine line;
  line.SetPreroll(preroll);
  line.SetDelay(delay);
  if (writtenEnd != kNone) line.NoteWritten(writtenEnd, 0);
  return line;
}

TEST(TimeLine, WriteKindContinuesWithinTheRoundingTolerance) {
  struct Case {
    uint32_t writtenEnd;
    uint32_t start;
    uint32_t kind;
  };
  const Case cases[] = {
      {kNone, 0, kWriteTimed},               // nothing written yet: the first block is timed
      {1000, 1000, kWriteContinuous},
      {1000, 1005, kWriteContinuous},        // 5 ms later: rounding
      {1000, 1006, kWriteTimed},             // 6 ms later: a gap
      {1000, 900, kWriteContinuous},         // overlaps what was written
      {0xFFFFFFFEu, 3, kWriteContinuous},    // 5 ms later across the wrap
      {0xFFFFFFFEu, 4, kWriteTimed},         // 6 ms later across the wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "written to " << c.writtenEnd << ", block at " << c.start);
    EXPECT_EQ(c.kind, WrittenTo(c.writtenEnd).WriteKindFor(c.start));
  }
}

TEST(TimeLine, WrittenEndNeverMovesBackwardsAndSurvivesTheWrap) {
  TimeLine line;
  line.NoteWritten(0xFFFFFF00u, 0x200);
  EXPECT_EQ(0x100u, line.writtenEnd()) << "ends past the wrap";
  line.NoteWritten(0xFFFFFF80u, 0x10);
  EXPECT_EQ(0x100u, line.writtenEnd()) << "an earlier end (by the signed difference) is ignored";
  line.NoteWritten(0x100, 40);
  EXPECT_EQ(0x128u, line.writtenEnd());
  line.Restart();
  EXPECT_EQ(kNone, line.writtenEnd()) << "a seek forgets what was written";
}

TEST(TimeLine, PumpStopsAfterOneBlockOrTwoHundredMsOfNewAudio) {
  struct Case {
    PumpMode mode;
    uint32_t endAtStart;
    uint32_t writtenEnd;
    bool done;
  };
  const Case cases[] = {
      {PumpMode::kOneBlock, 1000, 1001, true},
      {PumpMode::kFillAhead, 1000, 1199, false},
      {PumpMode::kFillAhead, 1000, 1200, true},
      {PumpMode::kFillAhead, kNone, 198, false},  // from nothing the difference is end + 1
      {PumpMode::kFillAhead, kNone, 199, true},
      {PumpMode::kFillAhead, 0xFFFFFF9Cu, 99, false},  // 199 ms across the wrap
      {PumpMode::kFillAhead, 0xFFFFFF9Cu, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << static_cast<uint32_t>(c.mode) << ", from "
                                      << c.endAtStart << " to " << c.writtenEnd);
    EXPECT_EQ(c.done, WrittenTo(c.writtenEnd).PumpDone(c.mode, c.endAtStart));
  }
}

TEST(TimeLine, DevicePlayingPastTheWrittenAudioMovesTheWrittenEnd) {
  struct Case {
    uint32_t writtenEnd;
    uint32_t played;
    uint32_t after;
  };
  const Case cases[] = {
      {1000, 1006, 1006},  // played 6 ms past: the device is ahead
      {1000, 1005, 1000},  // 5 ms: rounding
      {1000, 500, 1000},   // behind: nothing changes
      {kNone, 5000, kNone},
      {0xFFFFFFFEu, 10, 10},  // across the wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "written to " << c.writtenEnd << ", played " << c.played);
    TimeLine line = WrittenTo(c.writtenEnd);
    line.NotePlayedTo(c.played);
    EXPECT_EQ(c.after, line.writtenEnd());
  }
}

TEST(TimeLine, CatchUpAndRebufferFollowTheWindowAndTheDelay) {
  struct Case {
    const char* what;
    uint32_t writtenEnd;
    uint32_t t;
    bool catchUp;
    // The notification starts a rebuffer after a starved catch-up towards
    // t + 100, with more packets expected.
    bool rebuffer;
  };
  // Preroll 2000, delay 3000 throughout.
  const Case cases[] = {
      {"before the preroll window", kNone, 500, false, false},
      {"inside the window, before the delay", kNone, 1500, true, false},
      {"at the delay", kNone, 3000, true, true},
      {"more than 5 ms written ahead", 4000, 3994, false, false},
      {"exactly 5 ms ahead", 4000, 3995, false, false},
      {"less than 5 ms ahead", 4000, 3996, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimeLine line = WrittenTo(c.writtenEnd, 2000, 3000);
    EXPECT_EQ(c.catchUp, line.NeedsCatchUp(c.t));
    EXPECT_EQ(c.rebuffer,
              line.NeedsCatchUp(c.t) && line.ShouldRebuffer(c.t, c.t + 100, true, false));
  }
}

TEST(TimeLine, NoRebufferWithoutStarvationOrAfterTheLastPacket) {
  TimeLine line = WrittenTo(3000, 2000, 0);
  EXPECT_TRUE(line.ShouldRebuffer(3000, 3100, true, false));
  EXPECT_FALSE(line.ShouldRebuffer(3000, 3100, false, false)) << "the catch-up found audio";
  EXPECT_FALSE(line.ShouldRebuffer(3000, 3100, true, true)) << "no more packets will come";
  EXPECT_FALSE(line.ShouldRebuffer(3000, 3000, true, false)) << "written up to the target";
}

TEST(TimeLine, RebufferEndsOnceTheWrittenAudioReachesTheTarget) {
  TimeLine line = WrittenTo(1000);
  EXPECT_FALSE(line.RebufferReached()) << "no rebuffer runs";
  line.StartRebuffer(1100);
  EXPECT_TRUE(line.Rebuffering());
  line.NoteWritten(1000, 99);
  EXPECT_FALSE(line.RebufferReached());
  line.NoteWritten(1099, 1);
  EXPECT_TRUE(line.RebufferReached()) << "reaching the target exactly is enough";
  line.EndRebuffer();
  EXPECT_FALSE(line.Rebuffering());
  EXPECT_EQ(kNone, line.rebufferTarget());
}

}  // namespace
}  // namespace kvx
