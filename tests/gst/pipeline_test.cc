// pipeline_test.cc: kvxwmadec in real pipelines with the system's plugins
// (filesrc ! asfdemux ! kvxwmadec ! appsink), in the test's own process:
// a flushing seek resumes at the file's audio for the new position, as the
// reference decoding has it at that time; push mode (pushfilesrc, where the
// demuxer marks its first buffers DISCONT) gives what pull mode gives.
#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/gst_test_env.h"
#include "tests/support/host_census.h"
#include "tests/support/pcm_compare.h"
#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx::testing {
namespace {

// What the sink received, placed on the stream's time line by the buffers'
// timestamps (silence where nothing arrived).
struct Received {
  std::vector<int16_t> timeLine;
  // Each buffer, in the order it came.
  struct Buffer {
    GstClockTime pts;
    GstClockTime duration;
    std::vector<int16_t> samples;
  };
  std::vector<Buffer> buffers;
  int rate = 0;
  int channels = 0;
  GstClockTime firstPts = GST_CLOCK_TIME_NONE;
  bool eos = false;
  std::string error;
};

class Pipeline {
 public:
  // `source` reads the file: filesrc lets the demuxer pull, pushfilesrc
  // pushes to it.
  explicit Pipeline(const std::string& file, const char* source = "filesrc") {
    const std::string description =
        std::string(source) + " location=\"" + file + "\" ! asfdemux ! kvxwmadec plugin-dir=\"" +
        BuildTreeDir() + "/lib/plugins\" codec-dir=\"" + BuildTreeDir() +
        "/lib/codecs\" ! audio/x-raw,format=S16LE ! appsink name=out sync=false";
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
    }
    if (pipeline_ != nullptr) sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
  }
  ~Pipeline() {
    if (pipeline_ != nullptr) gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (sink_ != nullptr) gst_object_unref(sink_);
    if (pipeline_ != nullptr) gst_object_unref(pipeline_);
  }
  bool ok() const { return pipeline_ != nullptr && sink_ != nullptr; }

  // Sets the state and waits for it; false on a failure.
  bool SetState(GstState state) {
    if (gst_element_set_state(pipeline_, state) == GST_STATE_CHANGE_FAILURE) return false;
    return gst_element_get_state(pipeline_, nullptr, nullptr, 20 * GST_SECOND) ==
           GST_STATE_CHANGE_SUCCESS;
  }
  bool Seek(GstClockTime to) {
    const bool sent = gst_element_seek_simple(
        pipeline_, GST_FORMAT_TIME,
        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), to);
    return sent && gst_element_get_state(pipeline_, nullptr, nullptr, 20 * GST_SECOND) ==
                       GST_STATE_CHANGE_SUCCESS;
  }
  // A flushing seek to the segment [start, stop] at `rate`.
  bool Seek(double rate, GstClockTime start, GstClockTime stop) {
    const bool sent = gst_element_seek(
        pipeline_, rate, GST_FORMAT_TIME,
        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
        GST_SEEK_TYPE_SET, static_cast<gint64>(start), GST_SEEK_TYPE_SET,
        static_cast<gint64>(stop));
    return sent && gst_element_get_state(pipeline_, nullptr, nullptr, 20 * GST_SECOND) ==
                       GST_STATE_CHANGE_SUCCESS;
  }
  // Plays to the end and places every buffer received on the time line.
  Received PlayToEnd() {
    Received got;
    if (!SetState(GST_STATE_PLAYING)) {
      got.error = "the pipeline did not go to PLAYING";
      return got;
    }
    GstAppSink* sink = GST_APP_SINK(sink_);
    while (GstSample* sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND)) {
      Place(sample, &got);
      gst_sample_unref(sample);
    }
    got.eos = gst_app_sink_is_eos(sink);
    GstBus* bus = gst_element_get_bus(pipeline_);
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      got.error = error != nullptr ? error->message : "an error";
      g_clear_error(&error);
      gst_message_unref(message);
    }
    gst_object_unref(bus);
    return got;
  }

 private:
  static void Place(GstSample* sample, Received* got) {
    GstAudioInfo info;
    if (!gst_audio_info_from_caps(&info, gst_sample_get_caps(sample))) return;
    got->rate = GST_AUDIO_INFO_RATE(&info);
    got->channels = GST_AUDIO_INFO_CHANNELS(&info);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(pts)) return;
    if (!GST_CLOCK_TIME_IS_VALID(got->firstPts)) got->firstPts = pts;
    const size_t at =
        static_cast<size_t>(gst_util_uint64_scale_round(pts, got->rate, GST_SECOND)) *
        got->channels;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    const size_t count = map.size / 2;
    if (got->timeLine.size() < at + count) got->timeLine.resize(at + count, 0);
    std::memcpy(got->timeLine.data() + at, map.data, map.size);
    const int16_t* samples = reinterpret_cast<const int16_t*>(map.data);
    got->buffers.push_back({pts, GST_BUFFER_DURATION(buffer), {samples, samples + count}});
    gst_buffer_unmap(buffer, &map);
  }

  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;
};

