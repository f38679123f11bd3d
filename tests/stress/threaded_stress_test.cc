// threaded_stress_test.cc: real WMA through the loaded plug-in and the real
// decoder library on the host's own threads (packets, time syncs, the
// device, the controls), faster than real time. Each session has seeks,
// pauses, a stall and lost packets drawn from a seeded generator; it must
// play to its end, release everything and leave the library unloadable.
// A watchdog fails the run, saying what every thread was doing, when a
// session does not end in time (a deadlock). In the ThreadSanitizer tree a
// race report ends the process with a failure of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "host/source/asf_source.h"
#include "host/source/packet_loss.h"
#include "host/loader/plugin_loader.h"
#include "host/source/scripted_source.h"
#include "host/session/session_driver.h"
#include "host/source/switch_plan.h"
#include "host/session/threaded_session.h"
#include "tests/support/host_census.h"
#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx {
namespace host {
namespace {

using Kind = SessionCall::Kind;

// Twenty session ms per wall-clock ms: a 4 s fixture with its pauses plays
// in well under a second.
constexpr double kStressClockScale = 20.0;
// Wall-clock time a session may take before the watchdog calls it stuck:
// many times what one needs, even in the sanitizer trees on a busy machine.
constexpr auto kSessionDeadline = std::chrono::seconds(30);

// Fails the whole run when a session is still going at its deadline: a
// deadlocked session never returns, so the test cannot fail it the usual
// way. It prints the case and what each of the session's threads was
// doing, then aborts.
class Watchdog {
 public:
  Watchdog(const ThreadedSession& session, std::string what)
      : session_(session), what_(std::move(what)), thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, kSessionDeadline, [this] { return finished_; })) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kSessionDeadline);
    std::fprintf(stderr, "watchdog: %s did not end within %lld ms; stuck:\n%s", what_.c_str(),
                 static_cast<long long>(ms.count()), session_.Describe().c_str());
    std::fflush(stderr);
    std::abort();
  }

  const ThreadedSession& session_;
  const std::string what_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  std::thread thread_;  // last: it starts watching once the rest is set
};

struct StressCase {
  const char* fixture;
  uint32_t seed;
  // Move to the file's other sub-stream at this time (two_streams.wma): a
  // second audio stream opens while the threads run.
  std::optional<uint32_t> switchAtMs;
};

constexpr StressCase kStressCases[] = {
    {"tone_44100_s.wma", 1, std::nullopt},
    {"tone_44100_s.wma", 2, std::nullopt},
    {"two_streams.wma", 3, 1500},
    {"two_streams.wma", 4, std::nullopt},
    {"tone_22050_m.wma", 5, std::nullopt},
    {"tone_48000_s.wma", 6, std::nullopt},
};

// The seeded script of one session: two or three seeks, one or two pauses
// and a stall, at times inside the file, in the order they fall due.
std::vector<SessionEvent> RandomEvents(std::mt19937& random, uint32_t durationMs) {
  const uint32_t last = durationMs > 800 ? durationMs - 600 : 200;
  std::uniform_int_distribution<uint32_t> at(100, last);
  std::uniform_int_distribution<uint32_t> target(0, last);
  std::uniform_int_distribution<uint32_t> pause(50, 500);
  std::uniform_int_distribution<uint32_t> stall(300, 1500);
  std::vector<SessionEvent> events;
  const int seeks = std::uniform_int_distribution<int>(2, 3)(random);
  for (int i = 0; i < seeks; ++i) events.push_back(SessionEvent::Seek(at(random), target(random)));
  const int pauses = std::uniform_int_distribution<int>(1, 2)(random);
  for (int i = 0; i < pauses; ++i) events.push_back(SessionEvent::Pause(at(random), pause(random)));
  events.push_back(SessionEvent::Stall(at(random), stall(random)));
  std::stable_sort(events.begin(), events.end(),
                   [](const SessionEvent& a, const SessionEvent& b) { return a.atMs < b.atMs; });
  return events;
}

