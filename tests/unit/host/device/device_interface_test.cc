// device_interface_test.cc: the audio stream in front of a device other
// than the simulated one, as the sound server's will be: what the device is
// told (the format and the clock's start, each accepted block at the frame
// the rules chose, a seek), what its failures do to the stream, and how its
// reports of what it played move the time line, count underruns and bring
// the dry notifications.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/device/audio_device.h"
#include "host/device/audio_stream.h"
#include "host/device/simulated_device.h"
#include "host/objects/buffer.h"
#include "tests/support/host_census.h"
#include "tests/unit/host/device/fake_device.h"
#include "tests/unit/host/device/fake_underflow_sink.h"

namespace kvx {
namespace host {
namespace {

// 16-bit mono at 8000 Hz: 8 frames and 16 bytes per ms.
constexpr PcmFormat kMono8k = {1, 16, 8000, 4096};
constexpr int64_t kFramesPerMs = 8;

class StreamOnDeviceTest : public HostTest {
 protected:
  ComRef<AudioStream> NewStream(uint64_t startMs = 0) {
    ComRef<AudioStream> stream =
        AudioStream::Create(AudioStreamFeatures{}, std::make_unique<FakeDevice>(log_));
    EXPECT_EQ(kOk, stream->StartClockAt(startMs));
    return stream;
  }
  Result WriteMs(AudioStream& stream, uint32_t ms, uint32_t time, uint32_t kind) {
    ComRef<Buffer> pcm =
        Buffer::CreateFrom(std::vector<uint8_t>(static_cast<size_t>(ms * kFramesPerMs * 2), 1));
    AudioData data{pcm.Get(), time, kind};
    return stream.Write(&data);
  }
  // The device's report: played up to `ms`, `frames` of it this time, the
  // last `underrunMs` for want of audio.
  void Report(int64_t ms, int64_t frames, int64_t underrunMs = 0) {
    ASSERT_NE(nullptr, log_.client);
    log_.client->Played(DeviceProgress{ms * kFramesPerMs, frames, underrunMs * kFramesPerMs});
  }

