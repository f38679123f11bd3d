// kvx_wma_dec_test.cc: the element kvxwmadec in a GstHarness, fed a
// fixture's packets as a demuxer hands them over (one block-alignment chunk
// per buffer, whole-ms timestamps), against the reference decoding of the
// same file. Every test ends with every host object released.
#include <gst/audio/audio.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/source/asf_source.h"
#include "tests/support/gst_test_env.h"
#include "tests/support/host_census.h"
#include "tests/support/lost_audio.h"
#include "tests/support/pcm_compare.h"
#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx::testing {
namespace {

// A fixture's first audio stream as a demuxer gives it.
struct DemuxedPacket {
  uint64_t timeMs;
  std::vector<uint8_t> bytes;  // the codec blocks, without the host's framing byte
};
struct Demuxed {
  int rate = 0;
  int channels = 0;
  int blockAlign = 0;
  int bitrate = 0;
  std::vector<uint8_t> codecData;
  std::vector<DemuxedPacket> packets;
};

Demuxed Demux(const std::string& name) {
  Demuxed out;
  host::AsfSource asf;
  if (Failed(asf.Open(FixturePath(name)))) {
    ADD_FAILURE() << asf.error();
    return out;
  }
  const host::AsfSubStream& s = asf.subStreams()[0];
  out.rate = static_cast<int>(s.samplesPerSecond);
  out.channels = s.channels;
  out.blockAlign = s.blockAlign;
  out.bitrate = static_cast<int>(s.avgBytesPerSecond * 8);
  out.codecData.assign(s.waveFormat.begin() + 18, s.waveFormat.end());
  for (;;) {
    host::SourcePacket packet;
    bool end = false;
    if (Failed(asf.NextPacket(&packet, &end)) || end) break;
    out.packets.push_back({packet.timeMs, {packet.payload.begin() + 1, packet.payload.end()}});
  }
  return out;
}

std::string CapsFor(const Demuxed& d, const std::vector<uint8_t>& codecData) {
  std::string hex;
  char digits[3];
  for (uint8_t b : codecData) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    hex += digits;
  }
  return "audio/x-wma, wmaversion=(int)2, bitrate=(int)" + std::to_string(d.bitrate) +
         ", depth=(int)16, rate=(int)" + std::to_string(d.rate) +
         ", channels=(int)" + std::to_string(d.channels) +
         ", block_align=(int)" + std::to_string(d.blockAlign) +
         (hex.empty() ? std::string() : ", codec_data=(buffer)" + hex);
}

// What came out of the element: the samples and each buffer's stamps.
struct Output {
  std::vector<int16_t> samples;
  std::vector<GstClockTime> pts;
  std::vector<GstClockTime> durations;
  std::vector<bool> corrupted;  // GST_BUFFER_FLAG_CORRUPTED, buffer by buffer
  int rate = 0;
  int channels = 0;
};

std::string EmptyDir() {
  std::string pattern = ::testing::TempDir() + "kvx-gst-empty-XXXXXX";
  char* made = mkdtemp(pattern.data());
  return made != nullptr ? std::string(made) + "/" : std::string();
}

class KvxWmaDec : public host::HostTest {
 protected:
  void TearDown() override {
    if (harness_ != nullptr) gst_harness_teardown(harness_);
    harness_ = nullptr;
    if (bus_ != nullptr) gst_object_unref(bus_);
    bus_ = nullptr;
    for (const std::string& dir : emptyDirs_) rmdir(dir.c_str());
    HostTest::TearDown();
  }

  // The element with the build tree's libraries, or the directories given.
  GstElement* MakeElement(const std::string& plugins = BuildTreeDir() + "/lib/plugins",
                          const std::string& codecs = BuildTreeDir() + "/lib/codecs") {
    GstElement* element = gst_element_factory_make("kvxwmadec", nullptr);
    EXPECT_NE(nullptr, element);
    g_object_set(element, "plugin-dir", plugins.c_str(), "codec-dir", codecs.c_str(), nullptr);
    bus_ = gst_bus_new();
    gst_element_set_bus(element, bus_);
    return element;
  }
  GstHarness* Harness(GstElement* element) {
    harness_ = gst_harness_new_with_element(element, "sink", "src");
    gst_object_unref(element);  // the harness holds it
    return harness_;
  }
  // A harness that has had stream-start, the caps and a segment.
  GstHarness* Started(const Demuxed& d) {
    GstHarness* h = Harness(MakeElement());
    gst_harness_set_src_caps_str(h, CapsFor(d, d.codecData).c_str());
    return h;
  }
  // The text of the first error on the element's bus, or "".
  std::string ErrorText() {
    GstMessage* message = gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR);
    if (message == nullptr) return "";
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = error != nullptr ? error->message : "";
    g_clear_error(&error);
    gst_message_unref(message);
    return text;
  }
  // How many warnings the element's bus holds, each about a block that
  // failed to decode; they are taken off the bus.
  int Warnings() {
    int warnings = 0;
    while (GstMessage* message = gst_bus_pop_filtered(bus_, GST_MESSAGE_WARNING)) {
      GError* error = nullptr;
      gst_message_parse_warning(message, &error, nullptr);
      EXPECT_NE(nullptr, std::strstr(error->message, "failed to decode")) << error->message;
      g_clear_error(&error);
      gst_message_unref(message);
      ++warnings;
    }
    return warnings;
  }
  std::string NewEmptyDir() {
    emptyDirs_.push_back(EmptyDir());
    return emptyDirs_.back();
  }

  static GstFlowReturn Push(GstHarness* h, const DemuxedPacket& p, bool discont = false) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, p.bytes.size(), nullptr);
    gst_buffer_fill(buffer, 0, p.bytes.data(), p.bytes.size());
    GST_BUFFER_PTS(buffer) = p.timeMs * GST_MSECOND;
    if (discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    return gst_harness_push(h, buffer);
  }
  // Every buffer the element has put out so far.
  static void Collect(GstHarness* h, Output* out) {
    while (GstBuffer* buffer = gst_harness_try_pull(h)) {
      GstMapInfo map;
      EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
      const int16_t* s = reinterpret_cast<const int16_t*>(map.data);
      out->samples.insert(out->samples.end(), s, s + map.size / 2);
      out->pts.push_back(GST_BUFFER_PTS(buffer));
      out->durations.push_back(GST_BUFFER_DURATION(buffer));
      out->corrupted.push_back(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_CORRUPTED));
      gst_buffer_unmap(buffer, &map);
      gst_buffer_unref(buffer);
    }
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    if (caps != nullptr) {
      GstAudioInfo info;
      EXPECT_TRUE(gst_audio_info_from_caps(&info, caps));
      EXPECT_EQ(GST_AUDIO_FORMAT_S16LE, GST_AUDIO_INFO_FORMAT(&info));
      out->rate = GST_AUDIO_INFO_RATE(&info);
      out->channels = GST_AUDIO_INFO_CHANNELS(&info);
      gst_caps_unref(caps);
    }
  }
  // Each buffer starts where the one before ends (within a ns of rounding).
  static void ExpectContiguous(const Output& out, size_t from = 0) {
    for (size_t i = from + 1; i < out.pts.size(); ++i) {
      const GstClockTimeDiff gap =
          GST_CLOCK_DIFF(out.pts[i - 1] + out.durations[i - 1], out.pts[i]);
      ASSERT_LE(std::llabs(gap), 1) << "buffer " << i << " at " << out.pts[i];
    }
  }

  GstHarness* harness_ = nullptr;
  GstBus* bus_ = nullptr;
  std::vector<std::string> emptyDirs_;
};