// The session's last calls but the statistics refreshes, for a failure
// message.
std::string LastCalls(const SessionResult& result, size_t count) {
  std::vector<SessionCall> calls;
  std::copy_if(result.calls.begin(), result.calls.end(), std::back_inserter(calls),
               [](const SessionCall& c) { return c.kind != Kind::kRefreshStatistics; });
  std::string text;
  const size_t from = calls.size() > count ? calls.size() - count : 0;
  for (size_t i = from; i < calls.size(); ++i) {
    const SessionCall& c = calls[i];
    text += "\n  at " + std::to_string(c.elapsedMs) + " ms, position " +
            std::to_string(c.positionMs) + ": call " + std::to_string(static_cast<int>(c.kind)) +
            " (" + std::to_string(c.first) + ", " + std::to_string(c.second) + ") -> " +
            std::to_string(c.result);
  }
  return text;
}

size_t CountCalls(const SessionResult& result, Kind kind) {
  return static_cast<size_t>(std::count_if(result.calls.begin(), result.calls.end(),
                                           [kind](const SessionCall& c) {
                                             return c.kind == kind;
                                           }));
}

size_t CountEvents(const std::vector<SessionEvent>& events, SessionEvent::Kind kind) {
  return static_cast<size_t>(std::count_if(
      events.begin(), events.end(), [kind](const SessionEvent& e) { return e.kind == kind; }));
}

