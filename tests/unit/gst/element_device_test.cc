// element_device_test.cc: the element's device under the host's audio
// stream: the tests every device passes (device_suite.h), and its own: what
// goes out for each write (silence first where the time line has a hole),
// after a seek, that the output waits in the host buffers written until it
// is taken, and that its play position never goes back.
#include "gst/element_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/device/audio_stream.h"
#include "host/objects/buffer.h"
#include "tests/support/host_census.h"
#include "tests/unit/host/device/device_suite.h"
#include "tests/unit/host/device/fake_underflow_sink.h"

namespace kvx::gst {
namespace {

ElementDevice& DeviceOf(host::AudioStream& stream) {
  return static_cast<ElementDevice&>(stream.device());
}

ComRef<host::AudioStream> StreamOnElementDevice(const host::AudioStreamFeatures& features) {
  return host::AudioStream::Create(features, std::make_unique<ElementDevice>());
}

const host::DeviceKind kElementKind = {
    "Element",
    StreamOnElementDevice,
    [](host::AudioStream& stream, uint32_t ms) {
      DeviceOf(stream).FollowTo(stream.PlayPositionMs() + ms);
    },
};

}  // namespace
}  // namespace kvx::gst

namespace kvx::host {
INSTANTIATE_TEST_SUITE_P(Element, DeviceSuite, ::testing::Values(gst::kElementKind),
                         DeviceKindName);
}  // namespace kvx::host

namespace kvx::gst {
namespace {

class ElementDeviceTest : public host::HostTest {
 protected:
  // A mono stream at 1000 Hz (a frame a ms), its clock starting at `startMs`.
  ComRef<host::AudioStream> MakeStream(uint64_t startMs = 0) {
    ComRef<host::AudioStream> stream = StreamOnElementDevice({});
    EXPECT_EQ(kOk, stream->StartClockAt(startMs));
    const PcmFormat format{1, 16, 1000, 0};
    EXPECT_EQ(kOk, stream->Init(&format, nullptr));
    return stream;
  }
  // A block of `frames` samples of `value` at `time` of `kind`.
  static Result Write(host::AudioStream& stream, uint32_t time, uint32_t kind, size_t frames,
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
  // What the device holds for output, taken.
  static std::vector<int16_t> Take(host::AudioStream& stream) {
    ElementDevice& device = DeviceOf(stream);
    std::vector<int16_t> samples(device.PendingBytes() / 2);
    device.TakePending(reinterpret_cast<uint8_t*>(samples.data()));
    EXPECT_EQ(0u, device.PendingBytes()) << "taken once";
    return samples;
  }
};

TEST_F(ElementDeviceTest, WritesGoOutPlacedWithSilenceBeforeTimedGaps) {
  struct Step {
    uint32_t time;
    uint32_t kind;
    size_t frames;
    Result result;
    size_t silenceFrames;  // zeros before the block in the output
    int64_t outputFrom;    // the time line's frame where the output begins
  };
  const Step steps[] = {
      {100, kWriteTimed, 50, kOk, 100, 0},       // from the clock's start: 100 ms of silence
      {150, kWriteContinuous, 50, kOk, 0, 150},  // right after
      {205, kWriteContinuous, 10, kOk, 0, 200},  // 5 ms late, within tolerance: frame-exact
      {250, kWriteTimed, 20, kOk, 40, 210},      // a timed gap: 40 ms of silence first
      {260, kWriteTimed, 10, kFail, 0, 0},       // before E (270): refused, nothing out
      {300, kWriteContinuous, 10, kFail, 0, 0},  // a gap for a continuation: refused
      {262, kWriteContinuous, 10, kOk, 0, 270},  // 8 ms early: still taken at E
  };
  ComRef<host::AudioStream> stream = MakeStream();
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "write at " << s.time << " kind " << s.kind);
    EXPECT_EQ(s.result, Write(*stream.Get(), s.time, s.kind, s.frames));
    const std::optional<int64_t> from = DeviceOf(*stream.Get()).PendingStartFrame();
    const std::vector<int16_t> out = Take(*stream.Get());
    EXPECT_FALSE(DeviceOf(*stream.Get()).PendingStartFrame().has_value()) << "all taken";
    if (Failed(s.result)) {
      EXPECT_TRUE(out.empty());
      EXPECT_FALSE(from.has_value());
      continue;
    }
    EXPECT_EQ(s.outputFrom, from);
    ASSERT_EQ(s.silenceFrames + s.frames, out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(i < s.silenceFrames ? 0 : 7, out[i]) << "sample " << i;
    }
  }
  EXPECT_EQ(280u, DeviceOf(*stream.Get()).WriteEndMs());
}

// Output waits, as the host buffers written, until the element takes it:
// several writes come out as one stretch, in order; a flush lets it go.
TEST_F(ElementDeviceTest, OutputWaitsInTheBuffersWrittenUntilTaken) {
  ComRef<host::AudioStream> stream = MakeStream();
  ComRef<host::Buffer> first = host::Buffer::CreateFrom(std::vector<uint8_t>(20, 1));
  AudioData data{first.Get(), 0, kWriteTimed};
  ASSERT_EQ(kOk, stream->Write(&data));
  ASSERT_EQ(kOk, Write(*stream.Get(), 20, kWriteTimed, 5, 2));  // 10 ms of silence first
  const std::vector<uint8_t> other(20, 9);
  EXPECT_EQ(kWrongState, first->Assign(other.data(), 20))
      << "the device holds the buffer written, not a copy of it";
  ElementDevice& device = DeviceOf(*stream.Get());
  EXPECT_EQ(size_t{(10 + 10 + 5) * 2}, device.PendingBytes());
  EXPECT_EQ(0, device.PendingStartFrame()) << "where the first of them begins";
  const std::vector<int16_t> out = Take(*stream.Get());
  ASSERT_EQ(25u, out.size());
  EXPECT_EQ(0x0101, out[0]);
  EXPECT_EQ(0, out[10]);
  EXPECT_EQ(2, out[24]);
  EXPECT_EQ(kOk, first->Assign(other.data(), 20)) << "let go once taken";

  ASSERT_EQ(kOk, Write(*stream.Get(), 25, kWriteContinuous, 5));
  device.DiscardPending();
  EXPECT_EQ(0u, device.PendingBytes());
  EXPECT_FALSE(device.PendingStartFrame().has_value());
  ASSERT_EQ(kOk, Write(*stream.Get(), 30, kWriteContinuous, 5));
  EXPECT_EQ(5u, Take(*stream.Get()).size()) << "what was let go does not come back";
}

// The element may take the output in parts (up to an input frame's time):
// each part is the next frames of the time line, silence and blocks alike,
// and what it lets go unwritten is gone just the same.
TEST_F(ElementDeviceTest, OutputCanBeTakenInPartsTheRestWaits) {
  ComRef<host::AudioStream> stream = MakeStream();
  ASSERT_EQ(kOk, Write(*stream.Get(), 0, kWriteTimed, 10, 3));
  ASSERT_EQ(kOk, Write(*stream.Get(), 20, kWriteTimed, 10, 4));  // 10 ms of silence first
  ElementDevice& device = DeviceOf(*stream.Get());
  struct Step {
    size_t frames;
    bool written;                   // into the output, or let go
    std::vector<int16_t> expected;  // what the part holds
    std::optional<int64_t> from;    // where the rest begins after it
  };
  const Step steps[] = {
      {4, true, {3, 3, 3, 3}, 4},
      {8, true, {3, 3, 3, 3, 3, 3, 0, 0}, 12},  // across the end of a block into silence
      {12, false, {}, 24},                      // let go: into the second block
      {10, true, {4, 4, 4, 4, 4, 4}, std::nullopt},  // more than is left: what is left
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "a part of " << s.frames << " frames");
    const size_t before = device.PendingBytes();
    std::vector<int16_t> part(std::min(s.frames, before / 2), -1);
    device.TakePending(s.written ? reinterpret_cast<uint8_t*>(part.data()) : nullptr,
                       s.frames * 2);
    if (s.written) {
      EXPECT_EQ(s.expected, part);
    }
    EXPECT_EQ(before - part.size() * 2, device.PendingBytes());
    EXPECT_EQ(s.from, device.PendingStartFrame());
  }
}

