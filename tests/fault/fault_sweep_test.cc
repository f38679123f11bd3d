// fault_sweep_test.cc: the fault sweeps. A whole short session (see
// fault_session.h) runs once clean to count how often it reaches each
// fault point, then once for every k with the k-th of them failing: the
// plug-in's k-th allocation, the host factory's k-th CreateInstance, the
// stream header's k-th call, the player's k-th NewAudioStream, the audio
// stream's k-th write of a buffer and its k-th Init. Every run must end
// with nothing thrown across the interface, the renderer closed and
// released (the last Release at 0, CanUnload2 saying yes), every host
// object and every decoder released, and no failure that a call reports as
// success: a renderer that took the header has an audio stream set up, and
// the calls that must pass a failure on (the factory, AttachHost,
// OnStreamHeader) do. Each sweep prints its number of runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "tests/fault/alloc_hook.h"
#include "tests/fault/fault_session.h"
#include "tests/support/wma_fixture.h"

namespace kvx {
namespace fault {
namespace {

// One sweep: how to plan its k-th fault, and how often a clean session
// reaches its fault point.
struct SweepCase {
  const char* what;
  std::function<void(FaultPlan&, int k)> plan;
  std::function<int(const SessionOutcome&)> reached;
  // Calls that must answer with the injected failure when it lands in them.
  std::set<std::string> mustFail;
  // Why a clean session may not reach this fault point at all; null: it must.
  const char* mayBeUnreached = nullptr;
};

// What the runs of one sweep came to, by the call the fault landed in.
struct Tally {
  int runs = 0;
  std::map<std::string, std::pair<int, int>> byCarrier;  // call -> (failed, succeeded)
  int notLanded = 0;
  // How each fault that landed was accounted for: the call it landed in
  // failed; a later call failed; or the call succeeded and the session
  // played on (audio written to an initialised stream), the plug-in doing
  // without what it could not get.
  int failedThere = 0;
  int failedLater = 0;
  int playedOn = 0;
  std::set<std::string> playedOnAfter;  // the plug-in functions whose allocation failed then

  std::string Describe() const {
    std::string text;
    for (const auto& [call, counts] : byCarrier) {
      text += " " + call + " " + std::to_string(counts.first + counts.second) + " (" +
              std::to_string(counts.first) + " failed, " + std::to_string(counts.second) +
              " succeeded);";
    }
    if (notLanded > 0) text += " not reached " + std::to_string(notLanded) + ";";
    text += " reported by that call " + std::to_string(failedThere) + ", by a later call " +
            std::to_string(failedLater) + ", played on without it " + std::to_string(playedOn);
    if (!playedOnAfter.empty()) {
      text += " (failed allocation in:";
      for (const std::string& f : playedOnAfter) text += " " + f + ";";
      text += ")";
    }
    return text;
  }
};

class FaultSweepTest : public ScriptedCodecTest {
 protected:
  void SetUp() override {
    ScriptedCodecTest::SetUp();
    scripted::Behaviour& decoder = script_.instances[0];
    decoder.framesPerCall = 800;  // 100 ms at 8000 Hz: one packet
    decoder.bytesPerCall = 4 * 64;
    decoder.maxSamples = 800 * 2;
  }

  // One session; the decoder library is configured afresh for each, since
  // its script is followed by instance number.
  SessionOutcome Run(const FaultPlan& plan, bool countAllocations = false) {
    Configure(script_);
    return RunFaultSession(plan, countAllocations);
  }

  // The checks every run must pass.
  void ExpectSoundEnding(const SessionOutcome& o) {
    EXPECT_TRUE(o.escaped.empty()) << "thrown across the interface: " << o.escaped.front();
    EXPECT_TRUE(o.allReleased) << "left alive: " << o.leftovers;
    EXPECT_EQ(0, library_->LiveInstances()) << "a decoder instance was not released";
    if (o.created) {
      EXPECT_EQ(0u, o.lastRelease) << "the last Release left references";
      if (o.closeResult) {
        EXPECT_TRUE(Succeeded(*o.closeResult)) << "CloseStream " << *o.closeResult;
      }
    } else {
      EXPECT_TRUE(o.outPointerNull) << "KVXCreateInstance failed with its out-pointer set";
    }
    EXPECT_EQ(kOk, o.canUnload) << "CanUnload2 says the library is in use";
    if (o.headerTaken) {
      EXPECT_TRUE(o.streamInitialised) << "header taken without an audio stream";
    }
  }