// Versions 2 (mono or stereo), 3 (Professional) and 4 (Lossless), up to 8
// channels, as asfdemux names them.
TEST_F(KvxWmaDec, SinkCapsTakeTheWma9Versions) {
  struct Case {
    const char* caps;
    bool accepted;
  };
  const Case cases[] = {
      {"audio/x-wma, wmaversion=(int)2, rate=(int)44100, channels=(int)1, block_align=(int)743, "
       "bitrate=(int)128000, depth=(int)16, codec_data=(buffer)00000000010000000000",
       true},
      {"audio/x-wma, wmaversion=(int)2, rate=(int)8000, channels=(int)2, block_align=(int)1", true},
      {"audio/x-wma, wmaversion=(int)1, rate=(int)44100, channels=(int)2, block_align=(int)743",
       false},
      {"audio/x-wma, wmaversion=(int)3, rate=(int)44100, channels=(int)2, block_align=(int)743",
       true},
      {"audio/x-wma, wmaversion=(int)3, rate=(int)96000, channels=(int)6, block_align=(int)72",
       true},
      {"audio/x-wma, wmaversion=(int)4, rate=(int)48000, channels=(int)8, block_align=(int)36895",
       true},
      {"audio/x-wma, wmaversion=(int)4, rate=(int)48000, channels=(int)9, block_align=(int)4096",
       false},
      {"audio/x-wma, wmaversion=(int)5, rate=(int)44100, channels=(int)2, block_align=(int)743",
       false},
      {"audio/x-wma, wmaversion=(int)2, rate=(int)44100, channels=(int)6, block_align=(int)743",
       false},
      {"audio/mpeg, mpegversion=(int)1, rate=(int)44100, channels=(int)2", false},
  };
  GstHarness* h = Harness(MakeElement());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caps);
    GstCaps* caps = gst_caps_from_string(c.caps);
    ASSERT_NE(nullptr, caps);
    GstPad* sink = gst_element_get_static_pad(h->element, "sink");
    EXPECT_EQ(c.accepted, gst_pad_query_accept_caps(sink, caps) == TRUE);
    gst_object_unref(sink);
    gst_caps_unref(caps);
  }
}

TEST_F(KvxWmaDec, RunOfBuffersGivesTheReferenceDecodingAtItsTimestamps) {
  for (const char* name : {"tone_44100_s.wma", "tone_16000_m.wma", "tone_8000_s.wma"}) {
    SCOPED_TRACE(name);
    const Demuxed d = Demux(name);
    ASSERT_FALSE(d.packets.empty());
    GstHarness* h = Started(d);
    for (const DemuxedPacket& p : d.packets) ASSERT_EQ(GST_FLOW_OK, Push(h, p));
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
    Output out;
    Collect(h, &out);
    EXPECT_EQ(d.rate, out.rate);
    EXPECT_EQ(d.channels, out.channels);

    const std::vector<int16_t> ref = ReferenceDecoding(name);
    ASSERT_FALSE(ref.empty());
    const size_t offset = ReferenceOffset(name, d.rate, d.channels);
    EXPECT_EQ(0, Mismatches(out.samples, ref, offset, offset, offset + ref.size()));
    EXPECT_EQ(offset + ref.size(), out.samples.size()) << "nothing lost or added at the end";
    ASSERT_FALSE(out.pts.empty());
    EXPECT_EQ(0u, out.pts.front()) << "the output starts with the first packet";
    ExpectContiguous(out);
    for (size_t i = 0; i < out.corrupted.size(); ++i) {
      EXPECT_FALSE(out.corrupted[i]) << "buffer " << i << " of an undamaged stream";
    }

    // The codec name and bit rate go downstream as tags, once.
    int codecTags = 0;
    while (GstEvent* event = gst_harness_try_pull_event(h)) {
      if (GST_EVENT_TYPE(event) == GST_EVENT_TAG) {
        GstTagList* tags = nullptr;
        gst_event_parse_tag(event, &tags);
        gchar* named = nullptr;
        if (gst_tag_list_get_string(tags, GST_TAG_AUDIO_CODEC, &named)) ++codecTags;
        g_free(named);
      }
      gst_event_unref(event);
    }
    EXPECT_EQ(1, codecTags);

    gchar* codec = nullptr;
    guint bitrate = 0;
    g_object_get(h->element, "codec-name", &codec, "bitrate", &bitrate, nullptr);
    EXPECT_NE(nullptr, codec) << "the renderer's codec name is published";
    EXPECT_EQ(static_cast<guint>(d.bitrate), bitrate);
    g_free(codec);
    gst_harness_teardown(h);
    harness_ = nullptr;
  }
}

