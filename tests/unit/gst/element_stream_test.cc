// element_stream_test.cc: the element's audio stream on its own: what goes
// out for each write (silence first where the time line has a hole), which
// writes are refused, and when the dry notifications come.
#include "gst/element_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/com/interface_table.h"
#include "host/objects/buffer.h"
#include "tests/support/host_census.h"

namespace kvx::gst {
namespace {

// Counts the dry notifications it is given.
class CountingSink final : public host::HostObject<IUnderflowNotification> {
 public:
  static ComRef<CountingSink> Create() { return ComRef<CountingSink>::Retain(new CountingSink); }
  Result QueryInterface(const Iid& iid, void** out) override {
    const host::InterfaceRow rows[] = {
        {&kIidUnknown, host::Row<IUnderflowNotification>(this)},
        {&kIidUnderflowNotification, host::Row<IUnderflowNotification>(this)},
    };
    return host::AnswerQuery("CountingSink", rows, iid, out);
  }
  Result OnDryNotification(uint32_t streamTime, uint32_t needed) override {
    calls.push_back({streamTime, needed});
    return kOk;
  }
  std::vector<std::pair<uint32_t, uint32_t>> calls;

 private:
  CountingSink() : HostObject("CountingSink") {}
  ~CountingSink() override = default;
};

// One stretch handed to the output sink.
struct Out {
  int64_t startFrame;
  std::vector<int16_t> samples;
};

class ElementStreamTest : public host::HostTest {
 protected:
  // A mono stream at 1000 Hz (a frame a ms), its clock starting at `startMs`.
  ComRef<ElementStream> MakeStream(uint64_t startMs = 0) {
    ComRef<ElementStream> stream = ElementStream::Create(
        0, startMs, [this](ElementStream&, int64_t start, const int16_t* s, size_t n) {
          outs_.push_back({start, std::vector<int16_t>(s, s + n)});
        });
    const PcmFormat format{1, 16, 1000, 0};
    EXPECT_EQ(kOk, stream->Init(&format, nullptr));
    return stream;
  }
  // A block of `frames` samples of `value` at `time` of `kind`.
  static Result Write(ElementStream& stream, uint32_t time, uint32_t kind, size_t frames,
                      int16_t value = 7) {
    std::vector<uint8_t> bytes(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
      bytes[2 * i] = static_cast<uint8_t>(value);
      bytes[2 * i + 1] = static_cast<uint8_t>(value >> 8);
    }
    ComRef<host::Buffer> buffer = host::Buffer::CreateFrom(bytes);
    AudioData data{buffer.Get(), time, kind};
    return stream.Write(&data);
  }
  void TearDown() override {
    outs_.clear();
    HostTest::TearDown();
  }

  std::vector<Out> outs_;
};

TEST_F(ElementStreamTest, WritesGoOutPlacedWithSilenceBeforeTimedGaps) {
  struct Step {
    uint32_t time;
    uint32_t kind;
    size_t frames;
    Result result;
    int64_t outStart;      // where the output stretch starts; -1 for none
    size_t silenceFrames;  // zeros at its front
  };
  const Step steps[] = {
      {100, kWriteTimed, 50, kOk, 0, 100},          // from the clock's start: 100 ms of silence
      {150, kWriteContinuous, 50, kOk, 150, 0},     // right after
      {205, kWriteContinuous, 10, kOk, 200, 0},     // 5 ms late, within tolerance: frame-exact
      {250, kWriteTimed, 20, kOk, 210, 40},         // a timed gap: 40 ms of silence first
      {260, kWriteTimed, 10, kFail, -1, 0},         // before E (270): refused, nothing out
      {300, kWriteContinuous, 10, kFail, -1, 0},    // a gap for a continuation: refused
      {262, kWriteContinuous, 10, kOk, 270, 0},     // 8 ms early: still taken at E
  };
  ComRef<ElementStream> stream = MakeStream();
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "write at " << s.time << " kind " << s.kind);
    const size_t before = outs_.size();
    EXPECT_EQ(s.result, Write(*stream.Get(), s.time, s.kind, s.frames));
    if (s.outStart < 0) {
      EXPECT_EQ(before, outs_.size());
      continue;
    }
    ASSERT_EQ(before + 1, outs_.size());
    const Out& out = outs_.back();
    EXPECT_EQ(s.outStart, out.startFrame);
    ASSERT_EQ(s.silenceFrames + s.frames, out.samples.size());
    for (size_t i = 0; i < out.samples.size(); ++i) {
      ASSERT_EQ(i < s.silenceFrames ? 0 : 7, out.samples[i]) << "sample " << i;
    }
  }
  EXPECT_EQ(2u, stream->refusals());
  // A write without buffer is told E.
  AudioData probe{nullptr, 0, 0};
  EXPECT_EQ(kOk, stream->Write(&probe));
  EXPECT_EQ(280u, probe.time);
}

TEST_F(ElementStreamTest, AfterASeekTheOutputStartsAtTheNewPositionAndPartialFramesAreRefused) {
  ComRef<ElementStream> stream = MakeStream(1000);
  ASSERT_EQ(kOk, Write(*stream.Get(), 1000, kWriteTimed, 100));
  EXPECT_EQ(1000, outs_.back().startFrame);
  stream->SeekTo(5000);
  EXPECT_FALSE(stream->WriteEndMs().has_value());
  ASSERT_EQ(kOk, Write(*stream.Get(), 5010, kWriteTimed, 10));
  EXPECT_EQ(5000, outs_.back().startFrame) << "silence from the seek's position";
  EXPECT_EQ(20u, outs_.back().samples.size());
  // Three bytes are no whole frame of 16-bit mono.
  ComRef<host::Buffer> odd = host::Buffer::CreateFrom(std::vector<uint8_t>{1, 2, 3});
  AudioData data{odd.Get(), 5020, kWriteContinuous};
  EXPECT_EQ(kInvalidArg, stream->Write(&data));
}

TEST_F(ElementStreamTest, DryNotificationsComeWhenLessThanTheLowWaterMarkLiesAhead) {
  ComRef<ElementStream> stream = MakeStream();
  ComRef<CountingSink> sink = CountingSink::Create();
  ASSERT_EQ(kOk, stream->AddUnderflowNotification(sink.Get()));
  ASSERT_EQ(kOk, Write(*stream.Get(), 0, kWriteTimed, 500));
  stream->FollowTo(300);  // 200 ms ahead: not below the mark
  EXPECT_TRUE(sink->calls.empty());
  stream->FollowTo(301);  // 199 ms ahead
  ASSERT_EQ(1u, sink->calls.size());
  EXPECT_EQ(301u, sink->calls[0].first);
  EXPECT_EQ(kLowWaterMs, sink->calls[0].second);
  stream->FollowTo(250);  // the play position never goes back
  ASSERT_EQ(2u, sink->calls.size());
  EXPECT_EQ(301u, sink->calls[1].first);
  ASSERT_EQ(kOk, stream->RemoveUnderflowNotification(sink.Get()));
  stream->FollowTo(400);
  EXPECT_EQ(2u, sink->calls.size()) << "a removed sink is not called";
  EXPECT_EQ(kFail, stream->RemoveUnderflowNotification(sink.Get()));
}

}  // namespace
}  // namespace kvx::gst