class ThreadedStress : public HostTest {
 protected:
  // Loads the build tree's plug-in with its directories: each session
  // unloads it at its end.
  static ::testing::AssertionResult Load(PluginLoader& loader) {
    if (Failed(loader.Load(DefaultPluginPath())) ||
        Failed(loader.SetAccessPaths(DefaultAccessPaths()))) {
      return ::testing::AssertionFailure() << loader.error();
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(ThreadedStress, SessionsWithSeeksPausesStallsAndLossEndCleanly) {
  for (const StressCase& c : kStressCases) {
    const std::string what = std::string(c.fixture) + " (seed " + std::to_string(c.seed) + ")";
    SCOPED_TRACE(what);
    AsfSource asf;
    ASSERT_EQ(kOk, asf.Open(testing::FixturePath(c.fixture))) << asf.error();
    const uint16_t startKey = static_cast<uint16_t>(asf.preferredSubStream());
    const uint16_t otherKey = asf.subStreams().size() > 1 ? static_cast<uint16_t>(1 - startKey)
                                                          : startKey;
    std::vector<SubstreamSwitch> switches;
    if (c.switchAtMs) switches.push_back({*c.switchAtMs, otherKey});
    SwitchPlan selector(asf, startKey, switches);
    PacketLoss lossy(selector, 5.0, c.seed);

    std::mt19937 random(c.seed);
    SessionOptions options;
    options.events = RandomEvents(random, asf.durationMs());
    PluginLoader loader;
    ASSERT_TRUE(Load(loader));

    ThreadedSession session(options, kStressClockScale);
    SessionResult result;
    {
      Watchdog watchdog(session, what);
      result = session.Run(loader, lossy);
    }
    EXPECT_EQ(kOk, result.result) << result.error << "; the last calls:" << LastCalls(result, 40);
    EXPECT_TRUE(result.allReleased) << result.leftovers;
    ASSERT_TRUE(result.canUnload);
    EXPECT_EQ(kOk, *result.canUnload);
    EXPECT_TRUE(result.unloaded);

    // The scripted seeks and pauses reached the renderer, each seek as a
    // pair, and the stream ended the one way it may: the packets ended,
    // then the close. On a loaded machine the threads' wall clock can carry
    // the stream to its end before the last event falls due (a late seek
    // near the end), so the last one may be missing, never an extra one.
    const size_t seeks = CountEvents(options.events, SessionEvent::Kind::kSeek);
    EXPECT_LE(CountCalls(result, Kind::kOnSeekBegin), seeks);
    EXPECT_GE(CountCalls(result, Kind::kOnSeekBegin) + 1, seeks);
    EXPECT_EQ(CountCalls(result, Kind::kOnSeekBegin), CountCalls(result, Kind::kOnSeekEnd));
    const size_t pauses = CountEvents(options.events, SessionEvent::Kind::kPause);
    EXPECT_LE(CountCalls(result, Kind::kOnPause), pauses);
    EXPECT_GE(CountCalls(result, Kind::kOnPause) + 1, pauses);
    EXPECT_GE(CountCalls(result, Kind::kOnPacketsEnd), 1u);
    ASSERT_FALSE(result.calls.empty());
    EXPECT_EQ(Kind::kCloseStream, result.calls.back().kind);

    // The renderer decoded and the device played real audio.
    EXPECT_GT(result.packetsDelivered, 0u);
    EXPECT_GT(result.timeSyncs, 0u);
    ASSERT_FALSE(result.streams.empty());
    const std::vector<int16_t>& samples = result.streams.front().samples;
    EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [](int16_t s) { return s != 0; }));
    std::printf("%s: %zu seeks, %zu pauses, %u of %u packets lost, %zu rebuffer reports, "
                "%u underruns, %u refused writes, %zu audio streams\n",
                what.c_str(), CountCalls(result, Kind::kOnSeekBegin),
                CountCalls(result, Kind::kOnPause), result.packetsLost, result.packetsDelivered,
                result.rebuffers.size(), result.underruns, result.refusals, result.streams.size());
    // A switch of sub-stream opened a second audio stream, which played.
    for (const StreamRecording& stream : result.streams) EXPECT_GT(stream.counts.accepted, 0u);
  }
}

// With nothing scripted, the threads play exactly what the virtual clock
// does: the same blocks at the same times, so the same recording, frame for
// frame, as long as the device never ran dry (which a machine too busy to
// keep up could cause; the test then says so instead of comparing).
TEST_F(ThreadedStress, QuietSessionRecordsWhatTheVirtualClockRecords) {
  const std::string path = testing::FixturePath("tone_44100_s.wma");
  SessionResult virtualResult;
  {
    AsfSource asf;
    ASSERT_EQ(kOk, asf.Open(path)) << asf.error();
    SwitchPlan selector(asf, static_cast<uint16_t>(asf.preferredSubStream()));
    PluginLoader loader;
    ASSERT_TRUE(Load(loader));
    virtualResult = SessionDriver().Run(loader, selector);
  }
  ASSERT_EQ(kOk, virtualResult.result) << virtualResult.error;

  AsfSource asf;
  ASSERT_EQ(kOk, asf.Open(path)) << asf.error();
  SwitchPlan selector(asf, static_cast<uint16_t>(asf.preferredSubStream()));
  PluginLoader loader;
  ASSERT_TRUE(Load(loader));
  ThreadedSession session({}, 5.0);
  SessionResult result;
  {
    Watchdog watchdog(session, "quiet tone_44100_s.wma");
    result = session.Run(loader, selector);
  }
  ASSERT_EQ(kOk, result.result) << result.error;
  EXPECT_TRUE(result.allReleased) << result.leftovers;
  EXPECT_TRUE(result.unloaded);
  ASSERT_EQ(1u, result.streams.size());
  ASSERT_EQ(1u, virtualResult.streams.size());
  if (result.underruns > 0) {
    GTEST_SKIP() << "the device ran dry " << result.underruns
                 << " times (a busy machine): nothing to compare";
  }
  EXPECT_EQ(virtualResult.streams[0].startFrame, result.streams[0].startFrame);
  EXPECT_TRUE(virtualResult.streams[0].samples == result.streams[0].samples)
      << virtualResult.streams[0].samples.size() << " samples on the virtual clock, "
      << result.streams[0].samples.size() << " on the threads";
}

// A stream the plug-in refuses (a header without the WMA sub-stream
// table) ends the session before its threads start: the failure is named,
// and everything is released and unloaded all the same.
TEST_F(ThreadedStress, RefusedHeaderEndsTheSessionBeforeTheThreads) {
  ScriptedSource source(PcmHeader(2, 44100), CountingPcmPackets(2, 44100, 0, 20, 10));
  PluginLoader loader;
  ASSERT_TRUE(Load(loader));
  ThreadedSession session({}, kStressClockScale);
  SessionResult result;
  {
    Watchdog watchdog(session, "refused header");
    result = session.Run(loader, source);
  }
  EXPECT_TRUE(Failed(result.result));
  EXPECT_NE(std::string::npos, result.error.find("stream header")) << result.error;
  EXPECT_EQ(0u, CountCalls(result, Kind::kOnStreamPacket));
  ASSERT_FALSE(result.calls.empty());
  EXPECT_EQ(Kind::kCloseStream, result.calls.back().kind);
  EXPECT_TRUE(result.allReleased) << result.leftovers;
  EXPECT_TRUE(result.unloaded);
}

}  // namespace
}  // namespace host
}  // namespace kvx