// Packets lost on the way leave a jump in the timestamps and nothing else.
// The element tells the renderer, so the audio after the gap keeps its
// place on the time line, and the gap itself is silence. A long gap (the
// packets after it stamped a minute later) goes out as buffers of at most
// a second, not as one buffer as big as the gap the input's stamps chose.
TEST_F(KvxWmaDec, TimestampGapIsSilenceAndTheAudioAfterItKeepsItsTime) {
  const char* name = "tone_44100_s.wma";
  const Demuxed d = Demux(name);
  const std::vector<int16_t> ref = ReferenceDecoding(name);
  const size_t offset = ReferenceOffset(name, d.rate, d.channels);
  auto sampleAt = [&](uint64_t ms) { return static_cast<size_t>(ms * d.rate / 1000) * d.channels; };
  const struct {
    uint64_t laterMs;  // how much later the packets after the gap are stamped
  } kCases[] = {{0}, {60000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "stamped " << c.laterMs << " ms later after the gap");
    GstHarness* h = Started(d);
    const uint64_t gapFrom = 1000, gapTo = 1600;  // ms: the packets in between are lost
    for (const DemuxedPacket& p : d.packets) {
      if (p.timeMs >= gapFrom && p.timeMs < gapTo) continue;
      DemuxedPacket stamped = p;
      if (p.timeMs >= gapTo) stamped.timeMs += c.laterMs;
      ASSERT_EQ(GST_FLOW_OK, Push(h, stamped));
    }
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
    Output out;
    Collect(h, &out);
    ExpectContiguous(out);
    for (size_t i = 0; i < out.durations.size(); ++i) {
      ASSERT_LE(out.durations[i], GST_SECOND) << "buffer " << i << " at " << out.pts[i];
    }
    // Before the gap: the file's audio.
    EXPECT_EQ(0, Mismatches(out.samples, ref, offset, offset, sampleAt(gapFrom - 100)));
    // Well inside the gap: silence.
    for (size_t at = sampleAt(gapFrom + 200); at < sampleAt(gapTo + c.laterMs - 200); ++at) {
      ASSERT_EQ(0, out.samples[at]) << "at sample " << at;
    }
    // Once the decoder has settled after the gap: the file's audio at its
    // own time, to the ms the packet's timestamp gives, and the length of
    // the whole file.
    const size_t after = offset + sampleAt(c.laterMs);
    const std::optional<int> shift =
        ShiftToReference(out.samples, ref, after, sampleAt(gapTo + c.laterMs + 200),
                         out.samples.size(), d.rate, d.channels);
    ASSERT_TRUE(shift.has_value()) << "the audio after the gap is not the file's at its time";
    EXPECT_EQ(static_cast<int64_t>(after + ref.size()) + int64_t{*shift} * d.channels,
              static_cast<int64_t>(out.samples.size()));
    gst_harness_teardown(h);
    harness_ = nullptr;
  }
}

// The samples of a WMA 9 frame at `rate` (one frame to a packet in the
// fixtures).
int Wma9FrameLength(int rate) { return rate <= 16000 ? 512 : rate <= 22050 ? 1024 : 2048; }

// Lost packets cost their own audio, which is silence, and at most the one
// frame after each gap (which overlaps with the last one before it); every
// later sample is the clean decode's at its time. Gaps of one and of three
// packets, at 22.05 and 44.1 kHz, and one whose next packet is damaged
// (which costs that packet's frame too, and moves nothing after it).
TEST_F(KvxWmaDec, LostPacketsCostTheirOwnAudioAndAtMostOneFrameEach) {
  struct Gap {
    size_t first, lost;
    bool nextDamaged;
  };
  struct Case {
    const char* file;
    std::vector<Gap> gaps;
  };
  const Case cases[] = {
      {"tone_22050_s.wma", {{20, 1, false}, {40, 3, false}, {60, 1, true}}},
      {"tone_44100_s.wma", {{15, 1, false}, {45, 2, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Demuxed d = Demux(c.file);
    Output clean, lossy;
    for (bool withLoss : {false, true}) {
      GstHarness* h = Started(d);
      for (size_t i = 0; i < d.packets.size(); ++i) {
        DemuxedPacket p = d.packets[i];
        bool skip = false;
        for (const Gap& g : c.gaps) {
          skip = skip || (withLoss && i >= g.first && i < g.first + g.lost);
          if (withLoss && g.nextDamaged && i == g.first + g.lost) p.bytes.resize(10);
        }
        if (skip) continue;
        ASSERT_EQ(GST_FLOW_OK, Push(h, p));
      }
      ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
      Collect(h, withLoss ? &lossy : &clean);
      ExpectContiguous(withLoss ? lossy : clean);
      gst_harness_teardown(h);
      harness_ = nullptr;
    }
    const LostAudio account = AccountLostAudio(clean.samples, lossy.samples, d.rate, d.channels);
    const size_t slice = account.sliceFrames;
    const size_t frame = static_cast<size_t>(Wma9FrameLength(d.rate));
    ASSERT_EQ(c.gaps.size(), account.runs.size()) << "one stretch of lost audio for each gap";
    for (size_t k = 0; k < c.gaps.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << "gap at packet " << c.gaps[k].first);
      // The lost packets, the frame after them and a damaged packet's, and
      // a slice at either end for where the gap falls in a slice.
      const size_t frames = (c.gaps[k].lost + 1 + (c.gaps[k].nextDamaged ? 1 : 0)) * frame;
      EXPECT_LE(account.runs[k], (frames + slice - 1) / slice + 2);
    }
    size_t lostFrames = 0;
    for (const Gap& g : c.gaps) lostFrames += (g.lost + (g.nextDamaged ? 1 : 0)) * frame;
    EXPECT_LE(account.silentSlices, (lostFrames + slice - 1) / slice + 2 * c.gaps.size())
        << "silence no longer than the lost and damaged packets' own audio";
    const int64_t slip = static_cast<int64_t>(clean.samples.size()) -
                         static_cast<int64_t>(lossy.samples.size());
    EXPECT_LE(std::llabs(slip), (d.rate / 1000 + 1) * d.channels) << "the stream's length moved";
  }
}

// Caps whose depth no sample width has (a damaged header) decode as the
// clean caps do: the renderer is told of 16-bit PCM, which it delivers.
TEST_F(KvxWmaDec, DamagedDepthInTheCapsDecodesAsTheCleanCaps) {
  const Demuxed d = Demux("tone_22050_s.wma");
  const std::string clean = CapsFor(d, d.codecData);
  std::string damaged = clean;
  const std::string depth = "depth=(int)16";
  ASSERT_NE(std::string::npos, damaged.find(depth));
  damaged.replace(damaged.find(depth), depth.size(), "depth=(int)61456");
  Output outputs[2];
  for (int k = 0; k < 2; ++k) {
    GstHarness* h = Harness(MakeElement());
    gst_harness_set_src_caps_str(h, (k == 0 ? clean : damaged).c_str());
    for (const DemuxedPacket& p : d.packets) ASSERT_EQ(GST_FLOW_OK, Push(h, p));
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
    Collect(h, &outputs[k]);
    gst_harness_teardown(h);
    harness_ = nullptr;
  }
  ASSERT_FALSE(outputs[0].samples.empty());
  EXPECT_TRUE(outputs[0].samples == outputs[1].samples);
  EXPECT_EQ("", ErrorText());
}

// A flushing seek: the first buffer after the flush carries DISCONT and a
// time before the target, as a demuxer's does.
TEST_F(KvxWmaDec, FlushSeeksTheRendererToTheNextBuffersTime) {
  const char* name = "tone_44100_s.wma";
  const Demuxed d = Demux(name);
  GstHarness* h = Started(d);
  size_t i = 0;
  for (; i < d.packets.size() && d.packets[i].timeMs < 1000; ++i) {
    ASSERT_EQ(GST_FLOW_OK, Push(h, d.packets[i]));
  }
  Output before;
  Collect(h, &before);
  ASSERT_FALSE(before.samples.empty());

  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_start()));
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_stop(TRUE)));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
  while (i < d.packets.size() && d.packets[i].timeMs < 2500) ++i;
  const uint64_t resumeMs = d.packets[i].timeMs;
  for (bool first = true; i < d.packets.size(); ++i, first = false) {
    ASSERT_EQ(GST_FLOW_OK, Push(h, d.packets[i], first));
  }
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
  Output after;
  Collect(h, &after);
  ASSERT_FALSE(after.pts.empty());
  EXPECT_EQ(resumeMs * GST_MSECOND, after.pts.front());
  ExpectContiguous(after);

  // After the decoder has settled, the file's audio at the time the output
  // is stamped with.
  const std::vector<int16_t> ref = ReferenceDecoding(name);
  const size_t offset = ReferenceOffset(name, d.rate, d.channels);
  const size_t startSample = static_cast<size_t>(resumeMs * d.rate / 1000) * d.channels;
  Output shifted;  // `after` on the whole file's time line
  shifted.samples.assign(startSample, 0);
  shifted.samples.insert(shifted.samples.end(), after.samples.begin(), after.samples.end());
  const size_t settled = startSample + static_cast<size_t>(d.rate / 5) * d.channels;
  const std::optional<int> shift = ShiftToReference(shifted.samples, ref, offset, settled,
                                                    shifted.samples.size(), d.rate, d.channels);
  ASSERT_TRUE(shift.has_value()) << "the audio after the seek is not the file's at its time";
  EXPECT_EQ(static_cast<int64_t>(offset + ref.size()) + int64_t{*shift} * d.channels,
            static_cast<int64_t>(shifted.samples.size()));
}

