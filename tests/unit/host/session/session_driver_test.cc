// session_driver_test.cc: whole sessions on the virtual clock, through the
// renderer engine with the test format that takes PCM packets as they are:
// the call order, the recording, and what a stall, a seek, a pause, a lost
// packet, a failing source and a format change do to the session. Then the
// loaded plug-in path, released and unloaded.
#include "host/session/session_driver.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "host/loader/plugin_loader.h"
#include "host/source/scripted_source.h"
#include "tests/support/driver_cases.h"
#include "tests/support/host_census.h"
#include "tests/unit/renderer/scripted_format.h"

namespace kvx {
namespace host {
namespace {

using Kind = SessionCall::Kind;

// 16-bit stereo at 8000 Hz, 20 ms packets, a 1 s preroll: the source reads
// 2 s ahead.
constexpr uint32_t kChannels = 2;
constexpr uint32_t kRate = 8000;
constexpr int64_t kFramesPerMs = kRate / 1000;
constexpr uint32_t kPacketMs = 20;
constexpr uint32_t kPrerollMs = 1000;
constexpr uint32_t kLeadMs = kPrerollMs + 1000;

class SessionTest : public HostTest {
 protected:
  // `seconds` of counting PCM from `startMs`.
  static std::vector<SourcePacket> Packets(uint32_t seconds, uint32_t startMs = 0) {
    return CountingPcmPackets(kChannels, kRate, startMs, kPacketMs, seconds * 1000 / kPacketMs);
  }
  // A session of the test renderer over `packets`; the renderer is handed
  // over, so the driver's census check sees it die.
  SessionResult Play(std::vector<SourcePacket> packets, SessionOptions options = {}) {
    ScriptedSource source(PcmHeader(kChannels, kRate, kPrerollMs), std::move(packets));
    return Play(source, std::move(options));
  }
  SessionResult Play(StreamSource& source, SessionOptions options = {}) {
    auto* renderer = new testing::ScriptedRenderer(&control);
    SessionDriver driver(std::move(options));
    SessionResult result =
        driver.Run(QueryAs<IUnknown>(static_cast<IPlugin*>(renderer), kIidUnknown), source);
    EXPECT_TRUE(result.allReleased) << result.leftovers;
    return result;
  }

  static std::vector<SessionCall> CallsOf(const SessionResult& result, Kind kind) {
    std::vector<SessionCall> out;
    for (const SessionCall& call : result.calls) {
      if (call.kind == kind) out.push_back(call);
    }
    return out;
  }
  // Expects `samples` from `at` on to be the counting PCM of the stream's
  // frames [fromMs, toMs).
  static void ExpectCounting(const std::vector<int16_t>& samples, size_t at, int64_t fromMs,
                             int64_t toMs) {
    ASSERT_GE(samples.size(), at + static_cast<size_t>((toMs - fromMs) * kFramesPerMs * kChannels));
    for (int64_t f = fromMs * kFramesPerMs; f < toMs * kFramesPerMs; ++f) {
      for (uint32_t c = 0; c < kChannels; ++c) {
        ASSERT_EQ(CountingSample(f, c), samples[at++]) << "frame " << f << ", channel " << c;
      }
    }
  }

