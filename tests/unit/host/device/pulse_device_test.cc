// pulse_device_test.cc: the sound-server device against a private server:
// blocks placed by the rules play at their frames (a timed write's gap as
// silence), the play position it reports follows the server, a Drop starts
// the new audio exactly at its frame, a pause holds the position, and a
// server that goes away fails the device at once with the reason.
#include "host/device/pulse_device.h"
#include "host/device/pulse_output.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/device/audio_stream.h"
#include "tests/support/pulse_monitor.h"
#include "tests/unit/host/device/fake_underflow_sink.h"
#include "tests/support/pulse_server.h"

namespace kvx::host {
namespace {

using Clock = std::chrono::steady_clock;
using testing::MonitorRecorder;
using testing::PulseServer;

constexpr uint32_t kRate = 44100;
constexpr uint16_t kChannels = 2;
constexpr int64_t kFrameBytes = 4;

// The reports a device makes, checked as they come.
class RecordingClient : public AudioDeviceClient {
 public:
  void Played(const DeviceProgress& progress) override {
    if (!reports.empty() && progress.playPosition < reports.back().playPosition && !dropped) {
      backwards = true;
    }
    dropped = false;
    reports.push_back(progress);
  }
  std::vector<DeviceProgress> reports;
  bool backwards = false;
  bool dropped = false;  // set by the test across a Drop
};

std::vector<int16_t> Signal(int64_t frames, int seed) {
  std::vector<int16_t> samples(static_cast<size_t>(frames) * kChannels);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double x = std::sin(0.01 * seed + 0.0123 * static_cast<double>(i)) * 9000.0;
    samples[i] = static_cast<int16_t>(x >= 0 ? x + 1 : x - 1);
  }
  return samples;
}

ComRef<Buffer> AsBuffer(const std::vector<int16_t>& samples, size_t from, size_t count) {
  return Buffer::CreateFrom(reinterpret_cast<const uint8_t*>(samples.data() + from),
                            static_cast<uint32_t>(count * 2));
}

class PulseDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!PulseServer::Available(&why)) GTEST_SKIP() << "sound-server tests skipped: " << why;
    ASSERT_TRUE(server_.Start({{"out", kRate, kChannels}}, &why)) << why;
    std::unique_ptr<PulseConnection> connection =
        PulseConnection::Connect("", "kvx test", &why);
    ASSERT_TRUE(connection) << why;
    connection_ = std::move(connection);
    ASSERT_TRUE(monitor_.Start("out", kRate, kChannels, &why)) << why;
    PulseDeviceOptions options;
    options.sink = "out";
    options.playing = true;
    device_ = std::make_unique<PulseDevice>(connection_, options);
  }
  void TearDown() override {
    device_.reset();
    monitor_.Stop();
    connection_.reset();
    server_.Stop();
  }

  // Queues `samples` in blocks of 2048 frames from `frame` on.
  void QueueFrom(int64_t frame, const std::vector<int16_t>& samples) {
    const size_t block = 2048 * kChannels;
    for (size_t at = 0; at < samples.size(); at += block) {
      const size_t count = std::min(block, samples.size() - at);
      ASSERT_EQ(kOk, device_->Queue(frame + static_cast<int64_t>(at / kChannels),
                                    AsBuffer(samples, at, count)));
    }
  }

  // Reports every 10 ms, as the session's device thread does, until the
  // play position reaches `frame` or `limit` passes; the last position.
  int64_t PlayUntil(int64_t frame, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      device_->CatchUp();
      if (!client_.reports.empty() && client_.reports.back().playPosition >= frame) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return client_.reports.empty() ? -1 : client_.reports.back().playPosition;
  }

  std::vector<int16_t> Recorded() { return monitor_.Finish(); }

  PulseServer server_;
  std::shared_ptr<PulseConnection> connection_;
  MonitorRecorder monitor_;
  RecordingClient client_;
  std::unique_ptr<PulseDevice> device_;
};