// EOS drains the renderer: what it still held (the decoder's last block)
// comes out, right after what came out before.
TEST_F(KvxWmaDec, DrainGivesOutWhatTheRendererHeld) {
  const char* name = "tone_44100_s.wma";
  const Demuxed d = Demux(name);
  GstHarness* h = Started(d);
  const size_t half = d.packets.size() / 2;
  for (size_t i = 0; i < half; ++i) ASSERT_EQ(GST_FLOW_OK, Push(h, d.packets[i]));
  Output out;
  Collect(h, &out);
  const size_t beforeDrain = out.samples.size();
  const size_t bufferCount = out.pts.size();
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
  Collect(h, &out);
  ASSERT_GT(out.samples.size(), beforeDrain) << "the drain gave nothing out";
  ExpectContiguous(out, bufferCount - 1);
  // Up to the drain the output is the file's own.
  const std::vector<int16_t> ref = ReferenceDecoding(name);
  const size_t offset = ReferenceOffset(name, d.rate, d.channels);
  EXPECT_EQ(0, Mismatches(out.samples, ref, offset, offset, beforeDrain));
  // It ends where the reference's audio of those packets ends: the file
  // decodes to one block per packet but the first, and so must the half.
  const size_t framesPerBlock = ref.size() / d.channels / (d.packets.size() - 1);
  EXPECT_EQ(offset + (half - 1) * framesPerBlock * d.channels, out.samples.size());
}

// New sink caps in the middle (a chained stream of another format): what
// the first stream held goes out in its format, then the source caps change
// and the second stream's audio follows, each its file's own, and the
// time stamps run on without a jump.
TEST_F(KvxWmaDec, NewFormatMidStreamRenegotiatesTheSourceCaps) {
  const char* firstName = "tone_44100_s.wma";
  const char* secondName = "tone_16000_m.wma";
  const Demuxed first = Demux(firstName);
  const Demuxed second = Demux(secondName);
  GstHarness* h = Started(first);
  for (const DemuxedPacket& p : first.packets) ASSERT_EQ(GST_FLOW_OK, Push(h, p));
  Output one;
  const uint64_t secondStartMs = first.packets.back().timeMs + 100;
  gst_harness_set_src_caps_str(h, CapsFor(second, second.codecData).c_str());
  Collect(h, &one);  // the first stream, drained by the new caps
  EXPECT_EQ(first.rate, one.rate);
  for (const DemuxedPacket& p : second.packets) {
    ASSERT_EQ(GST_FLOW_OK, Push(h, {secondStartMs + p.timeMs, p.bytes}));
  }
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
  Output two;
  Collect(h, &two);
  EXPECT_EQ(second.rate, two.rate);
  EXPECT_EQ(second.channels, two.channels);

  const std::vector<int16_t> ref1 = ReferenceDecoding(firstName);
  const size_t offset1 = ReferenceOffset(firstName, first.rate, first.channels);
  EXPECT_EQ(0, Mismatches(one.samples, ref1, offset1, offset1, offset1 + ref1.size()));
  EXPECT_EQ(offset1 + ref1.size(), one.samples.size());
  const std::vector<int16_t> ref2 = ReferenceDecoding(secondName);
  const size_t offset2 = ReferenceOffset(secondName, second.rate, second.channels);
  EXPECT_EQ(0, Mismatches(two.samples, ref2, offset2, offset2, offset2 + ref2.size()));
  EXPECT_EQ(offset2 + ref2.size(), two.samples.size());
  ASSERT_FALSE(two.pts.empty());
  EXPECT_EQ(secondStartMs * GST_MSECOND, two.pts.front()) << "the second stream starts at its time";
  ExpectContiguous(two);
}

