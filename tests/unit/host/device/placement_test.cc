// placement_test.cc: the device's write rules as a table: continuations
// just inside and just outside the tolerance, timed blocks and their gaps,
// a device that played past what was written, partial frames, rates whose
// ms are fractional frames, and times that wrap past 0xFFFFFFFF; then what
// Place, PlayTo and Drop do to the time line.
#include "host/device/placement.h"

#include <gtest/gtest.h>

#include <optional>

#include "contract/interfaces.h"

namespace kvx {
namespace host {
namespace {

constexpr uint32_t kTimed = 2;
// 2^32 ms, in frames at 8000 Hz (8 frames per ms).
constexpr int64_t kWrapFrame = (int64_t{1} << 32) * 8;

struct PlacementCase {
  const char* what;
  uint32_t rate;
  std::optional<int64_t> writeEnd;  // frames; none: nothing written
  int64_t playPosition;             // frames
  uint32_t time;
  uint32_t kind;
  uint64_t bytes;  // 16-bit mono: 2 bytes a frame
  WriteOutcome outcome;
  int64_t startFrame;  // -1 when refused
  int64_t gapFrames;
};

const PlacementCase kCases[] = {
    // Continuations around E = 100 ms (frame 800), nothing played.
    {"continuation at E", 8000, 800, 0, 100, kWriteContinuous, 160, WriteOutcome::kAccepted, 800, 0},
    {"continuation 8 ms early", 8000, 800, 0, 92, kWriteContinuous, 160, WriteOutcome::kAccepted, 800, 0},
    {"continuation 9 ms early", 8000, 800, 0, 91, kWriteContinuous, 160, WriteOutcome::kOverlap, -1, 0},
    {"continuation 8 ms late", 8000, 800, 0, 108, kWriteContinuous, 160, WriteOutcome::kAccepted, 800, 0},
    {"continuation 9 ms late", 8000, 800, 0, 109, kWriteContinuous, 160, WriteOutcome::kGap, -1, 0},
    {"first continuation, at the clock's start", 8000, std::nullopt, 400, 50, kWriteContinuous, 160,
     WriteOutcome::kAccepted, 400, 0},
    // The device played past the write end (an underrun): E is the play
    // position, 200 ms, and what was written before it is gone.
    {"continuation of audio already played", 8000, 800, 1600, 100, kWriteContinuous, 160,
     WriteOutcome::kOverlap, -1, 0},
    {"continuation after an underrun", 8000, 800, 1600, 195, kWriteContinuous, 160,
     WriteOutcome::kAccepted, 1600, 0},
    {"timed before the play position", 8000, 800, 1600, 199, kTimed, 160, WriteOutcome::kOverlap, -1, 0},
    // Timed blocks after E = 100 ms.
    {"timed at E", 8000, 800, 0, 100, kTimed, 160, WriteOutcome::kAccepted, 800, 0},
    {"timed 50 ms after E", 8000, 800, 0, 150, kTimed, 160, WriteOutcome::kAccepted, 1200, 400},
    {"timed 1 ms before E", 8000, 800, 0, 99, kTimed, 160, WriteOutcome::kOverlap, -1, 0},
    // E = 100.625 ms: a timed block in the same ms starts at E, not on the
    // five frames before it.
    {"timed in E's ms", 8000, 805, 0, 100, kTimed, 160, WriteOutcome::kAccepted, 805, 0},
    // At 22050 Hz 1 ms is 22.05 frames: 3 ms after 0 is frame 66.
    {"timed at a fractional rate", 22050, 0, 0, 3, kTimed, 160, WriteOutcome::kAccepted, 66, 66},
    {"partial frame", 8000, 800, 0, 100, kWriteContinuous, 161, WriteOutcome::kPartialFrame, -1, 0},
    {"empty block", 8000, 800, 0, 100, kWriteContinuous, 0, WriteOutcome::kAccepted, 800, 0},
    // Across the wrap: E = 0xFFFFFFF0 ms; T = 5 is 21 ms later.
    {"timed just after the wrap", 8000, std::nullopt, kWrapFrame - 16 * 8, 5, kTimed, 160,
     WriteOutcome::kAccepted, kWrapFrame + 5 * 8, 21 * 8},
    {"continuation across the wrap", 8000, kWrapFrame - 2 * 8, 0, 3, kWriteContinuous, 160,
     WriteOutcome::kAccepted, kWrapFrame - 2 * 8, 0},
    {"timed before E, after the wrap", 8000, kWrapFrame + 16 * 8, 0, 0xFFFFFF00u, kTimed, 160,
     WriteOutcome::kOverlap, -1, 0},
};

TEST(Placement, Rules) {
  for (const PlacementCase& c : kCases) {
    SCOPED_TRACE(c.what);
    Placement line(c.rate, 2, c.playPosition);
    if (c.writeEnd) {
      // Write a block ending at *writeEnd, timed to start exactly there.
      PlacementDecision before;
      before.startFrame = *c.writeEnd;
      line.Place(before);
      ASSERT_EQ(*c.writeEnd, line.WriteEnd());
    }
    const int64_t expected = line.ExpectedFrame();
    const PlacementDecision d = line.Decide(c.time, c.kind, c.bytes);
    EXPECT_EQ(c.outcome, d.outcome);
    EXPECT_EQ(c.startFrame, d.startFrame);
    EXPECT_EQ(c.gapFrames, d.gapFrames);
    EXPECT_EQ(expected, d.expectedFrame);
    // Deciding changes nothing; placing moves the write end to the block's
    // end, or nowhere for a refusal.
    EXPECT_EQ(expected, line.ExpectedFrame());
    line.Place(d);
    const int64_t end = c.outcome == WriteOutcome::kAccepted
                            ? c.startFrame + static_cast<int64_t>(c.bytes / 2)
                            : expected;
    EXPECT_EQ(end, line.ExpectedFrame());
  }
}

TEST(Placement, ExpectedTimeWrapsAtTheInterface) {
  Placement line(8000, 2, kWrapFrame + 5 * 8 + 7);  // 2^32 ms + 5.875 ms
  EXPECT_EQ((int64_t{1} << 32) + 5, line.ExpectedMs());
  EXPECT_EQ(5u, line.ExpectedTime());
}

TEST(Placement, TimeLine_PlayBufferedAndSeek) {
  Placement line(8000, 4);  // 16-bit stereo: 4 bytes a frame
  EXPECT_EQ(std::nullopt, line.WriteEnd());
  line.Place(line.Decide(0, kWriteContinuous, 800 * 4));  // 100 ms
  EXPECT_EQ(800, line.Buffered());
  line.PlayTo(300);
  EXPECT_EQ(500, line.Buffered());
  EXPECT_EQ(800, line.ExpectedFrame());
  line.PlayTo(200);  // the play position never goes back but for a seek
  EXPECT_EQ(300, line.PlayPosition());
  line.PlayTo(1000);  // played past the write end: an underrun
  EXPECT_EQ(0, line.Buffered());
  EXPECT_EQ(1000, line.ExpectedFrame());
  line.Drop(80);  // a seek back to 10 ms forgets the write end
  EXPECT_EQ(std::nullopt, line.WriteEnd());
  EXPECT_EQ(80, line.ExpectedFrame());
  EXPECT_EQ(WriteOutcome::kAccepted, line.Decide(10, kWriteContinuous, 4).outcome);
}

}  // namespace
}  // namespace host
}  // namespace kvx
