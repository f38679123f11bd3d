// device_suite_test.cc: the tests every device under the host's audio
// stream passes (device_suite.h says how a binary runs them for its own).
#include "tests/unit/host/device/device_suite.h"

#include "host/objects/buffer.h"
#include "tests/unit/host/device/fake_underflow_sink.h"

namespace kvx {
namespace host {
namespace {

// 16-bit mono at 8000 Hz: 8 frames and 16 bytes per ms.
constexpr PcmFormat kMono8k = {1, 16, 8000, 4096};
// Being 64-bit, it widens the products it takes part in: 2^32 ms is already about 34 billion
// frames, far beyond 32 bits.
constexpr int64_t kFramesPerMs = 8;

}  // namespace

// The clock start is given before Init, so the stream has to hold it in milliseconds until the
// format supplies the rate. Failures here are only EXPECTs: the test goes on with whatever stream
// was made.
ComRef<AudioStream> DeviceSuite::NewStream(uint64_t startMs,
                                           const AudioStreamFeatures& features) {
  ComRef<AudioStream> stream = GetParam().makeStream(features);
  EXPECT_EQ(kOk, stream->StartClockAt(startMs));
  EXPECT_EQ(kOk, stream->Init(&kMono8k, nullptr));
  return stream;
}

// Taking bytes and not milliseconds lets a case send part of a frame, such as 3 bytes against
// frames of 2.
Result DeviceSuite::WriteBytes(AudioStream& stream, const std::vector<uint8_t>& bytes,
                               uint32_t time, uint32_t kind) {
  ComRef<Buffer> pcm = Buffer::CreateFrom(bytes);
  AudioData data{pcm.Get(), time, kind};
  return stream.Write(&data);
}

Result DeviceSuite::WriteMs(AudioStream& stream, uint32_t ms, uint32_t time, uint32_t kind) {
  return WriteBytes(stream, std::vector<uint8_t>(static_cast<size_t>(ms * kFramesPerMs * 2), 1),
                    time, kind);
}

// Write replaces the time in the probe with E, in wrapping 32-bit milliseconds. Each ask also
// appends a record with placedAtFrame -1, so a test that wants the record of a real write must
// read Writes().back() before asking.
uint32_t DeviceSuite::AskExpected(AudioStream& stream) {
  AudioData probe{nullptr, 0xFFFFFFFF, kWriteContinuous};
  EXPECT_EQ(kOk, stream.Write(&probe));
  return probe.time;
}

namespace {

// Every case starts from the same stream: clock at 1000 ms, 100 ms written
// there (write end 1100), then `advanceMs` played. Then one 10 ms block.
struct WriteRuleCase {
  const char* name;
  uint32_t advanceMs;
  uint32_t kind;
  // The time as the caller passes it, which for a continuation may differ from where the block is
  // placed.
  uint32_t time;
  uint32_t sizeBytes;  // 0: 10 ms of whole frames
  Result result;
  WriteOutcome outcome;
  int64_t placedAtMs;  // -1: not placed
  // Silence between E and the placed block; 0 for refused blocks as well.
  int64_t gapMs;
};

// With E at 1100, a continuation is accepted from 1092 to 1108 and is always placed at 1100, not
// at the time it gave. A timed block goes exactly where it says and gets no tolerance: 1099
// already overlaps, while 1150 leaves a gap of 50 ms.
constexpr WriteRuleCase kWriteRules[] = {
    {"continuation at E", 50, kWriteContinuous, 1100, 0, kOk, WriteOutcome::kAccepted, 1100, 0},
    {"continuation 8 ms late", 50, kWriteContinuous, 1108, 0, kOk, WriteOutcome::kAccepted, 1100, 0},
    {"continuation 8 ms early", 50, kWriteContinuous, 1092, 0, kOk, WriteOutcome::kAccepted, 1100,
     0},
    {"continuation 9 ms late: a gap", 50, kWriteContinuous, 1109, 0, kFail, WriteOutcome::kGap, -1,
     0},
    {"continuation 9 ms early: overlaps what was written", 50, kWriteContinuous, 1091, 0, kFail,
     WriteOutcome::kOverlap, -1, 0},
    {"timed at E", 50, kWriteTimed, 1100, 0, kOk, WriteOutcome::kAccepted, 1100, 0},
    {"timed after a gap", 50, kWriteTimed, 1150, 0, kOk, WriteOutcome::kAccepted, 1150, 50},
    {"timed 1 ms before E", 50, kWriteTimed, 1099, 0, kFail, WriteOutcome::kOverlap, -1, 0},
    {"timed in what was played", 50, kWriteTimed, 1040, 0, kFail, WriteOutcome::kOverlap, -1, 0},
    {"half a frame", 50, kWriteTimed, 1100, 3, kInvalidArg, WriteOutcome::kPartialFrame, -1, 0},
    // Played 50 ms past the write end: E is the play position, 1150.
    {"continuation at the play position after an underrun", 150, kWriteContinuous, 1150, 0, kOk,
     WriteOutcome::kAccepted, 1150, 0},
    {"continuation at the old write end after an underrun", 150, kWriteContinuous, 1100, 0, kFail,
     WriteOutcome::kOverlap, -1, 0},
    {"timed at the play position after an underrun", 150, kWriteTimed, 1150, 0, kOk,
     WriteOutcome::kAccepted, 1150, 0},
    {"timed in the underrun's silence", 150, kWriteTimed, 1120, 0, kFail, WriteOutcome::kOverlap,
     -1, 0},
};

TEST_P(DeviceSuite, WriteRules) {
  for (const WriteRuleCase& c : kWriteRules) {
    SCOPED_TRACE(c.name);
    // Every row gets its own stream, since an accepted block would move E for the rows after it.
    ComRef<AudioStream> stream = NewStream(1000);
    ASSERT_EQ(kOk, WriteMs(*stream.Get(), 100, 1000, kWriteTimed));
    Advance(*stream.Get(), c.advanceMs);
    const uint32_t before = AskExpected(*stream.Get());

    // 160 bytes are 10 ms at 16 bytes per ms, the length that the expected end below relies on.
    std::vector<uint8_t> bytes =
        c.sizeBytes != 0 ? std::vector<uint8_t>(c.sizeBytes) : std::vector<uint8_t>(160, 1);
    EXPECT_EQ(c.result, WriteBytes(*stream.Get(), bytes, c.time, c.kind));
    // Taken as a copy before the next ask adds its record.
    const WriteRecord w = stream->Writes().back();
    EXPECT_EQ(c.outcome, w.outcome);
    EXPECT_EQ(c.placedAtMs < 0 ? -1 : c.placedAtMs * kFramesPerMs, w.placedAtFrame);
    EXPECT_EQ(c.gapMs * kFramesPerMs, w.gapFrames);
    // A refused block leaves the time line alone; a placed one ends it.
    const uint32_t after = AskExpected(*stream.Get());
    // A block placed at 1150 gives 1160; after a refusal the answer must equal the one from before
    // the write.
    EXPECT_EQ(c.placedAtMs < 0 ? before : static_cast<uint32_t>(c.placedAtMs + 10), after);
    // The opening 100 ms block accounts for 1, and the two asks are not counted.
    EXPECT_EQ(Succeeded(c.result) ? 2u : 1u, stream->Counts().accepted);
  }
}

TEST_P(DeviceSuite, WriteWithoutBufferIsToldTheExpectedTime) {
  ComRef<AudioStream> stream = NewStream(500);
  EXPECT_EQ(500u, AskExpected(*stream.Get())) << "before any write: where the clock starts";
  // The block starts 100 ms after the clock, so the write end is 700 and not 600.
  ASSERT_EQ(kOk, WriteMs(*stream.Get(), 100, 600, kWriteTimed));
  EXPECT_EQ(700u, AskExpected(*stream.Get())) << "the write end";
  // The clock reaches 800, 100 ms past the write end, and from there E follows the play position.
  Advance(*stream.Get(), 300);
  EXPECT_EQ(800u, AskExpected(*stream.Get())) << "played past the write end: the play position";
  EXPECT_EQ(1u, stream->Counts().accepted) << "asking writes nothing";
  EXPECT_EQ(-1, stream->Writes().back().placedAtFrame);
}

// Interface times wrap at 2^32 ms; the time line does not.
TEST_P(DeviceSuite, TimesAreReadAcrossTheWrap) {
  const uint64_t start = (uint64_t{1} << 32) - 50;  // 50 ms before the wrap
  ComRef<AudioStream> stream = NewStream(start);
  EXPECT_EQ(static_cast<uint32_t>(start), AskExpected(*stream.Get()));
  // The block runs from 50 ms before the wrap to 50 ms after it, so its end reads as 50.
  ASSERT_EQ(kOk, WriteMs(*stream.Get(), 100, static_cast<uint32_t>(start), kWriteTimed));
  EXPECT_EQ(50u, AskExpected(*stream.Get())) << "the write end, past the wrap";
  EXPECT_EQ(kOk, WriteMs(*stream.Get(), 10, 50, kWriteContinuous));
  EXPECT_EQ(kOk, WriteMs(*stream.Get(), 10, 70, kWriteTimed)) << "after a 10 ms gap";
  // E is 80 by now, so this time lies 96 ms in the past. Compared as a plain unsigned number it
  // would look like a far future time, and a timed write would be accepted there.
  EXPECT_EQ(kFail, WriteMs(*stream.Get(), 10, 0xFFFFFFF0u, kWriteTimed))
      << "16 ms before the wrap is long before E";
  // The last record is the refused block, so the one before it is the block at 70. Time 70 after
  // the wrap is start + 120 on the unwrapped time line.
  EXPECT_EQ(static_cast<int64_t>(start + 120) * kFramesPerMs,
            stream->Writes()[stream->Writes().size() - 2].placedAtFrame);
}

// A timed write's gap is no underrun; playing past the written audio is,
// counted once however many advances it spans.
TEST_P(DeviceSuite, UnderrunIsCountedOncePerStretch) {
  ComRef<AudioStream> stream = NewStream();
  ASSERT_EQ(kOk, WriteMs(*stream.Get(), 20, 0, kWriteTimed));
  ASSERT_EQ(kOk, WriteMs(*stream.Get(), 10, 30, kWriteTimed));  // a 10 ms gap
  // Plays exactly to the write end at 40, through the silence from 20 to 30.
  Advance(*stream.Get(), 40);
  EXPECT_EQ(0u, stream->Counts().underruns) << "the gap a timed write left is no underrun";

  // These two advances run dry from 40 to 70 and on to 90: one underrun of 50 ms that starts at
  // 40.
  Advance(*stream.Get(), 30);
  Advance(*stream.Get(), 20);  // the same stretch goes on
  DeviceCounts counts = stream->Counts();
  EXPECT_EQ(1u, counts.underruns);
  EXPECT_EQ(50 * kFramesPerMs, counts.underrunFrames);
  ASSERT_EQ(1u, stream->Underruns().size());
  EXPECT_EQ(40 * kFramesPerMs, stream->Underruns()[0].startFrame);

  // New audio at 90 ends the stretch. It lasts until 100 and the clock runs to 110, so a second
  // underrun adds 10 ms to the 50.
  ASSERT_EQ(kOk, WriteMs(*stream.Get(), 10, 90, kWriteContinuous));
  Advance(*stream.Get(), 20);  // 10 ms of audio, then dry again
  counts = stream->Counts();
  EXPECT_EQ(2u, counts.underruns);
  EXPECT_EQ(60 * kFramesPerMs, counts.underrunFrames);
  EXPECT_EQ(110 * kFramesPerMs, counts.framesPlayed) << "silence is played too";
}

TEST_P(DeviceSuite, DryNotificationBelowTheLowWaterMark) {
  ComRef<AudioStream> stream = NewStream(1000);
  FakeSink sink;
  ASSERT_EQ(kOk, stream->AddUnderflowNotification(&sink));
  ASSERT_EQ(kOk, WriteMs(*stream.Get(), 300, 1000, kWriteTimed));

  Advance(*stream.Get(), 100);  // 200 ms ahead: not below the mark
  EXPECT_TRUE(sink.calls.empty());
  // The mark is compared strictly: 200 ms ahead was silent, 190 notifies. The sink is given the
  // play position, 1110, and the mark, not the amount left.
  Advance(*stream.Get(), 10);  // 190 ms ahead
  ASSERT_EQ(1u, sink.calls.size());
  EXPECT_EQ(std::make_pair(1110u, kDefaultLowWaterMs), sink.calls[0]);

  // The sink writes from inside its notification, as the renderer does: no
  // lock of the stream or the device may be held while it is called.
  sink.onDry = [&] {
    // The ask is evaluated before the outer write, so the block continues exactly at E.
    EXPECT_EQ(kOk, WriteMs(*stream.Get(), 100, AskExpected(*stream.Get()), kWriteContinuous));
    return kRebufferStarted;
  };
  Advance(*stream.Get(), 10);
  ASSERT_EQ(2u, sink.calls.size());
  // At 1120 there were 180 ms left, and the sink's 100 ms make 280. The record checked below keeps
  // the 180 from before the sink wrote.
  EXPECT_EQ(280u, stream->BufferedMs());
  std::vector<DryRecord> records = stream->DryNotifications();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(180 * kFramesPerMs, records[1].bufferedFrames);
  EXPECT_EQ(std::vector<Result>{kRebufferStarted}, records[1].results);
  EXPECT_EQ(2u, stream->Counts().dryNotifications);
  EXPECT_EQ(kOk, stream->RemoveUnderflowNotification(&sink));
  // This leaves 80 ms, well below the mark, so a sink still registered would be called.
  Advance(*stream.Get(), 200);
  EXPECT_EQ(2u, sink.calls.size()) << "a removed sink hears nothing";
}

TEST_P(DeviceSuite, LowWaterMarkIsConfigurable) {
  struct Case { uint32_t lowWaterMs; size_t calls; };
  // A mark of 0 can never be undercut, because the buffered time does not go below zero.
  const Case kCases[] = {{50, 1}, {0, 0}};  // 0: the stream never notifies
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lowWaterMs);
    AudioStreamFeatures features;
    features.lowWaterMs = c.lowWaterMs;
    ComRef<AudioStream> stream = NewStream(0, features);
    FakeSink sink;
    ASSERT_EQ(kOk, stream->AddUnderflowNotification(&sink));
    ASSERT_EQ(kOk, WriteMs(*stream.Get(), 100, 0, kWriteTimed));
    Advance(*stream.Get(), 50);  // 50 ms ahead: not below 50
    // Now 40 ms are ahead, which brings the one call, at position 60.
    Advance(*stream.Get(), 10);
    EXPECT_EQ(c.calls, sink.calls.size());
    if (c.calls != 0) {
      EXPECT_EQ(std::make_pair(60u, 50u), sink.calls[0]);
    }
    // The sink is destroyed before the stream at the end of each round, so it must not stay
    // registered.
    EXPECT_EQ(kOk, stream->RemoveUnderflowNotification(&sink));
  }
}

TEST_P(DeviceSuite, DropUnplayedMovesToTheSeekTarget) {
  ComRef<AudioStream> stream = NewStream();
  ASSERT_EQ(kOk, WriteMs(*stream.Get(), 500, 0, kWriteTimed));
  Advance(*stream.Get(), 100);
  // Discards the 400 ms not yet played and moves the clock from 100 to 5000.
  stream->DropUnplayed(5000);
  EXPECT_EQ(0, stream->BufferedFrames());
  EXPECT_EQ(5000u, AskExpected(*stream.Get())) << "no write end: the play position";
  // 4990 is before the new play position, so the block is refused although nothing has been
  // written near it.
  EXPECT_EQ(kFail, WriteMs(*stream.Get(), 10, 4990, kWriteTimed));
  ASSERT_EQ(kOk, WriteMs(*stream.Get(), 10, 5000, kWriteTimed));
  // The gap is counted from the seek target; measured from the old write end at 500 it would be
  // 4500 ms.
  EXPECT_EQ(0, stream->Writes().back().gapFrames);
  Advance(*stream.Get(), 10);
  EXPECT_EQ(5010 * kFramesPerMs, stream->PlayPositionFrames());
  EXPECT_EQ(0u, stream->Counts().underruns) << "the block after the seek played to its end";
}

TEST_P(DeviceSuite, ClockStartsOnlyBeforeAnythingHappened) {
  // NewStream is not used here because it calls Init itself, and this test needs to act between
  // the steps.
  ComRef<AudioStream> stream = GetParam().makeStream({});
  EXPECT_EQ(kOk, stream->StartClockAt(2000)) << "before Init it waits for the rate";
  ASSERT_EQ(kOk, stream->Init(&kMono8k, nullptr));
  EXPECT_EQ(2000 * kFramesPerMs, stream->PlayPositionFrames());
  EXPECT_EQ(kOk, stream->StartClockAt(3000)) << "nothing written or played yet";
  EXPECT_EQ(3000u, AskExpected(*stream.Get()));
  // One written block is enough to fix the clock: the refused start below must leave the position
  // at 3000.
  ASSERT_EQ(kOk, WriteMs(*stream.Get(), 10, 3000, kWriteTimed));
  EXPECT_EQ(kWrongState, stream->StartClockAt(0));
  EXPECT_EQ(3000 * kFramesPerMs, stream->PlayPositionFrames());
  // Plays just the 10 ms that were written, so reaching the write end without passing it counts no
  // underrun.
  Advance(*stream.Get(), 10);
  EXPECT_EQ(3010 * kFramesPerMs, stream->PlayPositionFrames()) << "played from the new start";
  EXPECT_EQ(0u, stream->Counts().underruns);
}

}  // namespace
}  // namespace host
}  // namespace kvx