// Damaged codec blocks (garbage.wma is tone_32000_s.wma with its payloads
// damaged): the blocks the decoder drops are counted, the first is the one
// warning on the bus, the stream goes on, the output made across a damaged
// block is marked corrupted, and the output is what kvx-play renders of the
// same file.
TEST_F(KvxWmaDec, DamagedBlocksAreCountedWithOneWarningTheirOutputIsMarked) {
  const Demuxed d = Demux("garbage.wma");
  GstHarness* h = Started(d);
  guint dropped = 0;
  std::vector<uint64_t> damagedAtMs;  // the packets whose push dropped a block
  const auto countDropped = [&](uint64_t packetMs) {
    guint now = 0;
    g_object_get(h->element, "dropped-blocks", &now, nullptr);
    if (now > dropped) damagedAtMs.push_back(packetMs);
    dropped = now;
  };
  for (const DemuxedPacket& p : d.packets) {
    ASSERT_EQ(GST_FLOW_OK, Push(h, p));
    countDropped(p.timeMs);
  }
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
  countDropped(d.packets.back().timeMs);
  Output out;
  Collect(h, &out);
  EXPECT_GE(damagedAtMs.size(), 1u);
  EXPECT_GE(dropped, damagedAtMs.size());
  EXPECT_EQ(1, Warnings()) << "one warning for " << dropped << " dropped blocks";
  EXPECT_EQ("", ErrorText()) << "a damaged block is no error";

  // Each damaged packet's time lies in a buffer marked corrupted, and no
  // more buffers are marked than blocks were damaged.
  size_t marked = 0;
  for (bool corrupted : out.corrupted) marked += corrupted ? 1 : 0;
  EXPECT_GE(marked, 1u);
  EXPECT_LE(marked, static_cast<size_t>(dropped));
  for (uint64_t ms : damagedAtMs) {
    const GstClockTime at = ms * GST_MSECOND;
    bool covered = false;
    for (size_t i = 0; i < out.pts.size(); ++i) {
      covered |= out.corrupted[i] && out.pts[i] <= at && at < out.pts[i] + out.durations[i];
    }
    EXPECT_TRUE(covered) << "the output across the damaged packet at " << ms << " ms";
  }

  const std::vector<uint8_t> played =
      CommandOutput(BuildTreeDir() + "/bin/kvx-play -q -o - '" + FixturePath("garbage.wma") +
                    "' 2>/dev/null | ffmpeg -v error -i - -f s16le -");
  std::vector<int16_t> kvxPlay(played.size() / 2);
  std::memcpy(kvxPlay.data(), played.data(), kvxPlay.size() * 2);
  ASSERT_FALSE(kvxPlay.empty());
  EXPECT_TRUE(kvxPlay == out.samples) << kvxPlay.size() << " samples from kvx-play, "
                                      << out.samples.size() << " from the element";
}

// Codec blocks damaged in a clean stream: each one the decoder drops is
// silence of the dropped block's length, so after any number of them every
// sample sits where the clean decoding has it (to the ms the next packet's
// timestamp gives) and the stream is as long as the clean one.
TEST_F(KvxWmaDec, DroppedBlocksAreSilenceAndTheAudioAfterThemKeepsItsTime) {
  const char* name = "tone_44100_s.wma";
  Demuxed d = Demux(name);
  const std::vector<uint64_t> damageMs = {1000, 2000, 2500, 3000};
  for (uint64_t ms : damageMs) {  // the first packet at or after each time
    auto p = std::find_if(d.packets.begin(), d.packets.end(),
                          [ms](const DemuxedPacket& q) { return q.timeMs >= ms; });
    ASSERT_NE(d.packets.end(), p);
    std::fill(p->bytes.begin(), p->bytes.end(), uint8_t{0xFF});
  }
  GstHarness* h = Started(d);
  for (const DemuxedPacket& p : d.packets) ASSERT_EQ(GST_FLOW_OK, Push(h, p));
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
  Output out;
  Collect(h, &out);
  ExpectContiguous(out);
  guint dropped = 0;
  g_object_get(h->element, "dropped-blocks", &dropped, nullptr);
  ASSERT_GE(dropped, damageMs.size()) << "the damaged blocks were decoded after all";
  EXPECT_EQ(1, Warnings()) << "one warning for " << dropped << " dropped blocks";

  const std::vector<int16_t> ref = ReferenceDecoding(name);
  const size_t offset = ReferenceOffset(name, d.rate, d.channels);
  auto sampleAt = [&](uint64_t ms) { return static_cast<size_t>(ms * d.rate / 1000) * d.channels; };
  EXPECT_EQ(0, Mismatches(out.samples, ref, offset, offset, sampleAt(damageMs.front() - 100)));
  // Between the damaged blocks, once the decoder has settled, and after the
  // last: the clean decoding's audio at its own time.
  for (size_t i = 0; i < damageMs.size(); ++i) {
    const uint64_t from = damageMs[i] + 200;
    const uint64_t to = i + 1 < damageMs.size() ? damageMs[i + 1] - 20 : 0;
    const size_t end = to != 0 ? sampleAt(to) : out.samples.size();
    SCOPED_TRACE("after the block damaged at " + std::to_string(damageMs[i]) + " ms");
    ASSERT_LT(sampleAt(from), end);
    EXPECT_TRUE(ShiftToReference(out.samples, ref, offset, sampleAt(from), end, d.rate, d.channels)
                    .has_value())
        << "the audio is not the clean decoding's at its time";
  }
  const int64_t slip = static_cast<int64_t>(offset + ref.size()) -
                       static_cast<int64_t>(out.samples.size());
  EXPECT_LE(std::llabs(slip), (d.rate / 1000 + 1) * d.channels) << "the stream's length moved";
}

// The base class's tolerance, as it documents it: within it the output is
// stamped from its sample count, one buffer right after the other; set to
// 0, every buffer takes its input's stamp (whole ms). Either way the same
// samples, the whole stream once, no buffer over the one before by more
// than the ms the input's stamps are rounded to.
TEST_F(KvxWmaDec, ToleranceKeepsTheOutputsStampsWithinItOfTheInputs) {
  struct Case {
    const char* name;
    std::optional<gint64> tolerance;  // none: the element's default
    bool contiguous;                  // every buffer starts where the one before ends
  };
  const Case cases[] = {
      {"default", std::nullopt, true},
      {"40 ms", 40 * GST_MSECOND, true},
      {"2 ms", 2 * GST_MSECOND, true},
      {"none", 0, false},
  };
  const char* name = "tone_44100_s.wma";
  const Demuxed d = Demux(name);
  const std::vector<int16_t> ref = ReferenceDecoding(name);
  const size_t offset = ReferenceOffset(name, d.rate, d.channels);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GstElement* element = MakeElement();
    if (c.tolerance) g_object_set(element, "tolerance", *c.tolerance, nullptr);
    gint64 tolerance = -1;
    g_object_get(element, "tolerance", &tolerance, nullptr);
    EXPECT_EQ(c.tolerance.value_or(40 * GST_MSECOND), tolerance);
    GstHarness* h = Harness(element);
    gst_harness_set_src_caps_str(h, CapsFor(d, d.codecData).c_str());
    for (const DemuxedPacket& p : d.packets) ASSERT_EQ(GST_FLOW_OK, Push(h, p));
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
    Output out;
    Collect(h, &out);
    EXPECT_EQ(0, Mismatches(out.samples, ref, offset, offset, offset + ref.size()));
    EXPECT_EQ(offset + ref.size(), out.samples.size()) << "the whole stream, once";
    ASSERT_GT(out.pts.size(), 2u);
    EXPECT_EQ(0u, out.pts.front());
    if (c.contiguous) ExpectContiguous(out);
    for (size_t i = 1; i < out.pts.size(); ++i) {
      const GstClockTimeDiff gap =
          GST_CLOCK_DIFF(out.pts[i - 1] + out.durations[i - 1], out.pts[i]);
      ASSERT_LT(std::llabs(gap), static_cast<long long>(GST_MSECOND)) << "buffer " << i;
      if (!c.contiguous) {
        ASSERT_EQ(0u, out.pts[i] % GST_MSECOND) << "buffer " << i << " takes its input's stamp";
      }
    }
    // The stream ends where its audio does.
    const GstClockTime end = out.pts.back() + out.durations.back();
    const GstClockTime length =
        gst_util_uint64_scale_int(out.samples.size() / d.channels, GST_SECOND, d.rate);
    EXPECT_LT(std::llabs(GST_CLOCK_DIFF(length, end)), static_cast<long long>(GST_MSECOND));
    gst_harness_teardown(h);
    harness_ = nullptr;
    gst_object_unref(bus_);
    bus_ = nullptr;
  }
}

