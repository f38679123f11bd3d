// element_trace_test.cc: kvxwmadec's trace-file in real pipelines
// (filesrc ! asfdemux ! kvxwmadec ! fakesink, in the test's own process)
// on a file with damaged blocks, with packets lost on the way (a probe on
// the element's input drops them): the trace valid for a viewer, its
// instants where the element's own counts put them, the same renderer
// events as kvx-play's trace of the same file with the same packets lost,
// and a trace that cannot be written is an error on the bus. Linked into
// the pipeline tests, whose main sets GStreamer up with the system's
// plugins.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/host_census.h"
#include "tests/support/trace_check.h"
#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx::testing {
namespace {

// What one run of a pipeline came to.
struct PipelineRun {
  bool eos = false;
  std::vector<std::string> errors;  // every error of the element on the bus, in order
  guint droppedBlocks = 0;          // the element's count at the end
  std::vector<uint64_t> dropped;    // the input buffers the probe dropped, ms
  // The first of each run of them between two buffers that reached the
  // element: the losses it can see.
  std::vector<uint64_t> noticeable;
};

// The input buffers whose times (ms) are in `lose` never reach the element.
struct Loss {
  std::set<uint64_t> lose;
  std::vector<uint64_t> dropped;
  std::vector<uint64_t> noticeable;
  bool passedAny = false;
  std::optional<uint64_t> run;  // the first of the run dropped since the last passed
};

GstPadProbeReturn DropLost(GstPad*, GstPadProbeInfo* info, gpointer data) {
  Loss* loss = static_cast<Loss*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  const uint64_t ms = GST_BUFFER_PTS(buffer) / GST_MSECOND;
  const bool drop = loss->lose.count(ms) != 0;
  if (drop) {
    loss->dropped.push_back(ms);
    if (!loss->run) loss->run = ms;
    return GST_PAD_PROBE_DROP;
  }
  if (loss->run && loss->passedAny) loss->noticeable.push_back(*loss->run);
  loss->run.reset();
  loss->passedAny = true;
  return GST_PAD_PROBE_OK;
}

// Plays `fixture` through the element with `trace` as its trace-file, the
// packets at the times in `lose` lost before it, to its end or (with
// `prerollOnly`) only until the pipeline has prerolled; then stops it.
PipelineRun PlayTraced(const std::string& fixture, const std::string& trace,
                       const std::set<uint64_t>& lose = {}, bool prerollOnly = false) {
  PipelineRun run;
  const std::string description =
      "filesrc location=\"" + FixturePath(fixture) + "\" ! asfdemux ! kvxwmadec name=dec " +
      "plugin-dir=\"" + BuildTreeDir() + "/lib/plugins\" codec-dir=\"" + BuildTreeDir() +
      "/lib/codecs\" trace-file=\"" + trace + "\" ! fakesink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_clear_error(&error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return run;
  }
  GstElement* dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
  GstPad* sink = gst_element_get_static_pad(dec, "sink");
  Loss loss;
  loss.lose = lose;
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, DropLost, &loss, nullptr);
  gst_object_unref(sink);

  gst_element_set_state(pipeline, prerollOnly ? GST_STATE_PAUSED : GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Whether to wait on after `message`.
  const auto take = [&](GstMessage* message) {
    if (message == nullptr) return false;
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    run.eos |= type == GST_MESSAGE_EOS;
    bool more = type != GST_MESSAGE_EOS && type != GST_MESSAGE_ASYNC_DONE;
    if (type == GST_MESSAGE_ERROR) {
      more = false;
      gst_message_parse_error(message, &error, nullptr);
      // The demuxer's own error after the element's failed flow is not the
      // element's.
      if (GST_MESSAGE_SRC(message) == GST_OBJECT(dec)) {
        run.errors.push_back(error != nullptr ? error->message : "an error");
      }
      g_clear_error(&error);
    }
    gst_message_unref(message);
    return more;
  };
  const auto ends = static_cast<GstMessageType>(
      GST_MESSAGE_ERROR | (prerollOnly ? GST_MESSAGE_ASYNC_DONE : GST_MESSAGE_EOS));
  while (take(gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND, ends))) {
  }
  g_object_get(dec, "dropped-blocks", &run.droppedBlocks, nullptr);
  // The trace is finished when the element stops (to READY): an error then
  // is on the bus too, until the pipeline goes to NULL.
  gst_element_set_state(pipeline, GST_STATE_READY);
  while (take(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) || gst_bus_have_pending(bus)) {
    if (GstMessage* other = gst_bus_pop(bus)) gst_message_unref(other);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  run.dropped = loss.dropped;
  run.noticeable = loss.noticeable;
  gst_object_unref(bus);
  gst_object_unref(dec);
  gst_object_unref(pipeline);
  return run;
}

