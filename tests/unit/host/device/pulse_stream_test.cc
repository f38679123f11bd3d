// pulse_stream_test.cc: the sound server's stream and connection, against
// a private server each test starts: what is written reaches the sink bit
// for bit, the server's underflow, start, cork and flush arrive as the
// device needs them, and a server that is missing or goes away is told
// apart with a reason.
#include "host/device/pulse_stream.h"

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host/device/pulse_connection.h"
#include "tests/support/pulse_monitor.h"
#include "tests/support/pulse_server.h"

namespace kvx::host {
namespace {

using Clock = std::chrono::steady_clock;
using testing::MonitorRecorder;
using testing::PulseServer;
using testing::PulseSink;

// The sinks of every test's server: the rates and layouts the device is
// proved in, each a sink of its own so that nothing is resampled.
const std::vector<PulseSink> kSinks = {
    {"out44", 44100, 2}, {"out22", 22050, 1}, {"out48", 48000, 2}};

// Counts the stream's wake-ups and lets the test sleep until the next one.
class Waker {
 public:
  PulseStream::WakeUp Callback() {
    return [this](PulseEvent) {
      std::lock_guard<std::mutex> guard(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  // Waits until `done` holds, waking on each event (and every 20 ms, for
  // what changes on the server's clock alone); false after `limit`. `done`
  // is asked with no lock of ours held: it calls into libpulse, whose
  // thread calls the callback with its own lock held.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::unique_lock<std::mutex> lock(mutex_);
      const uint64_t seen = count_;
      changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return count_ != seen; });
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
};

// A signal no sample of which is zero, different in each channel.
std::vector<int16_t> Signal(int64_t frames, uint16_t channels) {
  std::vector<int16_t> samples(static_cast<size_t>(frames) * channels);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double x = std::sin(0.0123 * static_cast<double>(i)) * 12000.0;
    samples[i] = static_cast<int16_t>(x >= 0 ? x + 1 : x - 1);
  }
  return samples;
}

class PulseStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!PulseServer::Available(&why)) GTEST_SKIP() << "sound-server tests skipped: " << why;
    ASSERT_TRUE(server_.Start(kSinks, &why)) << why;
    connection_ = PulseConnection::Connect("", "kvx test", &why);
    ASSERT_TRUE(connection_) << why;
  }
  void TearDown() override {
    stream_.reset();
    connection_.reset();
    server_.Stop();
  }

  // Opens a stream on `sink`, corked: with no prebuffer, an uncorked stream
  // plays from the moment it exists, and the first writes would be late.
  void Open(const PulseSink& sink) {
    PulseStreamOptions options;
    options.sink = sink.name;
    options.startCorked = true;
    std::string error;
    stream_ = PulseStream::Open(*connection_, {sink.rate, sink.channels, 16}, options,
                                waker_.Callback(), &error);
    ASSERT_TRUE(stream_) << error;
  }

  // Writes `samples` from frame `at` as the server asks for them, sleeping
  // between requests; uncorks the stream after the first write.
  void Feed(const std::vector<int16_t>& samples, int64_t at = 0) {
    const size_t total = samples.size() * 2;
    size_t done = 0;
    while (done < total) {
      size_t writable = 0;
      ASSERT_TRUE(waker_.WaitUntil([&] { return (writable = stream_->WritableBytes()) > 0; },
                                   std::chrono::seconds(5)))
          << "the server asked for no data; failed: " << stream_->Failed();
      const size_t bytes = std::min(writable, total - done);
      ASSERT_TRUE(stream_->WriteAt(at + static_cast<int64_t>(done) / stream_->FrameBytes(),
                                   reinterpret_cast<const uint8_t*>(samples.data()) + done,
                                   bytes));
      if (done == 0) {
        ASSERT_TRUE(stream_->Cork(false));
      }
      done += bytes;
    }
  }

  void Drain() {
    ASSERT_TRUE(stream_->StartDrain());
    ASSERT_TRUE(waker_.WaitUntil([&] { return stream_->Drained(); }, std::chrono::seconds(10)));
  }

  PulseServer server_;
  std::unique_ptr<PulseConnection> connection_;
  Waker waker_;
  std::unique_ptr<PulseStream> stream_;
};

