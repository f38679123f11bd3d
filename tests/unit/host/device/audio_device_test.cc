// audio_device_test.cc: the simulated audio device: the tests every device
// passes (device_suite.h), and its own: how it plays (silence, underruns,
// the recording, a clock without drift), what a seek does to its
// recording, that it holds host buffers until played, that it can be
// advanced from a thread of its own while the renderer writes, and that a
// recording sink gets what the recording would hold.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "contract/interface_table.h"
#include "host/device/audio_stream.h"
#include "host/device/simulated_device.h"
#include "host/objects/buffer.h"
#include "tests/support/foreign_buffer.h"
#include "tests/support/host_census.h"
#include "tests/unit/host/device/device_suite.h"
#include "tests/unit/host/device/fake_underflow_sink.h"

namespace kvx {
namespace host {
namespace {

// 16-bit mono at 8000 Hz: 8 frames and 16 bytes per ms.
constexpr PcmFormat kMono8k = {1, 16, 8000, 4096};
constexpr int64_t kFramesPerMs = 8;

// `ms` of samples that count up from `first`.
std::vector<uint8_t> Ramp(uint32_t ms, uint16_t first = 1) {
  std::vector<uint8_t> bytes;
  for (int64_t f = 0; f < ms * kFramesPerMs; ++f) {
    const uint16_t v = static_cast<uint16_t>(first + f);
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  return bytes;
}

SimulatedDevice& Sim(AudioStream& stream) { return *SimulatedDevice::Of(stream); }

const DeviceKind kSimulatedKind = {
    "Simulated",
    [](const AudioStreamFeatures& features) { return AudioStream::Create(features); },
    [](AudioStream& stream, uint32_t ms) { Sim(stream).AdvanceMs(ms); },
};

INSTANTIATE_TEST_SUITE_P(Simulated, DeviceSuite, ::testing::Values(kSimulatedKind),
                         DeviceKindName);

void ExpectSameCounts(const DeviceCounts& a, const DeviceCounts& b) {
  EXPECT_EQ(a.accepted, b.accepted);
  EXPECT_EQ(a.refused, b.refused);
  EXPECT_EQ(a.underruns, b.underruns);
  EXPECT_EQ(a.underrunFrames, b.underrunFrames);
  EXPECT_EQ(a.dryNotifications, b.dryNotifications);
  EXPECT_EQ(a.framesPlayed, b.framesPlayed);
}

class AudioDeviceTest : public HostTest {
 protected:
  // A device set up in mono 8 kHz with its clock started at `startMs`.
  ComRef<AudioStream> NewDevice(uint64_t startMs = 0, AudioStreamFeatures features = {}) {
    ComRef<AudioStream> device = AudioStream::Create(features);
    EXPECT_EQ(kOk, device->StartClockAt(startMs));
    EXPECT_EQ(kOk, device->Init(&kMono8k, nullptr));
    return device;
  }
  Result WriteBytes(AudioStream& device, const std::vector<uint8_t>& bytes, uint32_t time,
                    uint32_t kind) {
    ComRef<Buffer> pcm = Buffer::CreateFrom(bytes);
    AudioData data{pcm.Get(), time, kind};
    return device.Write(&data);
  }
  Result WriteMs(AudioStream& device, uint32_t ms, uint32_t time, uint32_t kind) {
    return WriteBytes(device, Ramp(ms), time, kind);
  }
  uint32_t AskExpected(AudioStream& device) {
    AudioData probe{nullptr, 0xFFFFFFFF, kWriteContinuous};
    EXPECT_EQ(kOk, device.Write(&probe));
    return probe.time;
  }
  // Audio, a timed gap, a refused overlap, an underrun, a continuation, a
  // seek with audio left unplayed, audio after it; advances of odd sizes,
  // `advanced` called after each. For a device whose clock starts at 1000.
  void PlayStory(AudioStream& device, const std::function<void(AudioStream&)>& advanced) {
    EXPECT_EQ(kOk, WriteMs(device, 30, 1000, kWriteTimed));
    EXPECT_EQ(kOk, WriteBytes(device, Ramp(20, 500), 1040, kWriteTimed));
    EXPECT_EQ(kFail, WriteMs(device, 10, 1010, kWriteTimed));
    Sim(device).AdvanceMs(37);
    advanced(device);
    Sim(device).AdvanceFrames(3);
    advanced(device);
    Sim(device).AdvanceMs(50);  // past the write end: an underrun
    advanced(device);
    EXPECT_EQ(kOk, WriteBytes(device, Ramp(15, 900), AskExpected(device), kWriteContinuous));
    Sim(device).AdvanceMs(5);
    advanced(device);
    device.DropUnplayed(4000);
    EXPECT_EQ(kOk, WriteBytes(device, Ramp(25, 2000), 4000, kWriteTimed));
    Sim(device).AdvanceMs(40);
    advanced(device);
  }
};

// The same writes and advances as the suite's underrun test: the recording
// holds the audio, the timed gap and the underruns as silence.
TEST_F(AudioDeviceTest, RecordingHoldsGapsAndUnderrunsAsSilence) {
  ComRef<AudioStream> device = NewDevice();
  ASSERT_EQ(kOk, WriteMs(*device.Get(), 20, 0, kWriteTimed));
  ASSERT_EQ(kOk, WriteMs(*device.Get(), 10, 30, kWriteTimed));
  Sim(*device.Get()).AdvanceMs(40);
  Sim(*device.Get()).AdvanceMs(30);
  Sim(*device.Get()).AdvanceMs(20);
  ASSERT_EQ(kOk, WriteMs(*device.Get(), 10, 90, kWriteContinuous));
  Sim(*device.Get()).AdvanceMs(20);

  // The recording: 20 ms ramp, 10 ms gap, 10 ms ramp, 50 ms underrun,
  // 10 ms ramp, 10 ms underrun.
  const std::vector<int16_t> recording = Sim(*device.Get()).Recording();
  ASSERT_EQ(static_cast<size_t>(110 * kFramesPerMs), recording.size());
  struct Stretch { int64_t fromMs; int64_t toMs; bool audio; };
  const Stretch kStretches[] = {{0, 20, true},  {20, 30, false}, {30, 40, true},
                                {40, 90, false}, {90, 100, true}, {100, 110, false}};
  for (const Stretch& s : kStretches) {
    SCOPED_TRACE(::testing::Message() << s.fromMs << " to " << s.toMs << " ms");
    for (int64_t f = s.fromMs * kFramesPerMs; f < s.toMs * kFramesPerMs; ++f) {
      const int16_t expected =
          s.audio ? static_cast<int16_t>(1 + f - s.fromMs * kFramesPerMs) : int16_t{0};
      ASSERT_EQ(expected, recording[static_cast<size_t>(f)]) << "frame " << f;
    }
  }
}

// 10 ms at 22050 Hz is 220.5 frames: the half frames must add up.
TEST_F(AudioDeviceTest, ClockHasNoRoundingDrift) {
  const PcmFormat format = {2, 16, 22050, 4096};
  ComRef<AudioStream> device = AudioStream::Create();
  ASSERT_EQ(kOk, device->Init(&format, nullptr));
  for (int i = 0; i < 6000; ++i) Sim(*device.Get()).AdvanceMs(10);  // one minute
  EXPECT_EQ(60 * 22050, device->PlayPositionFrames());
  EXPECT_EQ(60000u, device->PlayPositionMs());
  EXPECT_EQ(size_t{60 * 22050 * 2}, Sim(*device.Get()).Recording().size());
}

TEST_F(AudioDeviceTest, RecordingOfOtherSampleSizesIsSixteenBits) {
  struct Case { uint16_t bits; std::vector<uint8_t> frame; int16_t sample; };
  const Case kCases[] = {
      {8, {0x80}, 0},                       // unsigned: 0x80 is silence
      {8, {0xFF}, 127 * 256},
      {24, {0x12, 0x34, 0x80}, static_cast<int16_t>(0x8034)},  // the top 16 bits
      {32, {0x00, 0x00, 0xFF, 0x7F}, 0x7FFF},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits");
    const PcmFormat format = {1, c.bits, 1000, 64};  // one frame per ms
    ComRef<AudioStream> device = AudioStream::Create();
    ASSERT_EQ(kOk, device->Init(&format, nullptr));
    ASSERT_EQ(kOk, WriteBytes(*device.Get(), c.frame, 0, kWriteTimed));
    Sim(*device.Get()).AdvanceMs(2);  // the frame, then one of underrun silence
    EXPECT_EQ((std::vector<int16_t>{c.sample, 0}), Sim(*device.Get()).Recording());
  }
}

TEST_F(AudioDeviceTest, SeekIsAJumpInTheRecording) {
  ComRef<AudioStream> device = NewDevice();
  ASSERT_EQ(kOk, WriteMs(*device.Get(), 500, 0, kWriteTimed));
  Sim(*device.Get()).AdvanceMs(100);
  device->DropUnplayed(5000);
  ASSERT_EQ(kOk, WriteMs(*device.Get(), 10, 5000, kWriteTimed));
  Sim(*device.Get()).AdvanceMs(10);

  ASSERT_EQ(1u, Sim(*device.Get()).RecordingJumps().size());
  const RecordingJump jump = Sim(*device.Get()).RecordingJumps()[0];
  EXPECT_EQ(100 * kFramesPerMs, jump.recordingFrame);
  EXPECT_EQ(100 * kFramesPerMs, jump.fromFrame);
  EXPECT_EQ(5000 * kFramesPerMs, jump.toFrame);
  const std::vector<int16_t> recording = Sim(*device.Get()).Recording();
  ASSERT_EQ(static_cast<size_t>(110 * kFramesPerMs), recording.size());
  EXPECT_EQ(800, recording[799]) << "the last frame played before the seek";
  EXPECT_EQ(1, recording[800]) << "the first frame of the block written after it";
}

// The device holds a host buffer written to it, instead of a copy, until it
// has played it (a shared host buffer refuses to change meanwhile), and
// copies a buffer that is not the host's, holding nothing of it.
TEST_F(AudioDeviceTest, HoldsHostBuffersUntilPlayedAndCopiesOthers) {
  ComRef<AudioStream> device = NewDevice(1000);
  ComRef<Buffer> host = Buffer::CreateFrom(Ramp(20));
  AudioData first{host.Get(), 1000, kWriteTimed};
  ASSERT_EQ(kOk, device->Write(&first));
  ForeignBuffer foreign(Ramp(10, 5000));
  AudioData second{&foreign, 1020, kWriteContinuous};
  ASSERT_EQ(kOk, device->Write(&second));
  EXPECT_EQ(1u, foreign.references()) << "nothing of a plug-in's buffer is held";
  const std::vector<uint8_t> overwritten(foreign.Size(), 0xEE);
  ASSERT_EQ(kOk, foreign.Assign(overwritten.data(), foreign.Size()));

  const std::vector<uint8_t> other = Ramp(20, 9000);
  EXPECT_EQ(kWrongState, host->Assign(other.data(), static_cast<uint32_t>(other.size())))
      << "held by the device, the host buffer cannot change";
  Sim(*device.Get()).AdvanceMs(15);
  EXPECT_EQ(kWrongState, host->Assign(other.data(), static_cast<uint32_t>(other.size())))
      << "still held: 5 ms of it are still to play";
  Sim(*device.Get()).AdvanceMs(15);
  EXPECT_EQ(kOk, host->Assign(other.data(), static_cast<uint32_t>(other.size())))
      << "let go once played";

  const std::vector<int16_t> recording = Sim(*device.Get()).Recording();
  ASSERT_EQ(static_cast<size_t>(30 * kFramesPerMs), recording.size());
  EXPECT_EQ(1, recording[0]);
  EXPECT_EQ(160, recording[159]) << "the host buffer as written";
  EXPECT_EQ(5000, recording[160]) << "the copy, not what the plug-in wrote afterwards";
  EXPECT_EQ(5079, recording[239]);
}

// The clock's start is where the recording starts, not a jump in it; a
// seek before anything played is one.
TEST_F(AudioDeviceTest, RecordingStartsWhereTheClockStarts) {
  ComRef<AudioStream> device = AudioStream::Create();
  EXPECT_EQ(0, Sim(*device.Get()).RecordingStartFrame());
  EXPECT_EQ(kOk, device->StartClockAt(2000));
  ASSERT_EQ(kOk, device->Init(&kMono8k, nullptr));
  EXPECT_EQ(2000 * kFramesPerMs, Sim(*device.Get()).RecordingStartFrame());
  EXPECT_EQ(kOk, device->StartClockAt(3000)) << "nothing written or played yet";
  EXPECT_EQ(3000 * kFramesPerMs, Sim(*device.Get()).RecordingStartFrame());
  EXPECT_TRUE(Sim(*device.Get()).RecordingJumps().empty());
  device->DropUnplayed(4000);
  EXPECT_EQ(3000 * kFramesPerMs, Sim(*device.Get()).RecordingStartFrame());
  ASSERT_EQ(1u, Sim(*device.Get()).RecordingJumps().size());
  EXPECT_EQ(0, Sim(*device.Get()).RecordingJumps()[0].recordingFrame);
  EXPECT_EQ(4000 * kFramesPerMs, Sim(*device.Get()).RecordingJumps()[0].toFrame);
}

// An advance can run past the write end while the stream places the next
// block at the play position it last heard of: the device plays that block
// from where it stands, and a block wholly in the past is let go.
TEST_F(AudioDeviceTest, BlockForFramesAlreadyPlayedPlaysFromThePlayPosition) {
  struct Reports final : AudioDeviceClient {
    void Played(const DeviceProgress& progress) override { last = progress; }
    DeviceProgress last;
  } reports;
  SimulatedDevice device;
  ASSERT_EQ(kOk, device.Open(kMono8k, 0, reports));
  device.AdvanceMs(10);  // an underrun: nothing queued
  EXPECT_EQ(10 * kFramesPerMs, reports.last.playPosition);
  ASSERT_EQ(kOk, device.Queue(0, Buffer::CreateFrom(Ramp(5, 100))));        // wholly played
  ASSERT_EQ(kOk, device.Queue(5 * kFramesPerMs, Buffer::CreateFrom(Ramp(10, 1))));  // half
  device.AdvanceMs(10);
  EXPECT_EQ(20 * kFramesPerMs, reports.last.playPosition);
  EXPECT_EQ(5 * kFramesPerMs, reports.last.underrunFrames) << "5 ms of audio, then dry";
  const std::vector<int16_t> recording = device.Recording();
  ASSERT_EQ(static_cast<size_t>(20 * kFramesPerMs), recording.size());
  EXPECT_EQ(0, recording[10 * kFramesPerMs - 1]);
  EXPECT_EQ(1 + 5 * kFramesPerMs, recording[10 * kFramesPerMs])
      << "the second block from the frame the device had reached";
  EXPECT_EQ(0, recording[15 * kFramesPerMs]);
}

// The device thread advances while another thread writes and the sink
// writes from its notifications. A sink called under the device's lock
// deadlocks here; a record kept outside it loses frames.
TEST_F(AudioDeviceTest, AdvancedFromItsOwnThreadWhileWritten) {
  ComRef<AudioStream> device = NewDevice();
  FakeSink sink;
  std::atomic<int> fromSink{0};
  sink.onDry = [&] {
    ++fromSink;
    (void)WriteMs(*device.Get(), 5, AskExpected(*device.Get()), kWriteContinuous);
    return kOk;
  };
  ASSERT_EQ(kOk, device->AddUnderflowNotification(&sink));
  std::thread deviceThread([&] {
    for (int i = 0; i < 2000; ++i) Sim(*device.Get()).AdvanceMs(1);
  });
  for (int i = 0; i < 400; ++i) {
    (void)WriteMs(*device.Get(), 5, AskExpected(*device.Get()), kWriteContinuous);
  }
  deviceThread.join();
  const DeviceCounts counts = device->Counts();
  EXPECT_EQ(2000 * kFramesPerMs, counts.framesPlayed);
  EXPECT_EQ(2000 * kFramesPerMs, device->PlayPositionFrames());
  EXPECT_EQ(static_cast<size_t>(counts.framesPlayed), Sim(*device.Get()).Recording().size());
  size_t withBuffer = 0;
  for (const WriteRecord& w : device->Writes()) withBuffer += w.hasBuffer ? 1 : 0;
  EXPECT_EQ(withBuffer, size_t{counts.accepted} + counts.refused) << "every write recorded";
  EXPECT_GT(fromSink.load(), 0);
  EXPECT_EQ(kOk, device->RemoveUnderflowNotification(&sink));
}

// A device with a recording sink and no byte copies, given the same writes,
// advances and seek as one without, hands the sink exactly the recording the
// other keeps, stretch by stretch, and keeps neither the audio nor the bytes.
TEST_F(AudioDeviceTest, RecordingSinkGetsWhatTheRecordingHoldsAndTheDeviceKeepsNothing) {
  AudioStreamFeatures lean;
  lean.keepWriteBytes = false;
  ComRef<AudioStream> recording = NewDevice(1000);
  ComRef<AudioStream> streaming = NewDevice(1000, lean);
  std::vector<int16_t> handed;
  ASSERT_EQ(kOk, Sim(*streaming.Get())
                     .SetRecordingSink([&](const PcmFormat& format, const int16_t* samples,
                                           size_t count, IBuffer* holder) {
                       // 16-bit audio comes straight from the buffer played,
                       // silence without one.
                       if (holder != nullptr) {
                         const uint8_t* begin = holder->Data();
                         EXPECT_GE(reinterpret_cast<const uint8_t*>(samples), begin);
                         EXPECT_LE(reinterpret_cast<const uint8_t*>(samples + count),
                                   begin + holder->Size());
                       } else {
                         for (size_t i = 0; i < count; ++i) ASSERT_EQ(0, samples[i]);
                       }
                       EXPECT_EQ(kMono8k.samplesPerSecond, format.samplesPerSecond);
                       EXPECT_EQ(kMono8k.channels, format.channels);
                       // Called with no lock of the device or the stream
                       // held: reading their records from here would
                       // deadlock otherwise.
                       EXPECT_TRUE(Sim(*streaming.Get()).Recording().empty());
                       (void)streaming->Counts();
                       handed.insert(handed.end(), samples, samples + count);
                     }));
  // Each advance hands on all it played before it returns (the device is
  // mono: one sample per frame).
  const auto advanced = [&](AudioStream& device) {
    if (&device == streaming.Get()) {
      EXPECT_EQ(static_cast<size_t>(device.Counts().framesPlayed), handed.size());
    }
  };

  for (AudioStream* device : {recording.Get(), streaming.Get()}) PlayStory(*device, advanced);

  const std::vector<int16_t> expected = Sim(*recording.Get()).Recording();
  ASSERT_EQ(static_cast<size_t>(recording->Counts().framesPlayed), expected.size());
  EXPECT_EQ(expected, handed);
  EXPECT_TRUE(Sim(*streaming.Get()).Recording().empty());
  EXPECT_TRUE(Sim(*streaming.Get()).TakeRecording().empty());
  EXPECT_EQ(expected, Sim(*recording.Get()).TakeRecording());
  EXPECT_TRUE(Sim(*recording.Get()).Recording().empty()) << "taken: the device keeps none";

  ExpectSameCounts(recording->Counts(), streaming->Counts());
  const std::vector<RecordingJump> jumps = Sim(*recording.Get()).RecordingJumps();
  const std::vector<RecordingJump> streamedJumps = Sim(*streaming.Get()).RecordingJumps();
  ASSERT_EQ(1u, streamedJumps.size());
  ASSERT_EQ(1u, jumps.size());
  EXPECT_EQ(jumps[0].recordingFrame, streamedJumps[0].recordingFrame);
  EXPECT_EQ(jumps[0].toFrame, streamedJumps[0].toFrame);

  const std::vector<WriteRecord> kept = recording->Writes();
  const std::vector<WriteRecord> leanWrites = streaming->Writes();
  ASSERT_EQ(kept.size(), leanWrites.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "write " << i);
    EXPECT_TRUE(leanWrites[i].bytes.empty()) << "no copy of the bytes";
    EXPECT_EQ(kept[i].bytes.size(), leanWrites[i].size);
    EXPECT_EQ(kept[i].size, leanWrites[i].size);
    EXPECT_EQ(kept[i].time, leanWrites[i].time);
    EXPECT_EQ(kept[i].kind, leanWrites[i].kind);
    EXPECT_EQ(kept[i].result, leanWrites[i].result);
    EXPECT_EQ(kept[i].outcome, leanWrites[i].outcome);
    EXPECT_EQ(kept[i].placedAtFrame, leanWrites[i].placedAtFrame);
  }
  EXPECT_EQ(kWrongState, Sim(*streaming.Get()).SetRecordingSink({}))
      << "once played, the audio would be split between sink and recording";
}

// One policy decides what a device keeps. Under kCounts it keeps the same
// counts and the same recording as under kFull, and no list at all: not of
// the Inits, writes, sink registrations, underruns or dry rounds, nor its
// factory of the buffers asked for; so nothing grows with the stream.
TEST_F(AudioDeviceTest, CountsOnlyPolicyKeepsTheCountsAndNoRecords) {
  AudioStreamFeatures countsOnly;
  countsOnly.record = RecordPolicy::kCounts;
  ComRef<AudioStream> full = NewDevice(1000);
  ComRef<AudioStream> counted = NewDevice(1000, countsOnly);
  FakeSink sink;
  for (AudioStream* device : {full.Get(), counted.Get()}) {
    ASSERT_EQ(kOk, device->AddUnderflowNotification(&sink));
    void* made = nullptr;
    ASSERT_EQ(kOk, device->CreateInstance(kClsidBuffer, &made));
    static_cast<IBuffer*>(made)->Release();
    PlayStory(*device, [](AudioStream&) {});
    EXPECT_EQ(kOk, device->RemoveUnderflowNotification(&sink));
  }

  ExpectSameCounts(full->Counts(), counted->Counts());
  EXPECT_GT(full->Counts().underruns, 0u);
  EXPECT_GT(full->Counts().dryNotifications, 0u);
  EXPECT_EQ(Sim(*full.Get()).Recording(), Sim(*counted.Get()).Recording());
  EXPECT_EQ(full->ExpectedTime(), counted->ExpectedTime());

  EXPECT_FALSE(full->Inits().empty());
  EXPECT_FALSE(full->Writes().empty());
  EXPECT_FALSE(full->SinkEvents().empty());
  EXPECT_FALSE(full->Underruns().empty());
  EXPECT_FALSE(full->DryNotifications().empty());
  EXPECT_FALSE(full->factory().InstanceRequests().empty());
  EXPECT_TRUE(counted->Inits().empty());
  EXPECT_TRUE(counted->Writes().empty());
  EXPECT_TRUE(counted->SinkEvents().empty());
  EXPECT_TRUE(counted->Underruns().empty());
  EXPECT_TRUE(counted->DryNotifications().empty());
  EXPECT_TRUE(counted->factory().InstanceRequests().empty());
}

}  // namespace
}  // namespace host
}  // namespace kvx