TEST_F(ElementDeviceTest, AfterASeekTheOutputStartsAtThePlayPosition) {
  ComRef<host::AudioStream> stream = MakeStream(1000);
  ASSERT_EQ(kOk, Write(*stream.Get(), 1000, kWriteTimed, 100));
  EXPECT_EQ(100u, Take(*stream.Get()).size());
  stream->DropUnplayed(5000);
  EXPECT_FALSE(DeviceOf(*stream.Get()).WriteEndMs().has_value());
  DeviceOf(*stream.Get()).FollowTo(5004);
  ASSERT_EQ(kOk, Write(*stream.Get(), 5010, kWriteTimed, 10));
  EXPECT_EQ(5004, DeviceOf(*stream.Get()).PendingStartFrame());
  EXPECT_EQ(16u, Take(*stream.Get()).size()) << "silence from where the play position stood";
  EXPECT_EQ(5020u, DeviceOf(*stream.Get()).WriteEndMs());
}

TEST_F(ElementDeviceTest, PlayPositionNeverGoesBackAndDryNotificationsFollowIt) {
  ComRef<host::AudioStream> stream = MakeStream();
  host::FakeSink sink;
  ASSERT_EQ(kOk, stream->AddUnderflowNotification(&sink));
  ASSERT_EQ(kOk, Write(*stream.Get(), 0, kWriteTimed, 500));
  ElementDevice& device = DeviceOf(*stream.Get());
  device.FollowTo(300);  // 200 ms ahead: not below the mark
  EXPECT_TRUE(sink.calls.empty());
  device.FollowTo(301);  // 199 ms ahead
  ASSERT_EQ(1u, sink.calls.size());
  EXPECT_EQ(std::make_pair(301u, host::kDefaultLowWaterMs), sink.calls[0]);
  device.FollowTo(250);  // the play position never goes back
  EXPECT_EQ(301u, stream->PlayPositionMs());
  ASSERT_EQ(2u, sink.calls.size());
  EXPECT_EQ(301u, sink.calls[1].first);
  EXPECT_EQ(0u, stream->Counts().underruns);
  ASSERT_EQ(kOk, stream->RemoveUnderflowNotification(&sink));
}

TEST_F(ElementDeviceTest, OpenTakesSixteenBitPcmOnly) {
  for (uint16_t bits : {8, 24, 32}) {
    SCOPED_TRACE(bits);
    ComRef<host::AudioStream> stream = StreamOnElementDevice({});
    const PcmFormat format{2, bits, 44100, 0};
    EXPECT_EQ(kInvalidArg, stream->Init(&format, nullptr));
    EXPECT_FALSE(DeviceOf(*stream.Get()).Format().has_value());
    DeviceOf(*stream.Get()).FollowTo(100);  // before Open: nothing
    EXPECT_EQ(0u, stream->Counts().framesPlayed);
  }
}

}  // namespace
}  // namespace kvx::gst