// How often the threads of this process named `name` went to sleep and
// were woken again, all together, so far.
uint64_t ThreadWakeUps(const std::string& name) {
  uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string threadName;
    if (!std::getline(comm, threadName) || threadName != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
    }
  }
  return total;
}

// Blocks the rules placed, a timed write's gap among them, from a clock
// started at 2 s: each plays at its frame, the gap as exactly its silence;
// the position follows the server to the end and counts the silence after
// the last block as an underrun, not the gap.
TEST_F(PulseDeviceTest, BlocksPlayAtTheirFrames) {
  const int64_t start = 2 * kRate;
  const int64_t gap = kRate / 20;  // 50 ms
  const std::vector<int16_t> first = Signal(kRate / 2, 1);
  const std::vector<int16_t> second = Signal(kRate / 4, 2);
  ASSERT_EQ(kOk, device_->Open({kChannels, 16, kRate, 8192}, start, client_));
  const auto began = Clock::now();
  QueueFrom(start, first);
  const int64_t secondAt = start + kRate / 2 + gap;
  QueueFrom(secondAt, second);
  const int64_t end = secondAt + kRate / 4;
  // The audio ends and the position goes 100 ms beyond, into the underrun.
  EXPECT_GE(PlayUntil(end + kRate / 10, std::chrono::seconds(3)), end + kRate / 10);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // Never faster than the audio; later only by the start-up of the stream
  // and the feeder (a loaded machine's).
  EXPECT_GT(seconds, 0.85 - 0.03);
  EXPECT_LT(seconds, 0.85 + 0.4);
  EXPECT_FALSE(client_.backwards);
  int64_t played = 0;
  int64_t underrun = 0;
  for (const DeviceProgress& p : client_.reports) {
    played += p.framesPlayed;
    underrun += p.underrunFrames;
  }
  EXPECT_EQ(client_.reports.back().playPosition - start, played);
  EXPECT_NEAR(static_cast<double>(client_.reports.back().playPosition - end),
              static_cast<double>(underrun), 1.0);
  EXPECT_EQ(0, device_->Counts().delayedFrames);

  std::vector<int16_t> heard = first;
  heard.insert(heard.end(), static_cast<size_t>(gap) * kChannels, 0);
  heard.insert(heard.end(), second.begin(), second.end());
  int64_t inserted = -1;
  std::string error;
  EXPECT_TRUE(testing::RecordingHolds(Recorded(), heard, kChannels, &inserted, &error)) << error;
  EXPECT_EQ(0, inserted);
}

// Audio queued far ahead of the server's window, as a renderer writes it:
// the server's requests take it on libpulse's thread, so the feeder sleeps
// while it plays (its one-second safety bound aside), and each request is
// one write, however many blocks it spans. All of it plays, in order.
TEST_F(PulseDeviceTest, SteadyPlayIsFedByTheServersRequestsInOneWriteEach) {
  ASSERT_EQ(kOk, device_->Open({kChannels, 16, kRate, 8192}, 0, client_));
  const std::vector<int16_t> audio = Signal(kRate * 3, 5);
  QueueFrom(0, audio);  // blocks of 2048 frames, 46 ms each
  ASSERT_GE(PlayUntil(kRate / 2, std::chrono::seconds(2)), kRate / 2);
  const uint64_t wakeUpsBefore = ThreadWakeUps("kvx-feeder");
  const uint32_t writesBefore = device_->Counts().writes;
  ASSERT_GE(PlayUntil(kRate * 2, std::chrono::seconds(3)), kRate * 2);
  // 1.5 s played: 32 blocks; about eight requests of 200 ms.
  EXPECT_LE(ThreadWakeUps("kvx-feeder") - wakeUpsBefore, 3u);
  const uint32_t writes = device_->Counts().writes - writesBefore;
  EXPECT_GE(writes, 4u);
  EXPECT_LE(writes, 12u);
  EXPECT_EQ(0u, device_->Counts().underflows);
  ASSERT_GE(PlayUntil(kRate * 3 + kRate / 10, std::chrono::seconds(3)), kRate * 3 + kRate / 10);
  int64_t inserted = 0;
  std::string error;
  EXPECT_TRUE(testing::RecordingHolds(Recorded(), audio, kChannels, &inserted, &error)) << error;
  EXPECT_EQ(0, inserted);
}