  testing::ScriptControl control;
};

// The session drives a renderer as the renderer driver says every host
// does (tests/support/driver_cases.h).
TEST_F(SessionTest, DrivesTheRendererInTheDriversOrder) {
  for (const testing::DriverCase& c : testing::DriverCases()) {
    SCOPED_TRACE(c.what);
    std::vector<testing::CallKind> calls;
    ScriptedSource source(PcmHeader(kChannels, kRate, kPrerollMs), Packets(3));
    const SessionResult result =
        SessionDriver().Run(testing::MakeFakeRenderer(c.script, &calls), source);
    EXPECT_EQ(c.opens, Succeeded(result.result)) << result.error;
    EXPECT_TRUE(result.allReleased) << result.leftovers;
    EXPECT_EQ("", testing::CheckDriverCalls(c, calls));
  }
}

TEST_F(SessionTest, PlaysAStreamToItsEndInTheHostsCallOrder) {
  const SessionResult result = Play(Packets(3));
  EXPECT_EQ(kOk, result.result) << result.error;

  // The set-up and the preroll, in order.
  std::vector<Kind> opening;
  for (const SessionCall& call : result.calls) {
    if (call.kind == Kind::kOnPlaybackBegin) break;
    if (call.kind != Kind::kOnStreamPacket && call.kind != Kind::kInitStatistics) {
      opening.push_back(call.kind);
    }
  }
  EXPECT_EQ((std::vector<Kind>{Kind::kAttachHost, Kind::kOpenStream, Kind::kOnStreamHeader,
                               Kind::kOnBuffering}),
            opening);
  const auto begin = std::find_if(result.calls.begin(), result.calls.end(), [](const SessionCall& c) {
    return c.kind == Kind::kOnPlaybackBegin;
  });
  ASSERT_NE(result.calls.end(), begin);
  EXPECT_EQ(size_t{kPrerollMs / kPacketMs},
            std::count_if(result.calls.begin(), begin,
                          [](const SessionCall& c) { return c.kind == Kind::kOnStreamPacket; }))
      << "the packets up to the preroll come before playback begins";

  // Packets come no further ahead than the lead; time syncs every 100 ms.
  for (const SessionCall& packet : CallsOf(result, Kind::kOnStreamPacket)) {
    ASSERT_LT(packet.first, packet.positionMs + kLeadMs) << "packet at " << packet.first;
  }
  const std::vector<SessionCall> syncs = CallsOf(result, Kind::kOnTimeSync);
  ASSERT_GE(syncs.size(), 30u);
  for (size_t i = 0; i + 1 < 30; ++i) EXPECT_EQ(i * 100, syncs[i].first);

  // The end: the packets end once, after the last one; the stream closes last.
  const std::vector<SessionCall> ends = CallsOf(result, Kind::kOnPacketsEnd);
  ASSERT_EQ(1u, ends.size());
  EXPECT_EQ(Kind::kCloseStream, result.calls.back().kind);
  EXPECT_EQ(3000u, result.endPositionMs) << "played out exactly what was written";
  EXPECT_EQ(150u, result.packetsDelivered);

  // What the device played is the stream, sample for sample.
  ASSERT_EQ(1u, result.streams.size());
  const StreamRecording& recording = result.streams[0];
  EXPECT_EQ(0, recording.startFrame);
  EXPECT_EQ(size_t{3000 * kFramesPerMs * kChannels}, recording.samples.size());
  ExpectCounting(recording.samples, 0, 0, 3000);
  EXPECT_EQ(0u, result.underruns);
  EXPECT_EQ(0u, result.refusals);
  EXPECT_TRUE(result.rebuffers.empty());
  EXPECT_GE(result.writes, 150u);
}

TEST_F(SessionTest, ClockStartsAtTheFirstPacket) {
  const SessionResult result = Play(Packets(2, 5000));
  EXPECT_EQ(kOk, result.result) << result.error;
  ASSERT_EQ(1u, result.streams.size());
  EXPECT_EQ(5000 * kFramesPerMs, result.streams[0].startFrame) << "no silence before the stream";
  EXPECT_EQ(size_t{2000 * kFramesPerMs * kChannels}, result.streams[0].samples.size());
  EXPECT_EQ(5000u, CallsOf(result, Kind::kOnTimeSync)[0].first);
  EXPECT_EQ(7000u, result.endPositionMs);
}

// The source stalls longer than it reads ahead: the renderer runs out of
// packets and reports a rebuffer, which stops the clock before the device
// runs dry, so nothing is lost.
TEST_F(SessionTest, StallStartsARebufferThatStopsTheClock) {
  SessionOptions options;
  options.events = {SessionEvent::Stall(1000, 4000)};
  const SessionResult result = Play(Packets(5), options);
  EXPECT_EQ(kOk, result.result) << result.error;

  ASSERT_EQ(2u, result.rebuffers.size());
  EXPECT_EQ(0u, result.rebuffers[0].available);
  EXPECT_EQ(1u, result.rebuffers[1].available);
  EXPECT_EQ(2u, CallsOf(result, Kind::kOnBuffering).size()) << "the preroll's and the rebuffer's";
  EXPECT_GT(result.elapsedMs, result.endPositionMs + 1000) << "the clock stood still";
  EXPECT_EQ(5000u, result.endPositionMs);

  const StreamRecording& recording = result.streams.at(0);
  EXPECT_EQ(0u, result.underruns);
  EXPECT_EQ(size_t{5000 * kFramesPerMs * kChannels}, recording.samples.size());
  ExpectCounting(recording.samples, 0, 0, 5000);
  EXPECT_GT(result.dryNotifications, 0u);
}

// A source that says it waits for late data while its reads are within
// [from, to): a server that sent nothing for a while, seen from the host.
class StarvingSource final : public StreamSource {
 public:
  StarvingSource(StreamSource& inner, std::vector<std::pair<size_t, size_t>> waits)
      : inner_(inner), waits_(std::move(waits)) {}
  ComRef<Values> Header() override { return inner_.Header(); }
  Result NextPacket(SourcePacket* packet, bool* end) override {
    ++reads_;
    return inner_.NextPacket(packet, end);
  }
  Result Seek(uint32_t ms) override { return inner_.Seek(ms); }
  std::optional<uint32_t> LeadMs() const override { return inner_.LeadMs(); }
  bool Starved() const override {
    return std::any_of(waits_.begin(), waits_.end(),
                       [this](const auto& w) { return reads_ >= w.first && reads_ < w.second; });
  }