  DeviceLog log_;
};

TEST_F(StreamOnDeviceTest, OpenIsToldTheFormatAndTheClocksStart) {
  ComRef<AudioStream> stream = NewStream(1500);
  ASSERT_EQ(kOk, stream->Init(&kMono8k, nullptr));
  ASSERT_EQ(1u, log_.opened.size());
  EXPECT_EQ(kMono8k.samplesPerSecond, log_.opened[0].samplesPerSecond);
  EXPECT_EQ(kMono8k.channels, log_.opened[0].channels);
  EXPECT_EQ(1500 * kFramesPerMs, log_.openedAt);
  EXPECT_EQ(stream.Get(), log_.client) << "the stream is the device's client";
  EXPECT_EQ(kWrongState, stream->Init(&kMono8k, nullptr));
  EXPECT_EQ(1u, log_.opened.size()) << "a second Init never reaches the device";
}

TEST_F(StreamOnDeviceTest, OpenFailureIsInitsAnswerAndLeavesTheStreamUnset) {
  log_.openResult = kOutOfMemory;
  ComRef<AudioStream> stream = NewStream();
  EXPECT_EQ(kOutOfMemory, stream->Init(&kMono8k, nullptr));
  PcmFormat format{};
  EXPECT_EQ(kWrongState, stream->GetFormat(&format));
  EXPECT_EQ(kWrongState, WriteMs(*stream.Get(), 10, 0, kWriteTimed));
  EXPECT_TRUE(log_.queued.empty());
}

TEST_F(StreamOnDeviceTest, AcceptedBlocksReachTheDeviceWhereTheRulesPlacedThem) {
  ComRef<AudioStream> stream = NewStream(1000);
  ASSERT_EQ(kOk, stream->Init(&kMono8k, nullptr));
  EXPECT_EQ(kOk, WriteMs(*stream.Get(), 20, 1003, kWriteContinuous));  // at E: 1000
  EXPECT_EQ(kOk, WriteMs(*stream.Get(), 10, 1050, 2));                  // a 30 ms gap
  EXPECT_EQ(kFail, WriteMs(*stream.Get(), 10, 1040, 2));                // overlaps
  EXPECT_EQ(kFail, WriteMs(*stream.Get(), 10, 1100, kWriteContinuous));  // a gap
  ASSERT_EQ(2u, log_.queued.size()) << "refused blocks never reach the device";
  EXPECT_EQ(1000 * kFramesPerMs, log_.queued[0].startFrame);
  EXPECT_EQ(20u * kFramesPerMs * 2, log_.queued[0].bytes);
  EXPECT_EQ(1050 * kFramesPerMs, log_.queued[1].startFrame);

  // A seek: the device drops what it holds and counts from the target.
  stream->DropUnplayed(5000);
  EXPECT_EQ(std::vector<int64_t>{5000 * kFramesPerMs}, log_.drops);
  EXPECT_EQ(kOk, WriteMs(*stream.Get(), 10, 5000, kWriteContinuous));
  EXPECT_EQ(5000 * kFramesPerMs, log_.queued.back().startFrame);
}

TEST_F(StreamOnDeviceTest, QueueFailureRefusesTheWriteAndKeepsTheTimeLine) {
  ComRef<AudioStream> stream = NewStream();
  ASSERT_EQ(kOk, stream->Init(&kMono8k, nullptr));
  ASSERT_EQ(kOk, WriteMs(*stream.Get(), 20, 0, kWriteTimed));
  log_.queueResult = kFail;
  EXPECT_EQ(kFail, WriteMs(*stream.Get(), 20, 20, kWriteContinuous));
  EXPECT_EQ(20u, stream->ExpectedTime()) << "E stays where the last block that went ends";
  const std::vector<WriteRecord> writes = stream->Writes();
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(WriteOutcome::kDeviceFailed, writes[1].outcome);
  EXPECT_EQ(-1, writes[1].placedAtFrame);
  EXPECT_EQ(1u, stream->Counts().refused);
}

// The device reports what it played; the stream keeps the time line, counts
// an underrun once however many reports it spans, and sends the dry
// notifications itself, below the low-water mark only.
TEST_F(StreamOnDeviceTest, ReportsMoveTheTimeLineCountUnderrunsAndBringDryNotifications) {
  ComRef<AudioStream> stream = NewStream();
  FakeSink sink;
  ASSERT_EQ(kOk, stream->AddUnderflowNotification(&sink));
  ASSERT_EQ(kOk, stream->Init(&kMono8k, nullptr));
  ASSERT_EQ(kOk, WriteMs(*stream.Get(), 300, 0, kWriteTimed));

  Report(100, 100 * kFramesPerMs);  // 200 ms ahead: not below the mark
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_EQ(100u, stream->PlayPositionMs());
  EXPECT_EQ(200u, stream->BufferedMs());
  Report(150, 50 * kFramesPerMs);
  ASSERT_EQ(1u, sink.calls.size());
  EXPECT_EQ(std::make_pair(150u, kDefaultLowWaterMs), sink.calls[0]);

  Report(320, 170 * kFramesPerMs, 20);  // ran dry for the last 20 ms
  Report(330, 10 * kFramesPerMs, 10);   // the same underrun goes on
  EXPECT_EQ(330u, stream->ExpectedTime()) << "E is the play position in an underrun";
  DeviceCounts counts = stream->Counts();
  EXPECT_EQ(1u, counts.underruns);
  EXPECT_EQ(30 * kFramesPerMs, counts.underrunFrames);
  EXPECT_EQ(330 * kFramesPerMs, counts.framesPlayed);
  ASSERT_EQ(1u, stream->Underruns().size());
  EXPECT_EQ(300 * kFramesPerMs, stream->Underruns()[0].startFrame);
  EXPECT_EQ(3u, sink.calls.size());
  EXPECT_EQ(3u, counts.dryNotifications);

  // The simulated device's own clock and recording are not this device's.
  EXPECT_EQ(nullptr, SimulatedDevice::Of(*stream.Get()));
  EXPECT_EQ(kOk, stream->RemoveUnderflowNotification(&sink));
}

}  // namespace
}  // namespace host
}  // namespace kvx