// Reverse playback, as a demuxer sends it: the segment's packets in chunks,
// the latest first, each in its own order and marked DISCONT at its start
// (asfdemux makes every packet a chunk). The base class decodes each chunk
// and puts its output out in reverse: every part of the segment comes out
// once, the latest first, the buffers touching one another, each the
// file's audio where it is stamped (to the ms of the packet its decoding
// started at).
TEST_F(KvxWmaDec, ReverseSegmentGivesItsAudioOnceTheLatestFirst) {
  struct Case {
    const char* fixture;
    uint64_t startMs, stopMs;
    size_t chunkPackets;
  };
  const Case cases[] = {
      {"tone_44100_s.wma", 1000, 3000, 1},
      {"tone_44100_s.wma", 1500, 2500, 4},
      {"tone_48000_s.wma", 500, 2000, 1},
      {"tone_22050_s.wma", 1200, 2200, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fixture << " " << c.startMs << " to " << c.stopMs
                                      << " ms, chunks of " << c.chunkPackets);
    const Demuxed d = Demux(c.fixture);
    GstHarness* h = Started(d);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    segment.rate = -1.0;
    segment.start = c.startMs * GST_MSECOND;
    segment.stop = c.stopMs * GST_MSECOND;
    segment.position = segment.stop;
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
    // The packets a demuxer sends for the segment: from a little before
    // its start to a little after its end.
    std::vector<DemuxedPacket> packets;
    for (const DemuxedPacket& p : d.packets) {
      if (p.timeMs + 300 >= c.startMs && p.timeMs <= c.stopMs + 100) packets.push_back(p);
    }
    ASSERT_GT(packets.size(), 2 * c.chunkPackets);
    for (size_t end = packets.size(); end > 0;) {
      const size_t begin = end > c.chunkPackets ? end - c.chunkPackets : 0;
      for (size_t i = begin; i < end; ++i) ASSERT_EQ(GST_FLOW_OK, Push(h, packets[i], i == begin));
      end = begin;
    }
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));

    // Each buffer as it came, placed on the time line.
    Output out;
    std::vector<size_t> firstSample;  // each buffer's first sample in `out.samples`
    while (GstBuffer* buffer = gst_harness_try_pull(h)) {
      firstSample.push_back(out.samples.size());
      GstMapInfo map;
      ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
      const int16_t* s = reinterpret_cast<const int16_t*>(map.data);
      out.samples.insert(out.samples.end(), s, s + map.size / 2);
      out.pts.push_back(GST_BUFFER_PTS(buffer));
      out.durations.push_back(GST_BUFFER_DURATION(buffer));
      gst_buffer_unmap(buffer, &map);
      gst_buffer_unref(buffer);
    }
    ASSERT_GT(out.pts.size(), 2u);
    firstSample.push_back(out.samples.size());
    const auto sampleAt = [&](GstClockTime t) {
      return static_cast<size_t>(gst_util_uint64_scale_round(t, d.rate, GST_SECOND)) * d.channels;
    };
    std::vector<int16_t> timeLine(sampleAt(segment.stop) + d.channels, 0);
    const std::vector<int16_t> ref = ReferenceDecoding(c.fixture);
    const size_t offset = ReferenceOffset(c.fixture, d.rate, d.channels);
    size_t end = sampleAt(segment.stop);
    for (size_t i = 0; i < out.pts.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "buffer " << i << " at " << out.pts[i]);
      ASSERT_GE(out.pts[i], segment.start);
      ASSERT_LE(out.pts[i] + out.durations[i], segment.stop);
      if (i > 0) {
        ASSERT_LT(out.pts[i], out.pts[i - 1]) << "the latest first";
        const GstClockTimeDiff gap = GST_CLOCK_DIFF(out.pts[i] + out.durations[i], out.pts[i - 1]);
        ASSERT_LT(std::llabs(gap), static_cast<long long>(GST_MSECOND)) << "touches the one after";
      }
      // Placed by their samples, back from the segment's end: the
      // contiguity above says the stamps agree.
      const size_t count = firstSample[i + 1] - firstSample[i];
      ASSERT_LE(count, end);
      end -= count;
      const size_t at = end;
      std::copy(out.samples.begin() + static_cast<std::ptrdiff_t>(firstSample[i]),
                out.samples.begin() + static_cast<std::ptrdiff_t>(firstSample[i + 1]),
                timeLine.begin() + static_cast<std::ptrdiff_t>(at));
      EXPECT_TRUE(
          ShiftToReference(timeLine, ref, offset, at, at + count, d.rate, d.channels).has_value())
          << "not the file's audio at its time";
    }
    EXPECT_EQ(segment.start, out.pts.back()) << "down to the segment's start";
    EXPECT_EQ(segment.stop, out.pts.front() + out.durations.front()) << "from its end";
    const size_t expected = sampleAt(segment.stop) - sampleAt(segment.start);
    EXPECT_LE(std::llabs(static_cast<long long>(out.samples.size()) -
                         static_cast<long long>(expected)),
              static_cast<long long>(d.rate / 1000 * d.channels))
        << "the segment's audio, once";
    gst_harness_teardown(h);
    harness_ = nullptr;
  }
}