 private:
  StreamSource& inner_;
  const std::vector<std::pair<size_t, size_t>> waits_;
  size_t reads_ = 0;
};

// Each wait of the source while the stream plays tells the renderer it is
// buffering, once; the preroll's OnBuffering stays the first, and what is
// played does not change.
TEST_F(SessionTest, ASourceThatWaitsForLateDataTellsTheRendererOncePerWait) {
  ScriptedSource inner(PcmHeader(kChannels, kRate, kPrerollMs), Packets(5));
  // Reads 120 to 130 (2.4 s on) and 180 to 200 (3.6 s on): well after the
  // preroll's packets (1 s and the lead read ahead of the play position).
  StarvingSource source(inner, {{120, 130}, {180, 200}});
  const SessionResult result = Play(source);
  EXPECT_EQ(kOk, result.result) << result.error;
  const std::vector<SessionCall> buffering = CallsOf(result, Kind::kOnBuffering);
  ASSERT_EQ(3u, buffering.size()) << "the preroll's and one per wait";
  const auto begin = std::find_if(result.calls.begin(), result.calls.end(),
                                  [](const SessionCall& c) { return c.kind == Kind::kOnPlaybackBegin; });
  const auto firstAfterBegin = std::find_if(begin, result.calls.end(), [](const SessionCall& c) {
    return c.kind == Kind::kOnBuffering;
  });
  EXPECT_NE(result.calls.end(), firstAfterBegin) << "the waits come after the start";
  EXPECT_TRUE(result.rebuffers.empty()) << "no rebuffer: the packets came in time";
  ASSERT_EQ(1u, result.streams.size());
  ExpectCounting(result.streams[0].samples, 0, 0, 5000);
}

// The target falls inside a packet: the source goes back to that packet,
// whose block the device refuses as overlapping the target, and the
// renderer cuts it to begin there.
TEST_F(SessionTest, SeekDropsWhatWasNotPlayedAndGoesOnFromTheTarget) {
  SessionOptions options;
  options.events = {SessionEvent::Seek(1000, 2510)};
  const SessionResult result = Play(Packets(4), options);
  EXPECT_EQ(kOk, result.result) << result.error;

  // OnSeekBegin and OnSeekEnd follow each other; packets come from the one
  // holding the target.
  const auto seek = std::find_if(result.calls.begin(), result.calls.end(), [](const SessionCall& c) {
    return c.kind == Kind::kOnSeekBegin;
  });
  ASSERT_NE(result.calls.end(), seek);
  EXPECT_EQ(1000u, seek->first);
  EXPECT_EQ(2510u, seek->second);
  ASSERT_EQ(Kind::kOnSeekEnd, (seek + 1)->kind);
  ASSERT_EQ(Kind::kOnStreamPacket, (seek + 2)->kind);
  EXPECT_EQ(2500u, (seek + 2)->first);

  const StreamRecording& recording = result.streams.at(0);
  ASSERT_EQ(1u, recording.jumps.size());
  EXPECT_EQ(1000 * kFramesPerMs, recording.jumps[0].recordingFrame);
  EXPECT_EQ(2510 * kFramesPerMs, recording.jumps[0].toFrame);
  EXPECT_EQ(size_t{2490 * kFramesPerMs * kChannels}, recording.samples.size());
  ExpectCounting(recording.samples, 0, 0, 1000);
  ExpectCounting(recording.samples, 1000 * kFramesPerMs * kChannels, 2510, 4000);
  EXPECT_EQ(1u, result.refusals) << "the block before the target";
  EXPECT_EQ(0u, result.underruns);
}

TEST_F(SessionTest, PauseStopsTheClockAndTimeSyncResumesIt) {
  SessionOptions options;
  options.events = {SessionEvent::Pause(500, 1500)};
  const SessionResult result = Play(Packets(2), options);
  EXPECT_EQ(kOk, result.result) << result.error;

  const std::vector<SessionCall> pauses = CallsOf(result, Kind::kOnPause);
  ASSERT_EQ(1u, pauses.size());
  EXPECT_EQ(500u, pauses[0].first);
  // The first sync after the pause comes when it ends, at the same position.
  const std::vector<SessionCall> syncs = CallsOf(result, Kind::kOnTimeSync);
  const auto resumed = std::find_if(syncs.begin(), syncs.end(), [&](const SessionCall& c) {
    return c.elapsedMs > pauses[0].elapsedMs;
  });
  ASSERT_NE(syncs.end(), resumed);
  EXPECT_EQ(500u, resumed->first);
  EXPECT_EQ(pauses[0].elapsedMs + 1500, resumed->elapsedMs);
  EXPECT_EQ(result.endPositionMs + 1500, result.elapsedMs);
  ExpectCounting(result.streams.at(0).samples, 0, 0, 2000);
  EXPECT_EQ(0u, result.underruns);
}

TEST_F(SessionTest, LostPacketIsDeliveredAsLost) {
  std::vector<SourcePacket> packets = Packets(1);
  packets[10].lost = true;
  const SessionResult result = Play(std::move(packets));
  EXPECT_EQ(1u, result.packetsLost);
  const std::vector<SessionCall> delivered = CallsOf(result, Kind::kOnStreamPacket);
  ASSERT_EQ(50u, delivered.size());
  for (const SessionCall& call : delivered) {
    EXPECT_EQ(call.first == 10 * kPacketMs ? 1u : 0u, call.second) << "packet at " << call.first;
  }
}

// A source fooled into a time days away: the bound on what one session
// plays stops it there, with the reason, and lets go of everything; within
// the bound the same kind of jump plays to the end.
TEST_F(SessionTest, PlayBoundStopsASessionWhoseTimesRunAway) {
  struct Case {
    const char* what;
    uint64_t boundMs;
    uint32_t lastPacketAtMs;
    Result result;
  };
  const Case cases[] = {
      {"a packet three days on", 3000, 3u * 86400 * 1000, kFail},
      {"a packet 2 s on, inside the bound", 5000, 3000, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SourcePacket> packets = Packets(1);
    std::vector<SourcePacket> late = Packets(1, c.lastPacketAtMs);
    packets.push_back(late.front());
    ScriptedSource source(PcmHeader(kChannels, kRate, kPrerollMs), std::move(packets));
    // A lead as long as a damaged preroll asks: the late packet arrives at
    // once, and the device fills the gap before it with silence.
    source.SetLeadMs(4u * 86400 * 1000);
    SessionOptions options;
    options.maxPlayedMs = c.boundMs;
    const SessionResult result = Play(source, options);
    EXPECT_EQ(c.result, result.result) << result.error;
    const uint64_t playedMs =
        static_cast<uint64_t>(result.streams.at(0).counts.framesPlayed / kFramesPerMs);
    EXPECT_LE(playedMs, c.boundMs + options.stepMs);
    if (c.result == kFail) {
      EXPECT_EQ("the devices reached the bound of " + std::to_string(c.boundMs) +
                    " ms on what one session plays",
                result.error);
      EXPECT_GE(playedMs, c.boundMs);
    }
  }
}

TEST_F(SessionTest, FailingSourceEndsTheStreamAndSaysWhy) {
  ScriptedSource source(PcmHeader(kChannels, kRate, kPrerollMs), Packets(2));
  source.FailAfter(70);
  const SessionResult result = Play(source);
  EXPECT_EQ(kFail, result.result);
  EXPECT_NE(std::string::npos, result.error.find("source")) << result.error;
  EXPECT_EQ(70u, result.packetsDelivered);
  EXPECT_EQ(1u, CallsOf(result, Kind::kOnPacketsEnd).size()) << "ended as at the source's end";
  EXPECT_EQ(Kind::kCloseStream, result.calls.back().kind);
  ExpectCounting(result.streams.at(0).samples, 0, 0, 70 * kPacketMs);
}

TEST_F(SessionTest, RefusedHeaderEndsTheSessionAndReleasesEverything) {
  ComRef<Values> header = PcmHeader(kChannels, kRate);
  header->SetUInt32("StreamVersion", 0xF0000000u);  // a major version no renderer plays
  ScriptedSource source(header, Packets(1));
  const SessionResult result = Play(source);
  EXPECT_TRUE(Failed(result.result));
  EXPECT_NE(std::string::npos, result.error.find("stream header")) << result.error;
  EXPECT_EQ(0u, result.packetsDelivered);
  EXPECT_EQ(Kind::kCloseStream, result.calls.back().kind);
}

// The format changes at the 50th block (1 s), which is decoded ahead
// while the clock is still at 0: the renderer opens a second stream, whose
// clock starts where the session is, and its first block goes at 1 s after
// a gap of silence. The first stream plays out what it holds and then
// stops, without underruns.
TEST_F(SessionTest, FormatChangeOpensASecondStream) {
  control.mayChangeFormat = true;
  control.formatAtBlock[50] = PcmFormat{1, 16, kRate, 4096};
  const SessionResult result = Play(Packets(2));
  EXPECT_EQ(kOk, result.result) << result.error;
  ASSERT_EQ(2u, result.streams.size());
  const StreamRecording& second = result.streams[1];
  ASSERT_TRUE(second.format);
  EXPECT_EQ(1u, second.format->channels);
  const SessionCall firstSync = CallsOf(result, Kind::kOnTimeSync).at(0);
  EXPECT_EQ(static_cast<int64_t>(firstSync.positionMs) * kFramesPerMs, second.startFrame);
  const auto placed = std::find_if(second.writes.begin(), second.writes.end(),
                                   [](const WriteRecord& w) { return w.placedAtFrame >= 0; });
  ASSERT_NE(second.writes.end(), placed);
  EXPECT_EQ(1000 * kFramesPerMs, placed->placedAtFrame);
  EXPECT_EQ(1000 * kFramesPerMs - second.startFrame, placed->gapFrames);
  EXPECT_EQ(0u, result.underruns) << "neither stream ran dry";
  ExpectCounting(result.streams[0].samples, 0, 0, 1000);
  EXPECT_EQ(size_t{1000 * kFramesPerMs * kChannels}, result.streams[0].samples.size());
}

TEST_F(SessionTest, StatisticsAreRefreshedEverySecond) {
  SessionOptions options;
  options.context = HostContext::Create();
  const SessionResult result = Play(Packets(3), options);
  const std::vector<SessionCall> init = CallsOf(result, Kind::kInitStatistics);
  ASSERT_EQ(1u, init.size());
  EXPECT_EQ(options.context->registry().FindIdByName("Player.Source0.Renderer"), init[0].first)
      << "the renderer is given its node";
  EXPECT_NE(0u, init[0].first);
  EXPECT_EQ(result.elapsedMs / 1000, result.statisticsRefreshes);
  // One more at the end of the stream, so the result keeps the last values.
  EXPECT_EQ(result.statisticsRefreshes + 1, CallsOf(result, Kind::kRefreshStatistics).size());
  EXPECT_FALSE(result.statistics.empty());

  HostFeatures without;
  without.registry = false;
  options.context = HostContext::Create(without);
  const SessionResult quiet = Play(Packets(1), options);
  EXPECT_TRUE(CallsOf(quiet, Kind::kInitStatistics).empty()) << "no registry, no statistics";
  EXPECT_EQ(0u, quiet.statisticsRefreshes);
}

// A renderer of a loaded library that cannot play (the stand-in plug-in
// answers IUnknown only): the session says so, releases it and unloads.
TEST_F(SessionTest, LoadedPluginIsReleasedAndUnloaded) {
  PluginLoader loader;
  ASSERT_EQ(kOk, loader.Load(std::string(KVX_TEST_LIB_DIR) + "kvx_host_fake_plugin.so"))
      << loader.error();
  ScriptedSource source(PcmHeader(kChannels, kRate), Packets(1));
  SessionDriver driver;
  const SessionResult result = driver.Run(loader, source);
  EXPECT_EQ(kNoInterface, result.result);
  EXPECT_NE(std::string::npos, result.error.find("IRenderer")) << result.error;
  EXPECT_TRUE(result.allReleased) << result.leftovers;
  ASSERT_TRUE(result.canUnload);
  EXPECT_EQ(kOk, *result.canUnload);
  EXPECT_TRUE(result.unloaded);
  EXPECT_FALSE(loader.loaded());
}

TEST_F(SessionTest, WithoutRecordsOnlyTheCountsAreKept) {
  const SessionResult full = Play(Packets(2));
  SessionOptions options;
  options.keepRecords = false;
  options.keepWriteBytes = false;
  const SessionResult counted = Play(Packets(2), options);
  ASSERT_EQ(kOk, counted.result) << counted.error;
  EXPECT_TRUE(counted.calls.empty());
  ASSERT_EQ(1u, counted.streams.size());
  EXPECT_TRUE(counted.streams[0].writes.empty());
  // The same session all the same: the same totals and the same audio.
  EXPECT_EQ(full.writes, counted.writes);
  EXPECT_EQ(full.refusals, counted.refusals);
  EXPECT_EQ(full.underruns, counted.underruns);
  EXPECT_EQ(full.packetsDelivered, counted.packetsDelivered);
  EXPECT_EQ(full.streams[0].samples, counted.streams[0].samples);
  EXPECT_TRUE(counted.allReleased) << counted.leftovers;
}

// Everything a session's result says but the recorded samples, one line
// per item, for two sessions that must have been the same.
std::string Transcript(const SessionResult& r) {
  std::string out;
  const auto line = [&out](std::initializer_list<int64_t> values) {
    for (int64_t v : values) out += std::to_string(v) + " ";
    out += "\n";
  };
  out += r.error + "\n";
  line({r.result, r.writes, r.refusals, r.underruns, static_cast<int64_t>(r.underrunMs),
        r.dryNotifications, r.packetsDelivered, r.packetsLost, r.timeSyncs, r.statisticsRefreshes,
        static_cast<int64_t>(r.endPositionMs), static_cast<int64_t>(r.elapsedMs)});
  for (const SessionCall& c : r.calls) {
    line({static_cast<int64_t>(c.kind), c.first, c.second, c.result,
          static_cast<int64_t>(c.elapsedMs), static_cast<int64_t>(c.positionMs)});
  }
  for (const RebufferReport& b : r.rebuffers) {
    line({static_cast<int64_t>(b.channel), b.needed, b.available});
  }
  for (const RegistryEntry& e : r.statistics) {
    out += e.name + " " + e.text.value_or("") + " ";
    line({e.integer, e.writes});
  }
  for (const StreamRecording& s : r.streams) {
    line({s.startFrame, static_cast<int64_t>(s.samples.size()), s.counts.accepted,
          s.counts.refused, s.counts.underruns, s.counts.underrunFrames,
          s.counts.dryNotifications, s.counts.framesPlayed});
    for (const RecordingJump& j : s.jumps) line({j.recordingFrame, j.fromFrame, j.toFrame});
    for (const WriteRecord& w : s.writes) {
      line({w.hasBuffer, w.time, w.kind, w.result, w.expectedBefore, w.expectedAfter,
            w.placedAtFrame, static_cast<int64_t>(w.outcome), w.gapFrames,
            static_cast<int64_t>(w.size)});
    }
    for (const UnderrunRecord& u : s.underruns) line({u.startFrame, u.frames});
    for (const DryRecord& d : s.dryNotifications) {
      line({d.streamTime, d.durationNeeded, d.bufferedFrames});
      for (Result rc : d.results) line({rc});
    }
  }
  return out;
}

// The virtual clock plays the steps in which only the devices' play would
// happen together with the one before them. A session must be the same
// call for call, write for write and sample for sample as with every step
// played on its own, whatever falls due between two steps: packets, time
// syncs, events, dry notifications, statistics, the bound on what is
// played, a second stream, a rate whose ms are not whole frames.
TEST_F(SessionTest, QuietStepsPlayedAsOneChangeNothing) {
  struct Case {
    const char* what;
    uint32_t rate;
    uint32_t packetMs;
    uint32_t seconds;
    std::vector<SessionEvent> events;
    uint32_t lowWaterMs = 200;
    bool statistics = false;
    uint64_t maxPlayedMs = 0;
    bool changeFormat = false;
    uint32_t resumeAtMs = 0;  // when not 0: a second of packets from here after the others
  };
  const Case cases[] = {
      {"plain", kRate, kPacketMs, 3, {}},
      {"seek, pause and stall", kRate, kPacketMs, 6,
       {SessionEvent::Seek(700, 2330), SessionEvent::Pause(2600, 450),
        SessionEvent::Stall(3100, 2500), SessionEvent::Seek(4400, 1000)}},
      {"an end scripted mid-way", kRate, kPacketMs, 4, {SessionEvent::End(1555)}},
      // Written a packet at a time, 100 ms apart: the device crosses its
      // mark between two packets.
      {"a low-water mark the device crosses between packets", kRate, 100, 4, {}, 1950},
      {"packets that stop for 2.5 s", kRate, kPacketMs, 2, {}, 200, false, 0, false, 4500},
      {"no low-water mark", kRate, 100, 3, {}, 0},
      {"statistics every second", kRate, kPacketMs, 3, {}, 200, true},
      {"the bound on what is played", kRate, kPacketMs, 3, {}, 200, false, 1234},
      {"a second stream", kRate, kPacketMs, 2, {}, 200, false, 0, true},
      {"22050 Hz: 22.05 frames per ms", 22050, 100, 2, {SessionEvent::Seek(900, 333)}, 1950},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionResult results[2];
    std::vector<uint64_t> progress[2];
    for (int merged = 0; merged < 2; ++merged) {
      control = testing::ScriptControl();
      if (c.changeFormat) {
        control.mayChangeFormat = true;
        control.formatAtBlock[50] = PcmFormat{1, 16, c.rate, 4096};
      }
      SessionOptions options;
      options.mergeQuietSteps = merged == 1;
      options.events = c.events;
      options.lowWaterMs = c.lowWaterMs;
      options.maxPlayedMs = c.maxPlayedMs;
      if (c.statistics) options.context = HostContext::Create();
      options.progress = [&progress, merged](uint64_t ms) { progress[merged].push_back(ms); };
      std::vector<SourcePacket> packets =
          CountingPcmPackets(kChannels, c.rate, 0, c.packetMs, c.seconds * 1000 / c.packetMs);
      if (c.resumeAtMs != 0) {
        for (SourcePacket& p :
             CountingPcmPackets(kChannels, c.rate, c.resumeAtMs, c.packetMs, 1000 / c.packetMs)) {
          packets.push_back(std::move(p));
        }
      }
      ScriptedSource source(PcmHeader(kChannels, c.rate, kPrerollMs), std::move(packets));
      results[merged] = Play(source, options);
    }
    EXPECT_EQ(Transcript(results[0]), Transcript(results[1]));
    ASSERT_EQ(results[0].streams.size(), results[1].streams.size());
    for (size_t i = 0; i < results[0].streams.size(); ++i) {
      EXPECT_TRUE(results[0].streams[i].samples == results[1].streams[i].samples) << "stream " << i;
    }
    EXPECT_EQ(progress[0], progress[1]);
  }
}

}  // namespace
}  // namespace host
}  // namespace kvx
