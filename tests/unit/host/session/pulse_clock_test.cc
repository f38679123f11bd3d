// pulse_clock_test.cc: whole sessions of real WMA through the loaded
// plug-in, played by a private sound server on its own clock
// (host/session/pulse_clock.h, host/device/pulse_output.h), against the
// same session on the virtual clock: the server plays the virtual
// session's recording bit for bit, in real time; a pause and a seek by
// command hold and move it; a stall makes the renderer rebuffer against the
// server's clock with the audio complete; a server that goes away ends the
// session within a second, naming it.
#include "host/session/pulse_clock.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "host/device/pulse_output.h"
#include "host/loader/plugin_loader.h"
#include "host/session/session_core.h"
#include "host/session/session_driver.h"
#include "host/source/asf_source.h"
#include "tests/support/host_census.h"
#include "tests/support/pulse_monitor.h"
#include "tests/support/pulse_server.h"
#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx::host {
namespace {

using Clock = std::chrono::steady_clock;
using testing::MonitorRecorder;
using testing::PulseServer;

::testing::AssertionResult Load(PluginLoader& loader) {
  if (Failed(loader.Load(DefaultPluginPath())) ||
      Failed(loader.SetAccessPaths(DefaultAccessPaths()))) {
    return ::testing::AssertionFailure() << loader.error();
  }
  return ::testing::AssertionSuccess();
}

class PulseSession : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    std::string why;
    if (!PulseServer::Available(&why)) GTEST_SKIP() << "sound-server tests skipped: " << why;
    ASSERT_TRUE(server_.Start({{"out", 44100, 2}}, &why)) << why;
    ASSERT_TRUE(monitor_.Start("out", 44100, 2, &why)) << why;
  }
  void TearDown() override {
    monitor_.Stop();
    server_.Stop();
    HostTest::TearDown();
  }

  // The session's recording on the virtual clock: what the device plays.
  std::vector<int16_t> VirtualRecording(const std::string& fixture, SessionOptions options = {}) {
    AsfSource asf;
    EXPECT_EQ(kOk, asf.Open(testing::FixturePath(fixture))) << asf.error();
    PluginLoader loader;
    EXPECT_TRUE(Load(loader));
    SessionResult result = SessionDriver(options).Run(loader, asf);
    EXPECT_EQ(kOk, result.result) << result.error;
    return result.streams.empty() ? std::vector<int16_t>() : result.streams[0].samples;
  }

  // The same session through the server, on its clock; `during` runs on
  // this thread meanwhile.
  SessionResult PlayOnServer(const std::string& fixture, SessionOptions options,
                             const std::function<void()>& during = {}) {
    std::string why;
    std::unique_ptr<PulseOutput> output = PulseOutput::Connect({"", "out"}, &why);
    EXPECT_TRUE(output) << why;
    if (!output) return {};
    AsfSource asf;
    EXPECT_EQ(kOk, asf.Open(testing::FixturePath(fixture))) << asf.error();
    PluginLoader loader;
    EXPECT_TRUE(Load(loader));
    options.deviceMaker = [&output] { return output->MakeDevice(); };
    const auto started = Clock::now();
    std::thread side;
    if (during) side = std::thread(during);
    SessionResult result = SessionCore::PlayLoaded(loader, [&](ComRef<IUnknown> renderer) {
      SessionResult played;
      PulseClock clock(*output);
      SessionCore core(options, clock, asf, played);
      core.Play(std::move(renderer));
      return played;
    });
    seconds_ = std::chrono::duration<double>(Clock::now() - started).count();
    counts_ = output->Counts();
    if (side.joinable()) side.join();
    return result;
  }

  std::vector<int16_t> Recorded() { return monitor_.Finish(); }

  PulseServer server_;
  MonitorRecorder monitor_;
  double seconds_ = 0;
  PulseDeviceCounts counts_;  // of the last PlayOnServer
};

TEST_F(PulseSession, TheServerPlaysTheVirtualRecordingBitForBitInRealTime) {
  const std::vector<int16_t> reference = VirtualRecording("tone_44100_s.wma");
  ASSERT_FALSE(reference.empty());
  SessionResult result = PlayOnServer("tone_44100_s.wma", {});
  ASSERT_EQ(kOk, result.result) << result.error;
  EXPECT_TRUE(result.allReleased) << result.leftovers;
  EXPECT_TRUE(result.unloaded);
  const double audioSeconds = static_cast<double>(reference.size()) / 2 / 44100;
  EXPECT_GT(seconds_, audioSeconds - 0.05);
  EXPECT_LT(seconds_, audioSeconds + 0.5);
  EXPECT_EQ(0u, result.rebuffers.size());
  // The time syncs followed the server's clock: one every 100 ms of it.
  EXPECT_NEAR(static_cast<double>(result.timeSyncs), audioSeconds * 10, 6);
  int64_t inserted = -1;
  std::string error;
  EXPECT_TRUE(testing::RecordingHolds(Recorded(), reference, 2, &inserted, &error)) << error;
  EXPECT_EQ(0, inserted);
}