  // Runs the sweep over k = 1..n; returns its tally.
  Tally Sweep(const SweepCase& c, int n) {
    Tally tally;
    for (int k = 1; k <= n; ++k) {
      SCOPED_TRACE(::testing::Message() << c.what << ", k = " << k);
      FaultPlan plan;
      c.plan(plan, k);
      const SessionOutcome o = Run(plan);
      ++tally.runs;
      ExpectSoundEnding(o);
      if (!o.carrier) {
        ++tally.notLanded;
        continue;
      }
      const CallRecord& carrier = *o.carrier;
      auto& counts = tally.byCarrier[carrier.call];
      (Failed(carrier.result) ? counts.first : counts.second)++;
      if (c.mustFail.count(carrier.call) != 0) {
        EXPECT_EQ(kInjectedFailure, carrier.result)
            << carrier.call << " did not pass the host's failure on";
      }
      // A failure reported as success: the call succeeded, nothing after it
      // failed, and yet the stream did not play.
      if (Failed(carrier.result)) {
        ++tally.failedThere;
      } else if (FailedAfterCarrier(o)) {
        ++tally.failedLater;
      } else {
        const bool played = o.headerTaken && o.streamInitialised && o.writes > 0;
        EXPECT_TRUE(played) << carrier.call << " succeeded with the fault in it, nothing failed "
                            << "later, and yet the stream did not play"
                            << (o.allocations.injected ? " (allocation in " +
                                                             o.allocations.failedIn + ")"
                                                       : "");
        ++tally.playedOn;
        if (o.allocations.injected) tally.playedOnAfter.insert(o.allocations.failedIn);
      }
    }
    return tally;
  }

  static bool FailedAfterCarrier(const SessionOutcome& o) {
    bool after = false;
    for (const CallRecord& call : o.calls) {
      if (after && Failed(call.result)) return true;
      if (call.carried) after = true;
    }
    return false;
  }

  static void Print(const char* what, int n, const Tally& tally) {
    std::printf("[fault sweep] %s: %d runs (k = 1..%d);%s\n", what, tally.runs, n,
                tally.Describe().c_str());
  }

  scripted::Script script_;
};

TEST_F(FaultSweepTest, CleanSessionPlaysAndCountsItsFaultPoints) {
  const SessionOutcome o = Run(FaultPlan{}, true);
  ExpectSoundEnding(o);
  for (const CallRecord& call : o.calls) {
    EXPECT_TRUE(Succeeded(call.result)) << call.call << " failed with " << call.result;
  }
  EXPECT_TRUE(o.headerTaken);
  EXPECT_GT(o.writes, 10) << "the session wrote too little to be a session";
  EXPECT_GT(o.allocations.pluginAllocations, 10u) << "the allocation hook counted nothing";
  EXPECT_FALSE(o.allocations.injected);
}

TEST_F(FaultSweepTest, EveryAllocationOfThePluginFails) {
  ASSERT_TRUE(AllocationHookReady()) << "the executable's symbol table could not be read";
  const SessionOutcome clean = Run(FaultPlan{}, true);
  const int n = static_cast<int>(clean.allocations.pluginAllocations);
  ASSERT_GT(n, 0);
  const SweepCase c{"plug-in allocations", [](FaultPlan& p, int k) { p.allocation = k; },
                    nullptr, {}};
  const Tally tally = Sweep(c, n);
  Print(c.what, n, tally);
  EXPECT_EQ(0, tally.notLanded) << "a counted allocation was not reached again";
}

TEST_F(FaultSweepTest, EveryCallOfTheHostFails) {
  const SessionOutcome clean = Run(FaultPlan{});
  ExpectSoundEnding(clean);
  const SweepCase cases[] = {
      {"host factory CreateInstance", [](FaultPlan& p, int k) { p.createInstance = k; },
       [](const SessionOutcome& o) { return o.createInstanceCalls; }, {}},
      {"host factory CreateAggregated", [](FaultPlan& p, int) { p.createAggregated = true; },
       [](const SessionOutcome& o) { return o.createAggregatedCalls > 0 ? 1 : 0; }, {}},
      {"audio stream factory CreateInstance", [](FaultPlan& p, int k) { p.streamFactory = k; },
       [](const SessionOutcome& o) { return o.streamFactoryCalls; }, {},
       "the WMA format makes its output buffers through the host context's factory"},
      {"stream header calls", [](FaultPlan& p, int k) { p.headerCall = k; },
       [](const SessionOutcome& o) { return o.headerCalls; }, {}},
      {"NewAudioStream", [](FaultPlan& p, int k) { p.newAudioStream = k; },
       [](const SessionOutcome& o) { return o.audioStreamsMade; }, {"OnStreamHeader"}},
      {"audio stream Write", [](FaultPlan& p, int k) { p.write = k; },
       [](const SessionOutcome& o) { return o.writes; }, {}},
      {"audio stream Init", [](FaultPlan& p, int k) { p.init = k; },
       [](const SessionOutcome& o) { return o.inits; }, {"OnStreamHeader"}},
  };
  int total = 0;
  for (const SweepCase& c : cases) {
    const int n = c.reached(clean);
    if (n == 0 && c.mayBeUnreached != nullptr) {
      std::printf("[fault sweep] %s: not reached (%s)\n", c.what, c.mayBeUnreached);
      continue;
    }
    EXPECT_GT(n, 0) << c.what << ": the clean session never reached it";
    const Tally tally = Sweep(c, n);
    Print(c.what, n, tally);
    EXPECT_EQ(0, tally.notLanded) << c.what << ": a fault point was not reached again";
    total += tally.runs;
  }
  std::printf("[fault sweep] host calls: %d runs in all\n", total);
}

}  // namespace
}  // namespace fault
}  // namespace kvx