class KvxWmaDecPipeline : public host::HostTest {};

TEST_F(KvxWmaDecPipeline, FlushingSeekResumesAtTheFilesAudioForTheNewPosition) {
  struct Case {
    const char* fixture;
    uint64_t toMs;
  };
  // Files at the higher bit rates: at low ones the codec codes bands as
  // noise from a generator that runs on from where decoding started, so
  // after any seek (kvx-play's own too) those bands differ from a decoding
  // from the start.
  const Case cases[] = {
      {"tone_44100_s.wma", 2500}, {"tone_48000_s.wma", 3300}, {"tone_22050_s.wma", 1200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Pipeline pipeline(FixturePath(c.fixture));
    ASSERT_TRUE(pipeline.ok());
    ASSERT_TRUE(pipeline.SetState(GST_STATE_PAUSED));
    ASSERT_TRUE(pipeline.Seek(c.toMs * GST_MSECOND));
    Received got = pipeline.PlayToEnd();
    ASSERT_TRUE(got.error.empty()) << got.error;
    ASSERT_TRUE(got.eos);
    ASSERT_GT(got.rate, 0);
    // The output starts at the seek target: the demuxer resumes a little
    // before it and the base class clips to the segment.
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(got.firstPts));
    EXPECT_LE(c.toMs * GST_MSECOND, got.firstPts);
    EXPECT_GT(c.toMs * GST_MSECOND + GST_MSECOND, got.firstPts);

    const std::vector<int16_t> ref = ReferenceDecoding(c.fixture);
    const size_t offset = ReferenceOffset(c.fixture, got.rate, got.channels);
    // Once the decoder has settled (200 ms), the file's audio at the time
    // it is stamped with, to the ms of the packet the seek resumed at.
    const size_t settled =
        static_cast<size_t>((c.toMs + 200) * got.rate / 1000) * got.channels;
    ASSERT_GT(got.timeLine.size(), settled);
    EXPECT_TRUE(ShiftToReference(got.timeLine, ref, offset, settled, got.timeLine.size(),
                                 got.rate, got.channels)
                    .has_value())
        << "the audio after the seek is not the file's at its time";
  }
}

// A segment played backwards, or faster: the demuxer sends it in chunks
// (backwards: each packet on its own, the latest first; it sends none past
// the one whose audio reaches the segment's end), and the sink gets the
// segment's audio once, from its start to where the last packet's audio
// ends, the buffers touching one another (the latest first when
// backwards), each the file's audio where it is stamped (to the ms of the
// packet the decoding of its chunk started at; forwards, once the decoder
// has settled after the seek).
TEST_F(KvxWmaDecPipeline, ReverseAndFastSegmentsGiveTheirAudioOnce) {
  const char* fixture = "tone_44100_s.wma";
  const GstClockTime start = 1000 * GST_MSECOND, stop = 3000 * GST_MSECOND;
  for (double rate : {-1.0, -2.0, 2.0}) {
    SCOPED_TRACE(::testing::Message() << "rate " << rate);
    Pipeline pipeline(FixturePath(fixture));
    ASSERT_TRUE(pipeline.ok());
    ASSERT_TRUE(pipeline.SetState(GST_STATE_PAUSED));
    ASSERT_TRUE(pipeline.Seek(rate, start, stop));
    const Received got = pipeline.PlayToEnd();
    ASSERT_TRUE(got.error.empty()) << got.error;
    ASSERT_TRUE(got.eos);
    ASSERT_GT(got.buffers.size(), 2u);
    const std::vector<int16_t> ref = ReferenceDecoding(fixture);
    const size_t offset = ReferenceOffset(fixture, got.rate, got.channels);
    const auto sampleAt = [&](GstClockTime t) {
      return static_cast<size_t>(gst_util_uint64_scale_round(t, got.rate, GST_SECOND)) *
             got.channels;
    };
    // Each buffer placed by its samples, from the segment's end back (or
    // its start on): the stamps touching says they agree.
    std::vector<int16_t> timeLine(sampleAt(stop) + got.channels, 0);
    const Received::Buffer& latest = rate < 0 ? got.buffers.front() : got.buffers.back();
    const GstClockTime end = latest.pts + latest.duration;
    EXPECT_LT(stop, end + 50 * GST_MSECOND) << "up to the segment's end, but for one packet";
    size_t at = rate < 0 ? sampleAt(end) : sampleAt(start);
    size_t total = 0;
    for (size_t i = 0; i < got.buffers.size(); ++i) {
      const Received::Buffer& b = got.buffers[i];
      SCOPED_TRACE(::testing::Message() << "buffer " << i << " at " << b.pts);
      ASSERT_GE(b.pts, start);
      ASSERT_LE(b.pts + b.duration, stop);
      if (i > 0) {
        const Received::Buffer& before = got.buffers[i - 1];
        const GstClockTimeDiff gap = rate < 0 ? GST_CLOCK_DIFF(b.pts + b.duration, before.pts)
                                              : GST_CLOCK_DIFF(before.pts + before.duration, b.pts);
        ASSERT_LT(std::llabs(gap), static_cast<long long>(GST_MSECOND)) << "touches its neighbour";
      }
      if (rate < 0) at -= std::min(at, b.samples.size());
      ASSERT_LE(at + b.samples.size(), timeLine.size());
      std::copy(b.samples.begin(), b.samples.end(), timeLine.begin() + static_cast<std::ptrdiff_t>(at));
      const bool settled = rate < 0 || b.pts >= start + 200 * GST_MSECOND;
      EXPECT_TRUE(!settled || ShiftToReference(timeLine, ref, offset, at, at + b.samples.size(),
                                               got.rate, got.channels)
                                  .has_value())
          << "not the file's audio at its time";
      if (rate > 0) at += b.samples.size();
      total += b.samples.size();
    }
    const Received::Buffer& earliest = rate < 0 ? got.buffers.back() : got.buffers.front();
    EXPECT_EQ(start, earliest.pts) << "from the segment's start";
    EXPECT_LE(std::llabs(static_cast<long long>(total) -
                         static_cast<long long>(sampleAt(end) - sampleAt(start))),
              static_cast<long long>(got.rate / 1000 * got.channels))
        << "the segment's audio, once";
  }
}