// The bytes the process has allocated: from the heap, and in chunks of
// their own.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Ten minutes of a stream (one file's packets again and again, each pass
// stamped on from the one before): what the process has allocated is the
// same at minute ten as at minute one, so nothing grows per packet.
TEST_F(KvxWmaDec, TenMinutesOfAStreamLeaveTheHeapAsAtMinuteOne) {
  const Demuxed d = Demux("tone_8000_m.wma");
  ASSERT_GT(d.packets.size(), 2u);
  const uint64_t passMs = d.packets.back().timeMs + (d.packets[1].timeMs - d.packets[0].timeMs);
  GstHarness* h = Started(d);
  size_t atMinuteOne = 0;
  size_t pulledBytes = 0;
  for (uint64_t offsetMs = 0; offsetMs < 10 * 60 * 1000; offsetMs += passMs) {
    for (DemuxedPacket p : d.packets) {
      p.timeMs += offsetMs;
      ASSERT_EQ(GST_FLOW_OK, Push(h, p));
      while (GstBuffer* buffer = gst_harness_try_pull(h)) { pulledBytes += gst_buffer_get_size(buffer); gst_buffer_unref(buffer); }
    }
    if (atMinuteOne == 0 && offsetMs >= 60 * 1000) atMinuteOne = HeapInUse();
  }
  const size_t atMinuteTen = HeapInUse();
  // All of it decoded: ten minutes of output, less what the element holds.
  EXPECT_GT(pulledBytes, size_t{599} * d.rate * d.channels * 2);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (The sanitizers' allocators answer no mallinfo2.) A record of every
  // host object made grew some 250 kB over these ten minutes.
  ASSERT_GT(atMinuteOne, 0u);
  EXPECT_LT(static_cast<long>(atMinuteTen) - static_cast<long>(atMinuteOne), 16 * 1024)
      << "bytes allocated between minute one and minute ten";
#else
  (void)atMinuteOne;
  (void)atMinuteTen;
#endif
}

// What the debug log received in the element's category.
void KeepElementLog(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint,
                    GObject*, GstDebugMessage* message, gpointer data) {
  if (std::strcmp(gst_debug_category_get_name(category), "kvxwmadec") != 0) return;
  static_cast<std::vector<std::string>*>(data)->push_back(gst_debug_message_get(message));
}

// libavcodec's complaints about damaged data (garbage.wma has some) go to
// the element's debug category, and none of them to stderr.
TEST_F(KvxWmaDec, LibavcodecsMessagesGoToTheDebugLogNotToStderr) {
  std::vector<std::string> logged;
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(KeepElementLog, &logged, nullptr);
  gst_debug_set_threshold_for_name("kvxwmadec", GST_LEVEL_WARNING);
  ::testing::internal::CaptureStderr();
  const Demuxed d = Demux("garbage.wma");
  GstHarness* h = Started(d);
  for (const DemuxedPacket& p : d.packets) ASSERT_EQ(GST_FLOW_OK, Push(h, p));
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
  gst_harness_teardown(h);
  harness_ = nullptr;
  const std::string err = ::testing::internal::GetCapturedStderr();
  gst_debug_unset_threshold_for_name("kvxwmadec");
  gst_debug_remove_log_function(KeepElementLog);
  gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
  EXPECT_EQ(std::string::npos, err.find("wmav2")) << err;
  size_t fromCodec = 0;
  for (const std::string& text : logged) fromCodec += text.find("libavcodec: ") == 0 ? 1 : 0;
  EXPECT_GT(fromCodec, 0u) << "the codec's messages reach the debug log";
}

// The element keeps the newest input buffer back until the next one comes
// (the decoder's block of delay): it reports that, one input buffer's
// duration, as its latency, and its output never lags the input by more.
TEST_F(KvxWmaDec, ReportsTheInputItHoldsBackAsItsLatency) {
  for (const char* name : {"tone_44100_s.wma", "garbage.wma"}) {
    SCOPED_TRACE(name);
    const Demuxed d = Demux(name);
    GstHarness* h = Started(d);
    ASSERT_EQ(GST_FLOW_OK, Push(h, d.packets[0]));
    const GstClockTime expected =
        gst_util_uint64_scale(static_cast<guint64>(d.blockAlign) * 8, GST_SECOND,
                              static_cast<guint64>(d.bitrate));
    GstClockTime min = 0, max = 0;
    gst_audio_decoder_get_latency(GST_AUDIO_DECODER(h->element), &min, &max);
    EXPECT_EQ(expected, min);
    EXPECT_EQ(expected, max);
    EXPECT_EQ(expected, gst_harness_query_latency(h)) << "answered to a latency query";

    // How far the output's end lies behind each input buffer's time, once
    // that buffer is in.
    Output out;
    GstClockTimeDiff longestLag = 0;
    for (size_t i = 1; i < d.packets.size(); ++i) {
      ASSERT_EQ(GST_FLOW_OK, Push(h, d.packets[i]));
      Collect(h, &out);
      const GstClockTime end = out.pts.empty() ? 0 : out.pts.back() + out.durations.back();
      longestLag = std::max(longestLag, GST_CLOCK_DIFF(end, d.packets[i].timeMs * GST_MSECOND));
    }
    // The input's stamps are whole ms: a ms either way.
    const GstClockTimeDiff ms = static_cast<GstClockTimeDiff>(GST_MSECOND);
    EXPECT_LE(longestLag, static_cast<GstClockTimeDiff>(expected) + ms);
    EXPECT_GE(longestLag + ms, static_cast<GstClockTimeDiff>(expected))
        << "the latency is what the element holds back, not more";
    gst_harness_teardown(h);
    harness_ = nullptr;
  }
}

TEST_F(KvxWmaDec, MissingRendererIsAnElementErrorNamingThePathSearched) {
  const std::string empty = NewEmptyDir();
  GstElement* element = MakeElement(empty, BuildTreeDir() + "/lib/codecs");
  EXPECT_EQ(GST_STATE_CHANGE_FAILURE, gst_element_set_state(element, GST_STATE_PAUSED));
  const std::string text = ErrorText();
  EXPECT_NE(std::string::npos, text.find(empty + "wmarender.so")) << text;
  gst_element_set_state(element, GST_STATE_NULL);
  gst_object_unref(element);
}

TEST_F(KvxWmaDec, MissingDecoderLibraryFailsNegotiationNamingTheDirectorySearched) {
  const std::string empty = NewEmptyDir();
  GstHarness* h = Harness(MakeElement(BuildTreeDir() + "/lib/plugins", empty));
  const Demuxed d = Demux("tone_44100_m.wma");
  // A sticky event is stored whatever the element answers: the refusal
  // shows at the first buffer.
  gst_harness_set_src_caps_str(h, CapsFor(d, d.codecData).c_str());
  EXPECT_EQ(GST_FLOW_NOT_NEGOTIATED, Push(h, d.packets[0]));
  const std::string text = ErrorText();
  EXPECT_NE(std::string::npos, text.find("no decoder library wma9.so in " + empty)) << text;
}

// A start that failed (no renderer where plugin-dir says, a trace file that
// cannot be made) leaves the element as it was: once the property is put
// right it starts, and what the failed start made is gone (the address
// sanitizer's leak check sees a host left behind).
TEST_F(KvxWmaDec, FailedStartLeavesTheElementToStartOnceItsSettingIsRight) {
  const std::string dir = NewEmptyDir();
  const std::string trace = dir + "trace.json";
  const struct {
    const char* property;
    std::string bad;
    std::string good;
    const char* says;
  } kCases[] = {
      {"plugin-dir", dir, BuildTreeDir() + "/lib/plugins", "wmarender.so"},
      {"trace-file", dir + "missing/trace.json", trace, "cannot write the trace"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.property);
    GstElement* element = MakeElement();
    g_object_set(element, c.property, c.bad.c_str(), nullptr);
    EXPECT_EQ(GST_STATE_CHANGE_FAILURE, gst_element_set_state(element, GST_STATE_PAUSED));
    const std::string text = ErrorText();
    EXPECT_NE(std::string::npos, text.find(c.says)) << text;
    // The base class's own "failed to start" follows.
    gst_bus_set_flushing(bus_, TRUE);
    gst_bus_set_flushing(bus_, FALSE);
    g_object_set(element, c.property, c.good.c_str(), nullptr);
    EXPECT_NE(GST_STATE_CHANGE_FAILURE, gst_element_set_state(element, GST_STATE_PAUSED));
    EXPECT_EQ("", ErrorText());
    EXPECT_EQ(GST_STATE_CHANGE_SUCCESS, gst_element_set_state(element, GST_STATE_NULL));
    gst_object_unref(element);
    gst_object_unref(bus_);
    bus_ = nullptr;
  }
  std::remove(trace.c_str());
}

// The default directories are plain paths, with no "dir/../" in them, however
// the program that holds the element was started.
TEST_F(KvxWmaDec, DefaultDirectoriesAreNormalised) {
  GstElement* element = gst_element_factory_make("kvxwmadec", nullptr);
  ASSERT_NE(nullptr, element);
  for (const char* property : {"plugin-dir", "codec-dir"}) {
    gchar* dir = nullptr;
    g_object_get(element, property, &dir, nullptr);
    ASSERT_NE(nullptr, dir) << property;
    EXPECT_EQ('/', dir[0]) << property << ": " << dir;
    EXPECT_EQ(nullptr, std::strstr(dir, "/..")) << property << ": " << dir;
    g_free(dir);
  }
  gst_object_unref(element);
}

// Whether `text` holds a code's internal name (kFail, kInvalidArg, ...).
bool NamesACode(const std::string& text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const bool wordStart = i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]));
    if (wordStart && text[i] == 'k' && std::isupper(static_cast<unsigned char>(text[i + 1]))) {
      return true;
    }
  }
  return false;
}