// A seek: the device drops what it had not played; the position reported
// next is the Drop's frame, and the new audio starts exactly there, right
// after what the sink had played of the old.
TEST_F(PulseDeviceTest, DropStartsTheNewAudioAtItsFrame) {
  const std::vector<int16_t> before = Signal(kRate, 3);
  const std::vector<int16_t> after = Signal(kRate / 2, 4);
  ASSERT_EQ(kOk, device_->Open({kChannels, 16, kRate, 8192}, 0, client_));
  QueueFrom(0, before);
  const int64_t droppedAt = PlayUntil(kRate / 4, std::chrono::seconds(2));
  ASSERT_GE(droppedAt, kRate / 4);
  const int64_t target = 10 * kRate;
  client_.dropped = true;
  device_->Drop(target);
  device_->CatchUp();
  EXPECT_EQ(target, client_.reports.back().playPosition);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the renderer decoding
  QueueFrom(target, after);
  EXPECT_GE(PlayUntil(target + kRate / 2, std::chrono::seconds(2)), target + kRate / 2);
  EXPECT_FALSE(client_.backwards);
  EXPECT_EQ(1u, device_->Counts().flushes);

  // What was heard: the old audio up to some frame past where the position
  // was at the Drop (the sink's own latency, and the feeder's wake-up),
  // then all of the new, with silence between only while the stream was
  // corked for the flush and waited for the new audio.
  const std::vector<int16_t> recording = Recorded();
  const size_t start = testing::NextSound(recording, 0, kChannels);
  const testing::AudioWalk old = testing::WalkAudio(recording, start, before, 0, kChannels);
  EXPECT_GE(static_cast<int64_t>(old.playedEnd), droppedAt);
  EXPECT_LT(static_cast<int64_t>(old.playedEnd), droppedAt + kRate / 2);
  const testing::AudioWalk next =
      testing::WalkAudio(recording, old.recordingEnd, after, 0, kChannels);
  EXPECT_EQ(after.size() / kChannels, next.playedEnd) << "all of the new audio, in order";
  EXPECT_EQ(recording.size() / kChannels,
            testing::NextSound(recording, next.recordingEnd, kChannels))
      << "nothing after it";
  EXPECT_LT(old.insertedFrames + next.insertedFrames, kRate / 5);
}