TEST_F(PulseStreamTest, WrittenAudioReachesTheSinkBitForBit) {
  for (const PulseSink& sink : kSinks) {
    SCOPED_TRACE(sink.name);
    MonitorRecorder monitor;
    std::string error;
    ASSERT_TRUE(monitor.Start(sink.name, sink.rate, sink.channels, &error)) << error;
    Open(sink);
    const int64_t frames = sink.rate / 2 + 77;  // half a second and a few frames
    const std::vector<int16_t> played = Signal(frames, sink.channels);
    const auto started = Clock::now();
    Feed(played);
    Drain();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The play position came from the server's timing, and it ends where
    // the audio ends.
    const PulseTiming timing = stream_->Timing();
    ASSERT_TRUE(timing.valid);
    EXPECT_NEAR(static_cast<double>(timing.playedFrames), static_cast<double>(frames),
                sink.rate * 0.03);
    // Real time: it took as long as the audio lasts, give or take the
    // server's buffer.
    EXPECT_GT(seconds, 0.5 - 0.05);
    EXPECT_LT(seconds, 0.5 + 0.5);
    int64_t inserted = -1;
    EXPECT_TRUE(testing::RecordingHolds(monitor.Finish(), played, sink.channels, &inserted,
                                        &error))
        << error;
    EXPECT_EQ(0, inserted);
    stream_.reset();
  }
}

// Feeding stops: the server reports an underflow once what it held has
// played, and its clock runs on through the silence. Audio written at a
// later frame plays there: the recording holds the first part, exactly the
// silence up to that frame, and the second part.
TEST_F(PulseStreamTest, UnderflowPlaysSilenceUntilTheNextWrite) {
  MonitorRecorder monitor;
  std::string error;
  ASSERT_TRUE(monitor.Start("out44", 44100, 2, &error)) << error;
  Open(kSinks[0]);
  const int64_t quarter = 44100 / 4;
  const std::vector<int16_t> played = Signal(2 * quarter, 2);
  const std::vector<int16_t> first(played.begin(), played.begin() + quarter * 2);
  const std::vector<int16_t> second(played.begin() + quarter * 2, played.end());
  const auto started = Clock::now();
  Feed(first);
  ASSERT_TRUE(waker_.WaitUntil([&] { return stream_->Underflows() >= 1; },
                               std::chrono::seconds(2)));
  // The underflow comes once the quarter second has played.
  const double dryAfter = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_GT(dryAfter, 0.2);
  EXPECT_LT(dryAfter, 0.6);
  const int64_t dryAt = stream_->Timing().playedFrames;
  EXPECT_GE(dryAt, quarter - 44100 / 50);
  // The clock runs on through the silence.
  waker_.WaitUntil([] { return false; }, std::chrono::milliseconds(200));
  const int64_t now = stream_->Timing().playedFrames;
  EXPECT_GT(now - dryAt, 44100 * 0.2 - 44100 * 0.03);
  EXPECT_LT(now - dryAt, 44100 * 0.2 + 44100 * 0.25);
  // The rest goes 100 ms after the frame the sink is at now.
  const int64_t resumeAt = now + 44100 / 10;
  Feed(second, resumeAt);
  Drain();
  int64_t inserted = 0;
  EXPECT_TRUE(testing::RecordingHolds(monitor.Finish(), played, 2, &inserted, &error)) << error;
  EXPECT_EQ(resumeAt - quarter, inserted);
}

// A corked stream's position stands still. A flush drops what the sink
// had not read yet and says where it reads next: audio written there
// follows what it had read without a gap, as the new audio of a seek does.
TEST_F(PulseStreamTest, CorkHoldsThePositionAndFlushSaysWhereToGoOn) {
  MonitorRecorder monitor;
  std::string error;
  ASSERT_TRUE(monitor.Start("out44", 44100, 2, &error)) << error;
  Open(kSinks[0]);
  const std::vector<int16_t> before = Signal(44100 / 5, 2);
  Feed(before);
  ASSERT_TRUE(waker_.WaitUntil([&] { return stream_->Timing().playedFrames > 2000; },
                               std::chrono::seconds(2)));
  ASSERT_TRUE(stream_->Cork(true));
  waker_.WaitUntil([] { return false; }, std::chrono::milliseconds(60));
  const int64_t corkedAt = stream_->Timing().playedFrames;
  waker_.WaitUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_NEAR(static_cast<double>(stream_->Timing().playedFrames),
              static_cast<double>(corkedAt), 44100 * 0.005);
  EXPECT_EQ(0u, stream_->Underflows());
  int64_t next = -1;
  ASSERT_TRUE(stream_->Flush(&next));
  // The sink reads on from where it was, give or take its own latency.
  EXPECT_GE(next, corkedAt);
  EXPECT_LT(next, corkedAt + 44100 / 10);
  ASSERT_LT(next, 44100 / 5);
  std::vector<int16_t> after = Signal(44100 / 5, 2);
  for (int16_t& s : after) s = static_cast<int16_t>(-s);
  // A corked stream asks for nothing, but takes what it is given: a seek
  // refills it before it plays on.
  ASSERT_TRUE(stream_->WriteAt(next, after.data(), after.size() * 2));
  ASSERT_TRUE(stream_->Cork(false));
  Drain();
  const std::vector<int16_t> recording = monitor.Finish();
  std::vector<int16_t> heard(before.begin(), before.begin() + next * 2);
  heard.insert(heard.end(), after.begin(), after.end());
  int64_t inserted = 0;
  EXPECT_TRUE(testing::RecordingHolds(recording, heard, 2, &inserted, &error)) << error;
  // The only silence is the sink's own while the stream was corked: the
  // 360 ms slept, and the round trips of the flush and the cork.
  EXPECT_GT(inserted, 44100 * 0.36 - 44100 * 0.02);
  EXPECT_LT(inserted, 44100 * 0.36 + 44100 * 0.25);
}