// The instants on one track, in order, each one's name and arguments; the
// dry notices left out.
std::vector<std::string> TrackEvents(const json& trace, int tid) {
  std::vector<std::string> events;
  for (const json& e : trace.at("traceEvents")) {
    if (e.at("ph") == "M" || e.at("tid") != tid) continue;
    const std::string name = e.value("name", "");
    if (name == "dry notice") continue;
    events.push_back(e.at("ph").get<std::string>() + " " + name + " " +
                     e.value("args", json()).dump());
  }
  return events;
}

constexpr int kSourceTrack = 20;
constexpr int kStreamTrack = 21;

class ElementTrace : public host::HostTest {
 protected:
  void TearDown() override {
    for (const std::string& path : made_) std::remove(path.c_str());
    HostTest::TearDown();
  }
  std::string Temp(const std::string& name) {
    made_.push_back(::testing::TempDir() + "kvx_element_trace_" + std::to_string(getpid()) +
                    "_" + name);
    return made_.back();
  }
  // kvx-play's trace of `fixture` offline with `loss` (PERCENT:SEED).
  json KvxPlayTrace(const std::string& fixture, const std::string& loss) {
    const std::string path = Temp("kvx-play.json");
    // A damaged file ends with status 1; its trace is written all the same.
    (void)CommandOutput(BuildTreeDir() + "/bin/kvx-play -q -o /dev/null --loss " + loss +
                        " --trace '" + path + "' '" + FixturePath(fixture) + "' 2>/dev/null");
    return ReadTrace(path);
  }
  std::vector<std::string> made_;
};

// garbage.wma has damaged blocks; kvx-play's loss picks the packets lost,
// and the pipeline loses the same ones before the element.
TEST_F(ElementTrace, PipelineTraceIsValidAndHoldsWhatTheElementCounted) {
  const json played = KvxPlayTrace("garbage.wma", "8:5");
  std::set<uint64_t> lose;
  for (const json& e : Named(played, "lost packet")) {
    lose.insert(e.at("args").at("time ms").get<uint64_t>());
  }
  ASSERT_GE(lose.size(), 3u) << "kvx-play's loss lost too few packets to show anything";

  const std::string path = Temp("element.json");
  const PipelineRun run = PlayTraced("garbage.wma", path, lose);
  ASSERT_TRUE(run.eos);
  ASSERT_TRUE(run.errors.empty()) << run.errors.front();
  ASSERT_EQ(run.dropped.size(), lose.size()) << "the probe did not see every packet lost";
  const json t = ReadTrace(path);
  ExpectValidTraceEvents(t);

  // The element tells the renderer of a lost packet where the next one
  // comes later than expected: one instant for each run of lost packets,
  // at the time of its first (a loss before the first packet or after the
  // last shows in no time stamp).
  std::vector<uint64_t> traced;
  for (const json& e : Named(t, "lost packet")) {
    traced.push_back(e.at("args").at("time ms").get<uint64_t>());
  }
  ASSERT_GE(run.noticeable.size(), 2u);
  EXPECT_EQ(traced, run.noticeable);

  EXPECT_GT(run.droppedBlocks, 0u);
  EXPECT_EQ(Named(t, "decoder failure").size(), run.droppedBlocks);
  EXPECT_EQ(Named(t, "audio stream").size(), 1u);

  // The preroll is one span, ended by OnPlaybackBegin; the counter of what
  // lies written ahead is sampled as the time line steps.
  const std::vector<json> buffering = Named(t, "buffering");
  ASSERT_EQ(buffering.size(), 1u);
  EXPECT_GE(EndOf(t, buffering[0]), buffering[0].at("ts").get<int64_t>());
  EXPECT_GT(Named(t, "stream 0").size(), 100u);

  bool plugin = false, stream = false;
  for (const json& e : t.at("traceEvents")) {
    if (e.at("ph") != "M") continue;
    if (e.at("name") == "plugin") plugin = !e.at("args").at("version").get<std::string>().empty();
    if (e.at("name") == "stream") stream = e.at("args").at("sample rate") == 32000;
  }
  EXPECT_TRUE(plugin);
  EXPECT_TRUE(stream);
}

