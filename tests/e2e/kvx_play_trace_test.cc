// kvx-play --trace: the Trace Event file of a scripted session (a stall
// that makes the renderer rebuffer, a seek, a pause, lost packets), read
// back with a JSON parser: valid for a trace viewer, its spans where the
// summary and the script put them, the same events offline and in real
// time, and a trace that cannot be written is an error.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/kvx_play_run.h"
#include "tests/support/trace_check.h"

namespace kvx::testing {
namespace {

using nlohmann::json;

// The session's events that the script and the source decide, without
// their times: the spans of the buffering, the seeks, the pauses and the
// stalls, and what the source delivered (which packets were lost), per
// track, in order. Left out is what depends on how fast the machine
// decodes in real time: the counters, the spans of slow calls, and the
// rebuffers and the audio streams' instants (a machine slowed down, by a
// sanitizer say, may run dry after a seek, which moves the gaps and adds
// dry notices).
std::map<int, std::vector<std::string>> Story(const json& trace) {
  std::map<int, std::vector<std::string>> story;
  for (const json& e : trace.at("traceEvents")) {
    const std::string ph = e.at("ph");
    const int tid = e.at("tid");
    const bool scripted = tid == 10 || (tid >= 12 && tid <= 14);
    if (ph == "M" || !(scripted || tid == 20)) continue;
    // Where a seek or a pause began depends on the thread's wake-up; which
    // packet was lost does not.
    story[tid].push_back(ph + " " + e.value("name", "") + (tid == 20 ? e.at("args").dump() : ""));
  }
  return story;
}

class KvxPlayTraceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& path : made_) std::remove(path.c_str());
  }
  std::string Temp(const std::string& name) {
    made_.push_back(TempPath(name));
    return made_.back();
  }
  std::vector<std::string> made_;
};

// A 6 s stall from 0.5 s outlasts what the source sent ahead: the renderer
// rebuffers. Then a seek back and a pause, with 5 % of the packets lost.
// The play position stands still in the pause and the rebuffer, so each
// span's session time less the time stood still before it is where the
// script put it.
TEST_F(KvxPlayTraceTest, OfflineTraceIsValidAndPutsTheSpansWhereTheSessionHadThem) {
  const std::string trace = Temp("offline.json"), wav = Temp("offline.wav");
  const PlayRun run = RunKvxPlay("--json --stall 0.5:6 --seek 8:7 --pause 9:0.3 --loss 5:3 -o " +
                                 Quoted(wav) + " --trace " + Quoted(trace) + " " +
                                 Quoted(FixturePath("long_44100_s.wma")));
  ASSERT_EQ(run.status, 0) << run.all();
  const json summary = json::parse(run.output);
  const json t = ReadTrace(trace);
  ExpectValidTraceEvents(t);

  const std::vector<json> stall = Named(t, "source stall");
  ASSERT_EQ(stall.size(), 1u);
  EXPECT_EQ(stall[0].at("ts"), 500000);
  EXPECT_EQ(stall[0].at("dur"), 6000000);

  const std::vector<json> rebuffers = Named(t, "rebuffer");
  ASSERT_EQ(static_cast<int>(rebuffers.size()), summary.at("rebuffers").get<int>());
  ASSERT_EQ(rebuffers.size(), 1u);
  const int64_t rebufferFrom = rebuffers[0].at("ts"), rebufferTo = EndOf(t, rebuffers[0]);
  // It begins inside the stall, once what was sent ahead has played, and
  // ends after the stall.
  EXPECT_GT(rebufferFrom, 500000);
  EXPECT_LT(rebufferFrom, 6500000);
  EXPECT_GE(rebufferTo, 6500000);
  EXPECT_EQ(rebuffers[0].at("args").at("at ms"), rebufferFrom / 1000);
  const int64_t stood = rebufferTo - rebufferFrom;

  const std::vector<json> seeks = Named(t, "seek");
  ASSERT_EQ(seeks.size(), 1u);
  EXPECT_EQ(seeks[0].at("args").at("from ms"), 8000);
  EXPECT_EQ(seeks[0].at("args").at("to ms"), 7000);
  EXPECT_EQ(seeks[0].at("ts").get<int64_t>() - stood, 8000000);
  EXPECT_GE(EndOf(t, seeks[0]), seeks[0].at("ts").get<int64_t>());

  // From 7 s again, 9 s comes 2 s of play later.
  const std::vector<json> pauses = Named(t, "pause");
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0].at("ts").get<int64_t>() - stood, 10000000);
  EXPECT_EQ(EndOf(t, pauses[0]) - pauses[0].at("ts").get<int64_t>(), 300000);

  const std::vector<json> lost = Named(t, "lost packet");
  EXPECT_GT(lost.size(), 0u);
  EXPECT_EQ(static_cast<int>(lost.size()), summary.at("packetsLost").get<int>());

  const std::vector<json> buffering = Named(t, "buffering");
  ASSERT_EQ(buffering.size(), 1u);
  EXPECT_EQ(EndOf(t, buffering[0]), 0);  // offline, the preroll takes no session time

  // The counter of the stream: what lies written ahead of the play
  // position drains in the stall, down to nothing when the rebuffer began.
  int64_t lowest = 1 << 30;
  for (const json& c : Named(t, "stream 0")) {
    if (c.at("ts") <= rebufferFrom) lowest = std::min<int64_t>(lowest, c.at("args").at("ahead ms"));
  }
  EXPECT_LT(lowest, 250);
  // The source delivers nothing while it stalls, and plenty besides.
  const std::vector<json> delivered = Named(t, "source");
  EXPECT_GT(delivered.size(), 100u);
  for (const json& c : delivered) {
    EXPECT_FALSE(c.at("ts") > 500000 && c.at("ts") < 6500000) << c;
  }

  bool plugin = false, stream = false;
  for (const json& e : t.at("traceEvents")) {
    if (e.at("ph") != "M") continue;
    if (e.at("name") == "plugin") plugin = !e.at("args").at("version").get<std::string>().empty();
    if (e.at("name") == "stream") stream = e.at("args").at("sample rate") == 44100;
  }
  EXPECT_TRUE(plugin);
  EXPECT_TRUE(stream);
}