// The renderer refuses a header whose wave format has too little codec data
// for the tag: negotiation fails and the error says why.
TEST_F(KvxWmaDec, RefusedHeaderFailsNegotiationWithTheRenderersReasonInWords) {
  GstHarness* h = Harness(MakeElement());
  const Demuxed d = Demux("tone_44100_m.wma");
  gst_harness_set_src_caps_str(h, CapsFor(d, {0, 0, 0, 0}).c_str());
  EXPECT_EQ(GST_FLOW_NOT_NEGOTIATED, Push(h, d.packets[0]));
  const std::string text = ErrorText();
  EXPECT_NE(std::string::npos, text.find("the renderer refused the stream header")) << text;
  EXPECT_FALSE(NamesACode(text)) << text;
}

// Caps without codec_data: version 2 decodes with the codec's options all
// off, as a decoder takes such a stream, for the whole stream at its times;
// the versions whose codec data lays out their samples are refused in words.
TEST_F(KvxWmaDec, CapsWithoutCodecDataDecodeVersion2AndRefuseTheOthersInWords) {
  const char* name = "tone_44100_s.wma";
  const Demuxed d = Demux(name);
  GstHarness* h = Harness(MakeElement());
  gst_harness_set_src_caps_str(h, CapsFor(d, {}).c_str());
  for (const DemuxedPacket& p : d.packets) ASSERT_EQ(GST_FLOW_OK, Push(h, p));
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
  Output out;
  Collect(h, &out);
  EXPECT_EQ("", ErrorText());
  EXPECT_EQ(d.rate, out.rate);
  EXPECT_EQ(d.channels, out.channels);
  ASSERT_FALSE(out.pts.empty());
  EXPECT_EQ(0u, out.pts.front());
  ExpectContiguous(out);
  const size_t whole = ReferenceOffset(name, d.rate, d.channels) + ReferenceDecoding(name).size();
  EXPECT_EQ(whole, out.samples.size()) << "the stream's length, as with its codec data";
  gst_harness_teardown(h);
  harness_ = nullptr;
  gst_object_unref(bus_);
  bus_ = nullptr;

  for (const char* caps :
       {"audio/x-wma, wmaversion=(int)3, rate=(int)44100, channels=(int)2, block_align=(int)743, "
        "bitrate=(int)128000",
        "audio/x-wma, wmaversion=(int)4, rate=(int)44100, channels=(int)2, block_align=(int)743, "
        "bitrate=(int)128000"}) {
    SCOPED_TRACE(caps);
    GstHarness* refusing = Harness(MakeElement());
    gst_harness_set_src_caps_str(refusing, caps);
    EXPECT_EQ(GST_FLOW_NOT_NEGOTIATED, Push(refusing, d.packets[0]));
    const std::string text = ErrorText();
    EXPECT_NE(std::string::npos, text.find("no codec_data")) << text;
    EXPECT_FALSE(NamesACode(text)) << text;
    gst_harness_teardown(refusing);
    harness_ = nullptr;
    gst_object_unref(bus_);
    bus_ = nullptr;
  }
}

}  // namespace
}  // namespace kvx::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(
      new kvx::testing::GstTestEnvironment(kvx::testing::GstPlugins::kNone));
  return RUN_ALL_TESTS();
}