// Both hosts give the renderer the same file with the same packets lost
// (none first or last, none next to another, so that the element sees each
// as kvx-play's source reports it), offline: the renderer's answers are the
// same events in the same order, with the same arguments: the lost packets
// on the source's track; on the audio streams' the stream, each damaged
// block, each gap. (The times are the hosts' own: kvx-play decodes its
// preroll in no session time. The dry notices are left out: how many come
// at the end is the host's play-out, kvx-play's device clock against the
// element's input.)
TEST_F(ElementTrace, ElementAndKvxPlayTraceTheSameRendererEvents) {
  const json played = KvxPlayTrace("garbage.wma", "8:1");
  std::set<uint64_t> lose;
  for (const json& e : Named(played, "lost packet")) {
    lose.insert(e.at("args").at("time ms").get<uint64_t>());
  }
  ASSERT_GE(lose.size(), 2u);
  const std::string path = Temp("same.json");
  const PipelineRun run = PlayTraced("garbage.wma", path, lose);
  ASSERT_TRUE(run.eos);
  const json t = ReadTrace(path);
  const std::vector<std::string> stream = TrackEvents(played, kStreamTrack);
  EXPECT_EQ(TrackEvents(t, kStreamTrack), stream);
  EXPECT_EQ(TrackEvents(t, kSourceTrack), TrackEvents(played, kSourceTrack));
  EXPECT_GE(stream.size(), 3u);
}

// A trace that cannot be made stops the element at its start (the base
// class adds its own "failed to start"); one found unwritable as it goes (a
// full device), or only when it is finished, is one error on the bus
// naming the file.
TEST_F(ElementTrace, ATraceThatCannotBeWrittenIsAnErrorOnTheBus) {
  const struct {
    const char* path;
    bool prerollOnly;  // the little written by then fails only at the end
    const char* says;
    bool atStart;
  } kCases[] = {
      {"/dev/full", false, "cannot write the trace /dev/full: No space left on device", false},
      {"/dev/full", true, "cannot write the trace /dev/full: No space left on device", false},
      {"/nonexistent-dir/t.json", false, "cannot write the trace /nonexistent-dir/t.json", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + (c.prerollOnly ? ", preroll only" : ""));
    const PipelineRun run = PlayTraced("tone_44100_s.wma", c.path, {}, c.prerollOnly);
    ASSERT_GE(run.errors.size(), 1u) << "a silent loss";
    EXPECT_NE(run.errors[0].find(c.says), std::string::npos) << run.errors[0];
    if (!c.atStart) {
      EXPECT_EQ(run.errors.size(), 1u) << "one error, not one per buffer";
    }
    EXPECT_FALSE(run.eos);
  }
}

}  // namespace
}  // namespace kvx::testing