// A pause corks the server's stream: the position stands still, and the
// audio goes on afterwards without a frame lost.
TEST_F(PulseDeviceTest, PauseHoldsThePosition) {
  const std::vector<int16_t> audio = Signal(kRate * 3 / 4, 5);
  ASSERT_EQ(kOk, device_->Open({kChannels, 16, kRate, 8192}, 0, client_));
  QueueFrom(0, audio);
  ASSERT_GE(PlayUntil(kRate / 4, std::chrono::seconds(2)), kRate / 4);
  device_->SetPlaying(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  device_->CatchUp();
  const int64_t paused = client_.reports.back().playPosition;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  device_->CatchUp();
  EXPECT_NEAR(static_cast<double>(paused),
              static_cast<double>(client_.reports.back().playPosition), kRate * 0.005);
  EXPECT_FALSE(device_->Running());
  device_->SetPlaying(true);
  EXPECT_GE(PlayUntil(kRate * 3 / 4, std::chrono::seconds(2)), kRate * 3 / 4);
  int64_t inserted = 0;
  std::string error;
  EXPECT_TRUE(testing::RecordingHolds(Recorded(), audio, kChannels, &inserted, &error)) << error;
  // The silence is the pause: 350 ms slept, and the cork's round trips.
  EXPECT_GT(inserted, kRate * 0.35 - kRate * 0.03);
  EXPECT_LT(inserted, kRate * 0.35 + kRate * 0.25);
}

// The server killed while the device plays: within a second the device
// has failed with a reason naming the server, and takes no more audio.
TEST_F(PulseDeviceTest, ServerGoneFailsTheDevice) {
  ASSERT_EQ(kOk, device_->Open({kChannels, 16, kRate, 8192}, 0, client_));
  QueueFrom(0, Signal(kRate, 6));
  ASSERT_GE(PlayUntil(kRate / 10, std::chrono::seconds(2)), kRate / 10);
  const auto killed = Clock::now();
  server_.Kill();
  while (device_->Failure().empty() && Clock::now() - killed < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(Clock::now() - killed, std::chrono::seconds(1));
  EXPECT_NE(std::string::npos, device_->Failure().find(server_.server())) << device_->Failure();
  EXPECT_EQ(kFail, device_->Queue(kRate, AsBuffer(Signal(100, 7), 0, 200)));
  device_->CatchUp();  // harmless after the failure
}

TEST_F(PulseDeviceTest, UnplayableFormatIsRefusedAtOpen) {
  EXPECT_EQ(kInvalidArg, device_->Open({kChannels, 12, kRate, 8192}, 0, client_));
  PulseDevice noSink(connection_, {"no_such_sink"});
  EXPECT_EQ(kFail, noSink.Open({kChannels, 16, kRate, 8192}, 0, client_));
  EXPECT_NE(std::string::npos, noSink.Failure().find("no_such_sink")) << noSink.Failure();
}

}  // namespace
}  // namespace kvx::host

namespace kvx::host {
namespace {

// The output the session's clock reads: it follows the newest device that
// runs, holds and plays every device (also one made later), and names the
// server when it goes.
class PulseOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!PulseServer::Available(&why)) GTEST_SKIP() << "sound-server tests skipped: " << why;
    ASSERT_TRUE(server_.Start({{"out", kRate, kChannels}}, &why)) << why;
    output_ = PulseOutput::Connect({"", "out"}, &why);
    ASSERT_TRUE(output_) << why;
  }
  void TearDown() override {
    first_.reset();
    second_.reset();
    output_.reset();
    server_.Stop();
  }
  std::unique_ptr<AudioDevice> OpenedDevice(AudioDeviceClient& client) {
    std::unique_ptr<AudioDevice> device = output_->MakeDevice();
    EXPECT_EQ(kOk, device->Open({kChannels, 16, kRate, 8192}, 0, client));
    for (int64_t at = 0; at < kRate; at += 4096) {
      EXPECT_EQ(kOk, device->Queue(at, AsBuffer(Signal(4096, 8), 0, 4096 * kChannels)));
    }
    return device;
  }

  PulseServer server_;
  std::unique_ptr<PulseOutput> output_;
  RecordingClient firstClient_;
  RecordingClient secondClient_;
  std::unique_ptr<AudioDevice> first_;
  std::unique_ptr<AudioDevice> second_;
};