// The same script offline and on the wall clock with the host's threads:
// the same scripted spans and the same packets lost, in the same order.
TEST_F(KvxPlayTraceTest, RealTimeGivesTheSameEventsAsOffline) {
  const std::string script = "-q --seek 1:0.5 --pause 1.5:0.3 --stall 2:0.5 --loss 5:3 ";
  const std::string file = Quoted(FixturePath("tone_44100_s.wma"));
  const std::string offline = Temp("story_offline.json"), realtime = Temp("story_realtime.json");
  const std::string wav = Temp("story.wav");
  PlayRun run =
      RunKvxPlay(script + "-o " + Quoted(wav) + " --trace " + Quoted(offline) + " " + file);
  ASSERT_EQ(run.status, 0) << run.all();
  run = RunKvxPlay(script + "--realtime -o " + Quoted(wav) + " --trace " + Quoted(realtime) +
                   " " + file);
  ASSERT_EQ(run.status, 0) << run.all();
  const json a = ReadTrace(offline), b = ReadTrace(realtime);
  ExpectValidTraceEvents(b);
  const auto story = Story(a);
  EXPECT_EQ(story, Story(b));
  EXPECT_EQ(story.count(12), 1u);  // the seek's track has its span
  EXPECT_EQ(story.count(20), 1u);  // and the source its lost packets
}

// A damaged file: each codec block the decoder could not decode is an
// instant, as many as the summary counts.
TEST_F(KvxPlayTraceTest, DecoderFailuresAreInstants) {
  const std::string trace = Temp("damaged.json");
  const PlayRun run = RunKvxPlay("--json -o /dev/null --trace " + Quoted(trace) + " " +
                                 Quoted(FixturePath("garbage.wma")));
  const json summary = json::parse(run.output);
  const int failures = summary.at("decodeFailures");
  EXPECT_GT(failures, 0) << run.all();
  const json t = ReadTrace(trace);
  ExpectValidTraceEvents(t);
  EXPECT_EQ(static_cast<int>(Named(t, "decoder failure").size()), failures);
}

// A trace found unwritable at the end (a full disk) loses none of the
// audio; one that cannot be made stops the run before anything plays.
TEST_F(KvxPlayTraceTest, ATraceThatCannotBeWrittenIsAnErrorAndTheAudioIsKept) {
  const struct {
    const char* trace;
    const char* says;
    bool audioKept;
  } kCases[] = {
      {"/dev/full", "cannot write the trace /dev/full: No space left on device", true},
      {"/nonexistent-dir/t.json", "there is no directory /nonexistent-dir", false},
  };
  const std::string wav = Temp("kept.wav");
  for (const auto& c : kCases) {
    std::remove(wav.c_str());
    const PlayRun run = RunKvxPlay("-q -o " + Quoted(wav) + " --trace " + std::string(c.trace) +
                                   " " + Quoted(FixturePath("tone_22050_s.wma")));
    EXPECT_EQ(run.status, 2) << c.trace;
    EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << "one line: " << run.errors;
    EXPECT_EQ(ReadBytes(wav).size() > 22050u, c.audioKept) << c.trace;
  }
}

}  // namespace
}  // namespace kvx::testing