TEST_F(KvxWmaDecPipeline, PushModeGivesPullModesSamplesAtPullModesTimes) {
  for (const char* fixture :
       {"tone_22050_s.wma", "tone_44100_s.wma", "tone_8000_m.wma", "noise_44100_s.wma"}) {
    SCOPED_TRACE(fixture);
    Pipeline pull(FixturePath(fixture), "filesrc");
    Pipeline push(FixturePath(fixture), "pushfilesrc");
    ASSERT_TRUE(pull.ok());
    ASSERT_TRUE(push.ok());
    const Received pulled = pull.PlayToEnd();
    const Received pushed = push.PlayToEnd();
    ASSERT_TRUE(pulled.error.empty()) << pulled.error;
    ASSERT_TRUE(pushed.error.empty()) << pushed.error;
    ASSERT_TRUE(pulled.eos);
    ASSERT_TRUE(pushed.eos);
    ASSERT_FALSE(pulled.timeLine.empty());
    EXPECT_EQ(pulled.firstPts, pushed.firstPts);
    EXPECT_EQ(pulled.rate, pushed.rate);
    EXPECT_EQ(pulled.channels, pushed.channels);
    EXPECT_EQ(pulled.timeLine.size(), pushed.timeLine.size());
    EXPECT_TRUE(pulled.timeLine == pushed.timeLine)
        << "push mode placed other samples on the time line than pull mode";
  }
}

// The shared objects the process has mapped, each counted once.
size_t MappedLibraries() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> libraries;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) {
      libraries.insert(line.substr(slash));
    }
  }
  return libraries.size();
}

// The process's resident set, in kB.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Plays `file` through the element into a fakesink; false on an error.
bool RunOnce(const std::string& file) {
  const std::string description = "filesrc location=\"" + file + "\" ! asfdemux ! kvxwmadec " +
                                  "plugin-dir=\"" + BuildTreeDir() + "/lib/plugins\" codec-dir=\"" +
                                  BuildTreeDir() + "/lib/codecs\" ! fakesink sync=false";
  GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
  if (pipeline == nullptr) return false;
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 20 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ended = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ended;
}

// Each pipeline loads the renderer and its decoder library again: they stay
// mapped from the first run on, so the later runs map nothing new, and
// leave nothing behind. (The test process's resident set grows by about a
// MB over its first twenty runs or so and then stays, so it is weighed from
// the 25th run on; the sanitizers' allocators keep freed memory back, so it
// is weighed only in the plain trees.)
TEST_F(KvxWmaDecPipeline, TwoHundredRunsInOneProcessMapNothingNewAndKeepTheirMemory) {
  const std::string file = FixturePath("tone_8000_m.wma");
  ASSERT_TRUE(RunOnce(file));
  const size_t libraries = MappedLibraries();
  long rss = 0;
  for (int run = 2; run <= 200; ++run) {
    ASSERT_TRUE(RunOnce(file)) << "run " << run;
    ASSERT_EQ(libraries, MappedLibraries()) << "after run " << run;
    if (run == 25) rss = ResidentKb();
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Less than a kB a run (a library loaded and closed again left some
  // 13 kB behind each time).
  EXPECT_LT(ResidentKb() - rss, 175) << "kB grown over 175 runs";
#else
  (void)rss;
#endif
}

}  // namespace
}  // namespace kvx::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(
      new kvx::testing::GstTestEnvironment(kvx::testing::GstPlugins::kSystem));
  return RUN_ALL_TESTS();
}