// A pause and a seek by command, as a player's keys send them: the pause
// is silence on the sink and nothing is lost across it; after the seek the
// file goes on from a second later, complete to its end.
TEST_F(PulseSession, CommandsPauseAndSeek) {
  const std::vector<int16_t> reference = VirtualRecording("tone_44100_s.wma");
  SessionControl control;
  SessionOptions options;
  options.control = &control;
  SessionResult result = PlayOnServer("tone_44100_s.wma", options, [&control] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    control.Send({SessionCommand::Kind::kPauseResume});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    control.Send({SessionCommand::Kind::kPauseResume});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    control.Send({SessionCommand::Kind::kSeekBy, 1000});
  });
  ASSERT_EQ(kOk, result.result) << result.error;
  EXPECT_TRUE(result.allReleased) << result.leftovers;
  const std::vector<int16_t> recording = Recorded();
  const testing::AudioWalk first =
      testing::WalkAudio(recording, testing::NextSound(recording, 0, 2), reference,
                         testing::NextSound(reference, 0, 2), 2);
  EXPECT_NEAR(static_cast<double>(first.insertedFrames), 44100 * 0.5, 44100 * 0.2) << "the pause";
  EXPECT_NEAR(static_cast<double>(first.playedEnd), 44100 * 1.3, 44100 * 0.3) << "the seek";
  const size_t resumed = testing::NextSound(recording, first.recordingEnd, 2);
  ASSERT_LT(resumed + 441, recording.size() / 2);
  const std::vector<int16_t> probe(recording.begin() + resumed * 2,
                                   recording.begin() + (resumed + 441) * 2);
  const std::optional<size_t> landed = testing::FindFrames(reference, probe, 2);
  ASSERT_TRUE(landed) << "the audio after the seek is not the file's";
  EXPECT_NEAR(static_cast<double>(*landed) - static_cast<double>(first.playedEnd), 44100 * 1.0,
              44100 * 0.3);
  const testing::AudioWalk rest = testing::WalkAudio(recording, resumed, reference, *landed, 2);
  EXPECT_EQ(reference.size() / 2, rest.playedEnd) << "the file to its end";
  EXPECT_EQ(recording.size() / 2, testing::NextSound(recording, rest.recordingEnd, 2));
}

// The source stalls for 5 s from 1 s, longer than it reads ahead (the
// preroll and a second): the renderer runs low on the server's clock and
// asks for a rebuffer; the device holds meanwhile, and the audio goes on
// complete. The file's first seconds: the source ends at 6.5 s.
TEST_F(PulseSession, StallRebuffersAgainstTheServersClock) {
  SessionOptions options;
  options.events = {SessionEvent::End(6500)};
  const std::vector<int16_t> reference = VirtualRecording("long_44100_s.wma", options);
  options.events = {SessionEvent::Stall(1000, 5000), SessionEvent::End(6500)};
  SessionResult result = PlayOnServer("long_44100_s.wma", options);
  ASSERT_EQ(kOk, result.result) << result.error;
  EXPECT_FALSE(result.rebuffers.empty());
  const double audioSeconds = static_cast<double>(reference.size()) / 2 / 44100;
  // The stall outlasted what the source had read ahead by most of a
  // second: playback stood that long, and the sink played silence.
  EXPECT_GT(seconds_, audioSeconds + 0.5) << "the stall held playback";
  int64_t inserted = -1;
  std::string error;
  EXPECT_TRUE(testing::RecordingHolds(Recorded(), reference, 2, &inserted, &error)) << error;
  EXPECT_GT(inserted, 44100 / 2) << "the rebuffer is silence on the sink";
  EXPECT_LT(inserted, 44100 * 2);
}

TEST_F(PulseSession, ServerGoneEndsTheSessionWithinASecond) {
  std::chrono::steady_clock::time_point killed;
  SessionResult result = PlayOnServer("long_44100_s.wma", {}, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    killed = Clock::now();
    server_.Kill();
  });
  const double afterKill = std::chrono::duration<double>(Clock::now() - killed).count();
  EXPECT_LT(afterKill, 1.0);
  EXPECT_TRUE(Failed(result.result));
  EXPECT_NE(std::string::npos, result.error.find(server_.server())) << result.error;
  EXPECT_TRUE(result.allReleased) << result.leftovers;
  EXPECT_TRUE(result.unloaded);
}

}  // namespace
}  // namespace kvx::host
