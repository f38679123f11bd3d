// engine_session_test.cc: whole sessions through the renderer engine and the
// simulated device on the virtual clock, with the scripted format whose
// packets carry PCM: what a listener would hear after a clean run, a seek,
// a pause, a lost packet and a stall of the source.
#include <gtest/gtest.h>

#include "host/source/scripted_source.h"
#include "host/session/session_driver.h"
#include "tests/support/host_census.h"
#include "tests/unit/renderer/scripted_format.h"

namespace kvx::testing {
namespace {

constexpr uint32_t kSessionChannels = 2;
constexpr uint32_t kSessionRate = 44100;
constexpr uint32_t kPacketMs = 20;  // 882 frames: packet times stay exact

class EngineSession : public host::HostTest {
 protected:
  host::SessionResult Play(uint32_t seconds, const std::vector<host::SessionEvent>& events = {},
                           const std::vector<size_t>& lost = {}) {
    std::vector<host::SourcePacket> packets = host::CountingPcmPackets(
        kSessionChannels, kSessionRate, 0, kPacketMs, seconds * 1000 / kPacketMs);
    for (size_t index : lost) {
      packets[index].lost = true;
      packets[index].payload.clear();
    }
    host::ScriptedSource source(host::PcmHeader(kSessionChannels, kSessionRate), packets);
    host::SessionOptions options;
    options.events = events;
    host::SessionDriver driver(options);
    ComRef<IUnknown> renderer =
        QueryAs<IUnknown>(static_cast<IPlugin*>(new ScriptedRenderer(&control_)), kIidUnknown);
    return driver.Run(std::move(renderer), source);
  }

  // Frames of the recording that differ from the scripted PCM, where the
  // recording at index i should hold the source's frame `firstFrame + i`.
  static int64_t MismatchedFrames(const host::StreamRecording& rec, int64_t from, int64_t count,
                                  int64_t sourceFrame) {
    int64_t bad = 0;
    for (int64_t f = 0; f < count; ++f) {
      for (uint32_t c = 0; c < kSessionChannels; ++c) {
        size_t i = static_cast<size_t>((from + f) * kSessionChannels + c);
        if (i >= rec.samples.size() || rec.samples[i] != host::CountingSample(sourceFrame + f, c)) {
          ++bad;
          break;
        }
      }
    }
    return bad;
  }

  static int64_t Frames(uint32_t ms) { return int64_t{ms} * kSessionRate / 1000; }

  ScriptControl control_;
};

TEST_F(EngineSession, SixtySecondsPlayFrameForFrame) {
  host::SessionResult r = Play(60);
  ASSERT_EQ(kOk, r.result) << r.error;
  ASSERT_EQ(1u, r.streams.size());
  const host::StreamRecording& rec = r.streams[0];
  EXPECT_EQ(0, rec.startFrame);
  ASSERT_GE(rec.samples.size(), static_cast<size_t>(Frames(60000) * kSessionChannels));
  EXPECT_EQ(0, MismatchedFrames(rec, 0, Frames(60000), 0));
  EXPECT_EQ(0u, r.underruns);
  EXPECT_EQ(0u, r.refusals);
  EXPECT_TRUE(r.rebuffers.empty());
  EXPECT_TRUE(r.allReleased) << r.leftovers;
}

TEST_F(EngineSession, SeekContinuesFromTheTarget) {
  host::SessionResult r = Play(40, {host::SessionEvent::Seek(10000, 30000)});
  ASSERT_EQ(kOk, r.result) << r.error;
  ASSERT_EQ(1u, r.streams.size());
  const host::StreamRecording& rec = r.streams[0];
  ASSERT_EQ(1u, rec.jumps.size());
  // Up to the seek: the first ten seconds, exactly.
  const int64_t atSeek = rec.jumps[0].recordingFrame;
  EXPECT_NEAR(static_cast<double>(Frames(10000)), static_cast<double>(atSeek), Frames(kPacketMs));
  EXPECT_EQ(0, MismatchedFrames(rec, 0, atSeek, 0));
  // After it: from 30 s to the end.
  EXPECT_EQ(0, MismatchedFrames(rec, atSeek, Frames(10000), Frames(30000)));
  EXPECT_EQ(0u, r.underruns);
  EXPECT_TRUE(r.allReleased) << r.leftovers;
}

TEST_F(EngineSession, PauseChangesNothingAListenerHears) {
  host::SessionResult r = Play(10, {host::SessionEvent::Pause(4000, 2000)});
  ASSERT_EQ(kOk, r.result) << r.error;
  ASSERT_EQ(1u, r.streams.size());
  EXPECT_EQ(0, MismatchedFrames(r.streams[0], 0, Frames(10000), 0));
  EXPECT_EQ(0u, r.underruns);
  EXPECT_GE(r.elapsedMs, r.endPositionMs + 2000) << "the session clock ran on while paused";
}

TEST_F(EngineSession, LostPacketLeavesSilenceInItsPlaceOnly) {
  const size_t lost = 100;  // 2000 ms to 2020 ms
  host::SessionResult r = Play(5, {}, {lost});
  ASSERT_EQ(kOk, r.result) << r.error;
  ASSERT_EQ(1u, r.streams.size());
  const host::StreamRecording& rec = r.streams[0];
  const int64_t gapStart = Frames(2000), gapFrames = Frames(kPacketMs);
  EXPECT_EQ(0, MismatchedFrames(rec, 0, gapStart, 0));
  for (int64_t f = gapStart; f < gapStart + gapFrames; ++f) {
    ASSERT_EQ(0, rec.samples[static_cast<size_t>(f * kSessionChannels)]) << "frame " << f;
  }
  EXPECT_EQ(0, MismatchedFrames(rec, gapStart + gapFrames, Frames(2980), gapStart + gapFrames));
  EXPECT_EQ(1u, r.packetsLost);
}

TEST_F(EngineSession, StallRebuffersAndPlaysOnWithoutAGap) {
  host::SessionResult r = Play(20, {host::SessionEvent::Stall(8000, 5000)});
  ASSERT_EQ(kOk, r.result) << r.error;
  ASSERT_EQ(2u, r.rebuffers.size());
  EXPECT_EQ(1u, r.rebuffers[0].needed);
  EXPECT_EQ(0u, r.rebuffers[0].available);
  EXPECT_EQ(1u, r.rebuffers[1].needed);
  EXPECT_EQ(1u, r.rebuffers[1].available);
  ASSERT_EQ(1u, r.streams.size());
  EXPECT_EQ(0, MismatchedFrames(r.streams[0], 0, Frames(20000), 0))
      << "the device stopped with the play position, so nothing is missing";
  EXPECT_TRUE(r.allReleased) << r.leftovers;
}

}  // namespace
}  // namespace kvx::testing