TEST_F(PulseStreamTest, UnknownSinkIsNamed) {
  std::string error;
  auto stream = PulseStream::Open(*connection_, {44100, 2, 16}, {"no_such_sink"}, nullptr, &error);
  EXPECT_FALSE(stream);
  EXPECT_NE(std::string::npos, error.find("no_such_sink")) << error;
}

// The server killed under a playing stream: the stream and the connection
// fail at once and say why; nothing waits for ever.
TEST_F(PulseStreamTest, ServerGoneFailsTheStream) {
  Open(kSinks[0]);
  Feed(Signal(44100 / 10, 2));
  const auto killed = Clock::now();
  server_.Kill();
  ASSERT_TRUE(waker_.WaitUntil([&] { return stream_->Failed(); }, std::chrono::seconds(1)));
  EXPECT_LT(Clock::now() - killed, std::chrono::seconds(1));
  EXPECT_NE(std::string::npos, stream_->FailureReason().find(server_.server()))
      << stream_->FailureReason();
  EXPECT_EQ(0u, stream_->WritableBytes());
  EXPECT_FALSE(stream_->WriteAt(0, nullptr, 0));
  int64_t next = 0;
  EXPECT_FALSE(stream_->Flush(&next));
}

// No server where PULSE_SERVER points: a quick failure naming it.
TEST(PulseConnection, NoServerIsNamed) {
  const std::string server = "unix:/nonexistent/kvx-test/native";
  const auto started = Clock::now();
  std::string error;
  auto connection = PulseConnection::Connect(server, "kvx test", &error);
  EXPECT_FALSE(connection);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  EXPECT_NE(std::string::npos, error.find(server)) << error;
  EXPECT_EQ(std::string::npos, error.find('\n')) << error;
}

}  // namespace
}  // namespace kvx::host

namespace kvx::testing {
namespace {

// The comparison every recording test rests on: it must find a stream in a
// recording exactly, or with whole frames of silence inserted, and nothing
// else.
TEST(RecordingHolds, FindsThePlayedAudioAndNothingElse) {
  const std::vector<int16_t> played = {0, 0, 5, -5, 7, 7, 0, 0, 9, 1};  // 5 stereo frames
  struct Case {
    const char* what;
    std::vector<int16_t> recording;
    bool holds;
    int64_t inserted;
  };
  const Case cases[] = {
      {"exact, with silence around", {0, 0, 0, 0, 0, 0, 5, -5, 7, 7, 0, 0, 9, 1, 0, 0}, true, 0},
      {"a gap of two frames", {0, 0, 5, -5, 0, 0, 0, 0, 7, 7, 0, 0, 9, 1}, true, 2},
      {"one sample differs", {0, 0, 5, -5, 7, 8, 0, 0, 9, 1}, false, 0},
      {"the end is missing", {0, 0, 5, -5, 7, 7, 0, 0}, false, 0},
      {"a half-silent frame is not a gap", {0, 0, 5, -5, 0, 3, 7, 7, 0, 0, 9, 1}, false, 0},
      {"sound after the end", {0, 0, 5, -5, 7, 7, 0, 0, 9, 1, 0, 0, 4, 4}, false, 0},
      {"the recording starts too late", {5, -5, 7, 7, 0, 0, 9, 1}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t inserted = -1;
    std::string why;
    EXPECT_EQ(c.holds, RecordingHolds(c.recording, played, 2, &inserted, &why)) << why;
    if (c.holds) {
      EXPECT_EQ(c.inserted, inserted);
    }
  }
}

}  // namespace
}  // namespace kvx::testing