TEST_F(PulseOutputTest, FollowsTheNewestRunningDevice) {
  first_ = OpenedDevice(firstClient_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Held: nothing runs, so the clock has no reading and nothing plays.
  EXPECT_FALSE(output_->Reading());
  output_->SetPlaying(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::optional<PulseClockReading> reading = output_->Reading();
  ASSERT_TRUE(reading);
  const void* firstIdentity = reading->device;
  EXPECT_GT(reading->frames, kRate * 0.05);
  EXPECT_LT(reading->frames, kRate * 0.15 + kRate * 0.1);  // the sleep may overrun
  // A device made now plays at once, and the clock follows it.
  second_ = OpenedDevice(secondClient_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  reading = output_->Reading();
  ASSERT_TRUE(reading);
  EXPECT_NE(firstIdentity, reading->device);
  EXPECT_GT(reading->frames, 0);
  EXPECT_LT(reading->frames, kRate * 0.15);
  output_->CatchUp();
  ASSERT_FALSE(firstClient_.reports.empty());
  ASSERT_FALSE(secondClient_.reports.empty());
  EXPECT_GT(firstClient_.reports.back().playPosition, secondClient_.reports.back().playPosition);
  output_->SetPlaying(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(output_->Reading());
  EXPECT_EQ("", output_->Failure());
  server_.Kill();
  const auto killed = Clock::now();
  while (output_->Failure().empty() && Clock::now() - killed < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(std::string::npos, output_->Failure().find(server_.server())) << output_->Failure();
}

}  // namespace
}  // namespace kvx::host

namespace kvx::host {
namespace {

// The whole loop of a real device behind the host's audio stream: a writer
// that, like the renderer, writes only when the stream's dry notification
// asks (continuations at the time the stream expects), keeps the server
// fed: the rules place every block, the server plays it at its frame, the
// play position comes back from the server's timing, and nothing runs dry.
TEST_F(PulseDeviceTest, DryNotificationsKeepTheServerFedThroughTheAudioStream) {
  AudioStreamFeatures features;
  features.record = RecordPolicy::kCounts;
  PulseDevice* device = device_.get();  // the stream owns it from here
  ComRef<AudioStream> stream = AudioStream::Create(features, std::move(device_));
  ASSERT_TRUE(stream);
  ASSERT_EQ(kOk, stream->StartClockAt(500));
  const PcmFormat format{kChannels, 16, kRate, 8192};
  ASSERT_EQ(kOk, stream->Init(&format, nullptr));

  const std::vector<int16_t> audio = Signal(kRate * 3 / 2, 9);
  const size_t blockSamples = 2048 * kChannels;
  size_t written = 0;
  auto writeNext = [&]() -> Result {
    if (written >= audio.size()) return kOk;
    const size_t count = std::min(blockSamples, audio.size() - written);
    ComRef<Buffer> buffer = AsBuffer(audio, written, count);
    AudioData data{buffer.Get(), stream->ExpectedTime(), kWriteContinuous};
    const Result rc = stream->Write(&data);
    if (Succeeded(rc)) written += count;
    return rc;
  };
  FakeSink sink;
  uint32_t refused = 0;
  sink.onDry = [&] {
    // As the renderer does: fill up to the low-water mark and a little more.
    while (written < audio.size() && stream->BufferedMs() < 300) {
      if (Failed(writeNext())) {
        ++refused;
        break;
      }
    }
    return kOk;
  };
  ASSERT_EQ(kOk, stream->AddUnderflowNotification(&sink));
  ASSERT_EQ(kOk, writeNext());

  // The session's device thread: a report every 10 ms.
  const auto deadline = Clock::now() + std::chrono::seconds(4);
  while (Clock::now() < deadline && (written < audio.size() || stream->BufferedFrames() > 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    device->CatchUp();
  }
  EXPECT_EQ(audio.size(), written);
  EXPECT_EQ(0u, refused);
  EXPECT_EQ(0, stream->BufferedFrames());
  const DeviceCounts counts = stream->Counts();
  // The only silence is after the end, until the last report saw it.
  EXPECT_LE(counts.underruns, 1u) << "the writer kept ahead of the server";
  EXPECT_LT(counts.underrunFrames, kRate / 20);
  EXPECT_GT(counts.dryNotifications, 10u);
  const int64_t end = kRate / 2 + kRate * 3 / 2;
  EXPECT_GE(stream->PlayPositionFrames(), end);
  EXPECT_EQ(end + counts.underrunFrames, stream->PlayPositionFrames());
  ASSERT_EQ(kOk, stream->RemoveUnderflowNotification(&sink));
  int64_t inserted = -1;
  std::string error;
  EXPECT_TRUE(testing::RecordingHolds(Recorded(), audio, kChannels, &inserted, &error)) << error;
  EXPECT_EQ(0, inserted);
}

}  // namespace
}  // namespace kvx::host
