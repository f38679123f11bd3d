// kvx_wma_dec.cc: the element: caps, properties, and the base class's
// calls turned into the renderer host's.
//
// How the base class's calls map onto the renderer's (see
// gst/element_host.h for the renderer's side):
//   start          load wmarender.so, AttachHost
//   set_format     the stream header from the caps: OpenStream,
//                  OnStreamHeader (a refusal fails negotiation)
//   handle_frame   one packet; a timestamp jump first becomes a lost-packet
//                  notice; the first buffer after a flush a seek
//   handle_frame(NULL), at drain and EOS: the end of the packets
//   flush          the next buffer seeks the renderer
//   stop           CloseStream, the last Release, the unload
// What the renderer writes waits in the element's devices, as the buffers
// it wrote, and goes out through finish_frame with the input frames whose
// times it covers: the device writes it straight into an output buffer the
// base class allocates (kvx_wma_dec_push_stream says how). The base class
// stamps the output from the first input frame after a start, a flush or
// new caps, and counts samples from there: the element's device puts out
// the time line without holes (silence where the renderer left a gap), so
// the count is the time line, and it lies within a ms of the input's
// stamps; the tolerance property says which of the two the stamps follow.
// In reverse playback the base class decodes each chunk on its own, after
// a drain: ReverseChunks says what of each decoding goes out. Damaged codec
// blocks are warnings on the bus, weighed against max-errors, and the
// output made across one is marked corrupted. The latency reported is the
// input held back (kvx_wma_dec_set_latency).
#include "gst/kvx_wma_dec.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <gst/audio/audio.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "gst/av_messages.h"
#include "gst/channel_positions.h"
#include "gst/element_host.h"
#include "gst/reverse_chunks.h"
#include "streamformat/variant_codec_data.h"

GST_DEBUG_CATEGORY_STATIC(kvx_wma_dec_debug);
#define GST_CAT_DEFAULT kvx_wma_dec_debug

namespace {

// The base class's tolerance, by default: the output has no holes, so its
// sample count is the time line, and the input's stamps (whole ms, up to a
// ms beside the frames) are no reason to move it. Set to 0, the property
// stamps every output buffer with its input's time, as the base class
// does by default.
constexpr gint64 kDefaultTolerance = 40 * GST_MSECOND;

// An input frame's audio begins at the frame's time on the output's time
// line, give or take the ms its stamp is rounded to: one whose time lies
// within this of a stretch's end is the next stretch's.
constexpr GstClockTime kFrameTimeSlack = 2 * GST_MSECOND;

// The longest output buffer, in ms. The output is pushed after each packet,
// so a stretch longer than this is silence: a long gap in the input's
// times, as long as its stamps chose.
constexpr int64_t kMaxBufferMs = 1000;

// The size of version 2's codec data in a file's header.
constexpr size_t kWma9DefaultCodecDataSize = 10;

}  // namespace

struct _KvxWmaDec {
  GstAudioDecoder parent;

  // Under the object lock: the properties.
  gchar* pluginDir;
  gchar* codecDir;
  gchar* codecName;  // what the renderer published; null before
  gchar* traceFile;  // the trace's path; null or empty: no trace
  guint bitrate;
  guint droppedBlocks;  // codec blocks the decoder dropped since start
  gboolean published;   // codecName and bitrate went out as tags since start

  // The streaming thread's (and start/stop's, with streaming stopped).
  kvx::gst::ElementHost* host;  // holds the output not yet pushed
  gboolean traceFailed;  // the trace's write error went on the bus
  // The format the source caps carry: 0 before any output.
  guint outputRate;
  guint outputChannels;
  // The WAVE channel mask of the stream (from the Professional and
  // Lossless codec data), set with the sink caps; 0: none given.
  guint32 channelMask;
  // The times of the input frames handed to handle_frame and not yet
  // finished, oldest first: the base class's queue of them. Made in init.
  std::vector<GstClockTime> framePts;
  // Reverse playback: what of each chunk's decoding goes out; whether the
  // current decoding is skipped (it holds only packets decoded before);
  // whether the end of the stream is being drained (the last chunk).
  kvx::gst::ReverseChunks reverse;
  gboolean skipping;
  gboolean endOfStream;
  // A new stream was opened after another: its first output takes its
  // stamp from its first input frame, not from the sample count so far.
  gboolean resyncPending;
  // The decoder dropped a damaged block of the packet at this time (0 at
  // the drain): the output that reaches past it holds the silence the
  // renderer put in its place, and is marked corrupted. NONE: none.
  GstClockTime corruptFrom;
  // The latency is set once one input buffer's duration is known: from the
  // caps, or else from the first two buffers' times (`firstPts`).
  gboolean latencySet;
  GstClockTime firstPts;
};

G_DEFINE_TYPE(KvxWmaDec, kvx_wma_dec, GST_TYPE_AUDIO_DECODER)

enum {
  PROP_0,
  PROP_TOLERANCE,
  PROP_PLUGIN_DIR,
  PROP_CODEC_DIR,
  PROP_CODEC_NAME,
  PROP_BITRATE,
  PROP_DROPPED_BLOCKS,
  PROP_TRACE_FILE,
};

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            // Versions as asfdemux names the format tags: 2 is
                            // 0x0161, 3 Professional (0x0162), 4 Lossless (0x0163).
                            GST_STATIC_CAPS("audio/x-wma, wmaversion = (int) 2, "
                                            "rate = (int) [ 1, MAX ], "
                                            "channels = (int) [ 1, 2 ], "
                                            "block_align = (int) [ 1, 65535 ]; "
                                            "audio/x-wma, wmaversion = (int) { 3, 4 }, "
                                            "rate = (int) [ 1, MAX ], "
                                            "channels = (int) [ 1, 8 ], "
                                            "block_align = (int) [ 1, 65535 ]"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) " GST_AUDIO_NE(S16) ", "
                    "layout = (string) interleaved, rate = (int) [ 1, MAX ], "
                    "channels = (int) [ 1, 8 ]"));

namespace {

// The directory of the library (or program) this code was linked into, as
// an absolute path with no links in it: the loader names a program by the
// path it was started by, which may be relative ("tests/x", "./x").
std::string OwnDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnDirectory), &info) == 0 || info.dli_fname == nullptr) {
    return ".";
  }
  char* resolved = realpath(info.dli_fname, nullptr);
  std::string path = resolved != nullptr ? resolved : info.dli_fname;
  std::free(resolved);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where `make install` puts the libraries, from where it puts the element:
// <prefix>/lib/<triplet>/gstreamer-1.0/ beside <prefix>/lib/<triplet>/kvx/<kind>/. In
// a build tree the element sits in lib/gstreamer-1.0/ beside lib/<kind>/.
std::string DefaultDir(const char* kind) {
  const std::string own = OwnDirectory();
  const size_t slash = own.rfind('/');
  const std::string parent = slash == std::string::npos ? own + "/.."
                             : slash == 0                ? std::string()
                                                         : own.substr(0, slash);
  const std::string build = parent + "/" + kind;
  const std::string installed = parent + "/kvx/" + kind;
  if (!IsDirectory(installed) && IsDirectory(build)) return build;
  return installed;
}

}  // namespace

// ---------------------------------------------------------------------------
// Output.

// Sets the source caps for `output` when its format is not the one they
// carry: the first output, a new audio stream after a format change, or a
// new stream after new sink caps.
static gboolean kvx_wma_dec_negotiate_output(KvxWmaDec* self,
                                             const kvx::gst::StreamOutput& output) {
  if (self->outputRate == output.format.samplesPerSecond &&
      self->outputChannels == output.format.channels) {
    return TRUE;
  }
  GstAudioInfo info;
  gst_audio_info_init(&info);
  // The channels come in the order of the stream's channel mask; without
  // one (or one that does not fit them), GStreamer's default for the count.
  GstAudioChannelPosition positions[64];
  const bool positioned =
      kvx::gst::WaveChannelPositions(self->channelMask, output.format.channels, positions);
  gst_audio_info_set_format(&info, GST_AUDIO_FORMAT_S16LE, output.format.samplesPerSecond,
                            output.format.channels, positioned ? positions : nullptr);
  GST_INFO_OBJECT(self, "audio stream %zu: %u channels, %u Hz", output.stream,
                  output.format.channels, output.format.samplesPerSecond);
  if (!gst_audio_decoder_set_output_format(GST_AUDIO_DECODER(self), &info)) return FALSE;
  self->outputRate = output.format.samplesPerSecond;
  self->outputChannels = output.format.channels;
  return TRUE;
}

// The time of frame `frame` of a time line at `rate`.
static GstClockTime kvx_wma_dec_time_of(int64_t frame, guint rate) {
  return gst_util_uint64_scale_int(static_cast<guint64>(std::max<int64_t>(frame, 0)), GST_SECOND,
                                   static_cast<gint>(rate));
}

// Finishes the `frames` oldest input frames with `buffer`, or without
// output when it is null.
static GstFlowReturn kvx_wma_dec_finish(KvxWmaDec* self, GstBuffer* buffer, size_t frames) {
  GstAudioDecoder* dec = GST_AUDIO_DECODER(self);
  frames = std::min(frames, self->framePts.size());
  if (frames == 0) {
    if (buffer != nullptr) gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  self->framePts.erase(self->framePts.begin(),
                       self->framePts.begin() + static_cast<std::ptrdiff_t>(frames));
  const gint count = static_cast<gint>(frames);
  if (buffer == nullptr || !self->resyncPending) {
    return gst_audio_decoder_finish_frame(dec, buffer, count);
  }
  // A new stream after new caps: with no tolerance the base class takes
  // the frame's time, once, in place of its sample count so far.
  self->resyncPending = FALSE;
  const GstClockTime tolerance = gst_audio_decoder_get_tolerance(dec);
  gst_audio_decoder_set_tolerance(dec, 0);
  const GstFlowReturn ret = gst_audio_decoder_finish_frame(dec, buffer, count);
  gst_audio_decoder_set_tolerance(dec, tolerance);
  return ret;
}

// The device's output from frame `from` to frame `end` of the time line
// (where its output begins) in a new buffer, marked corrupted when it
// reaches past a damaged block.
static GstFlowReturn kvx_wma_dec_take_output(KvxWmaDec* self, kvx::gst::ElementDevice& device,
                                             int64_t from, int64_t end, size_t frameBytes,
                                             guint rate, GstBuffer** out) {
  const gsize bytes = static_cast<gsize>(end - from) * frameBytes;
  GstBuffer* buffer = gst_audio_decoder_allocate_output_buffer(GST_AUDIO_DECODER(self), bytes);
  if (buffer == nullptr) return GST_FLOW_ERROR;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }
  // The device writes its output straight into the buffer: the one copy
  // of the audio on its way out.
  device.TakePending(map.data, bytes);
  gst_buffer_unmap(buffer, &map);
  if (GST_CLOCK_TIME_IS_VALID(self->corruptFrom) &&
      kvx_wma_dec_time_of(end, rate) > self->corruptFrom) {
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_CORRUPTED);
    self->corruptFrom = GST_CLOCK_TIME_NONE;
  }
  if (GST_AUDIO_DECODER(self)->input_segment.rate < 0.0) self->reverse.WentOut(from);
  *out = buffer;
  return GST_FLOW_OK;
}

// Pushes what `output`'s device holds, or lets it wait. The device knows
// where on the time line its output begins, and each input frame's audio
// lies on it from the frame's time on (the renderer places the packets at
// their times): a stretch goes out with the input frames whose times lie
// in it. finish_frame finishes those, and the base class, its stamp after
// a start or a flush taken from the oldest of them, then finds every later
// frame where its sample count puts it, to the ms of the frame's stamp. So
// its tolerance means what it says: output times follow the input's
// within it, and beyond it the base class moves to the input's.
//
// The base class wants every output buffer to finish at least one input
// frame (or to be a sub-frame of one still queued), and only finish_frame
// sends the events it holds back, the segment after a flush among them.
// So the newest input frame stays queued, and the audio from its time on
// waits in the device, until the next frame comes or the drain: the drain
// puts it out with the end of the stream (what the decoder still held),
// which has no input frame of its own. Frames whose audio lies before the
// stretch (it went out, or was cut away) are let go without output first.
//
// In reverse playback only the stretch of the current decoding that
// ReverseChunks names goes out; the rest is let go.
static GstFlowReturn kvx_wma_dec_push_stream(KvxWmaDec* self,
                                             const kvx::gst::StreamOutput& output, bool draining) {
  kvx::gst::ElementDevice& device = *output.device;
  const std::optional<int64_t> start = device.PendingStartFrame();
  const size_t frameBytes = size_t{output.format.channels} * 2;
  const guint rate = output.format.samplesPerSecond;
  if (!start || frameBytes == 0 || rate == 0) return GST_FLOW_OK;
  int64_t from = *start;
  int64_t to = *start + static_cast<int64_t>(device.PendingBytes() / frameBytes);
  const auto frame_at = [rate](GstClockTime time) {
    return static_cast<int64_t>(gst_util_uint64_scale_int(time, static_cast<gint>(rate), GST_SECOND));
  };
  if (GST_AUDIO_DECODER(self)->input_segment.rate < 0.0) {
    const std::optional<kvx::gst::ReverseChunks::Stretch> stretch = self->reverse.Current(rate);
    if (!stretch) {
      // Not known yet where it begins: only the decoding's first packets
      // are in.
      if (draining) device.DiscardPending();
      return GST_FLOW_OK;
    }
    // Past the stretch lies what the decodings before put out already.
    to = std::min(to, std::max(from, stretch->to));
    const int64_t cut = std::clamp(stretch->from, from, to);
    device.TakePending(nullptr, static_cast<size_t>(cut - from) * frameBytes);
    from = cut;
  }
  GstFlowReturn ret = GST_FLOW_OK;
  while (from < to) {
    const std::vector<GstClockTime>& pts = self->framePts;
    // Whether the stretch reaches frame `i`'s end: the next frame's time
    // (frames without a time end where the output does); the newest frame
    // ends only at the drain.
    const auto ends_by = [&](size_t i, int64_t frame) {
      if (i + 1 >= pts.size()) return draining;
      return !GST_CLOCK_TIME_IS_VALID(pts[i + 1]) ||
             pts[i + 1] <= kvx_wma_dec_time_of(frame, rate) + kFrameTimeSlack;
    };
    // Frames whose audio all lies before the stretch are done with.
    size_t before = 0;
    while (before + 1 < pts.size() && GST_CLOCK_TIME_IS_VALID(pts[before + 1]) &&
           ends_by(before, from)) {
      ++before;
    }
    ret = kvx_wma_dec_finish(self, nullptr, before);
    if (ret != GST_FLOW_OK) break;
    // The frames the stretch reaches the end of go out with it, up to the
    // next one's time; the rest waits for more input.
    size_t frames = 0;
    while (frames < pts.size() && ends_by(frames, to)) ++frames;
    // At the drain all of it goes out, with every frame left, whether or
    // not it reaches the next frame's time (the stream may end before).
    if (draining) frames = pts.size();
    if (frames == 0) {
      if (draining) {
        GST_WARNING_OBJECT(self, "no input frame left for %zu bytes of audio stream %zu",
                           device.PendingBytes(), output.stream);
        device.DiscardPending();
      }
      break;
    }
    const int64_t end = frames < pts.size() && GST_CLOCK_TIME_IS_VALID(pts[frames])
                            ? std::clamp(frame_at(pts[frames]), from + 1, to)
                            : to;
    if (!kvx_wma_dec_negotiate_output(self, output)) return GST_FLOW_NOT_NEGOTIATED;
    // A stretch longer than a buffer may be goes out in parts: the first
    // with the frames, the rest (silence up to the next frame's time) as
    // sub-frames, which the base class stamps on from the part before only
    // with its tolerance unlimited: else it would take the next frame's
    // time for them.
    const int64_t most = std::max<int64_t>(int64_t{rate} * kMaxBufferMs / 1000, 1);
    GstBuffer* buffer = nullptr;
    int64_t part = std::min(end, from + most);
    ret = kvx_wma_dec_take_output(self, device, from, part, frameBytes, rate, &buffer);
    if (ret != GST_FLOW_OK) return ret;
    ret = kvx_wma_dec_finish(self, buffer, frames);
    if (ret != GST_FLOW_OK) break;
    from = part;
    if (from < end) {
      GstAudioDecoder* dec = GST_AUDIO_DECODER(self);
      const GstClockTime tolerance = gst_audio_decoder_get_tolerance(dec);
      gst_audio_decoder_set_tolerance(dec, G_MAXINT64);
      for (; ret == GST_FLOW_OK && from < end; from = part) {
        part = std::min(end, from + most);
        ret = kvx_wma_dec_take_output(self, device, from, part, frameBytes, rate, &buffer);
        if (ret == GST_FLOW_OK) ret = gst_audio_decoder_finish_subframe(dec, buffer);
      }
      gst_audio_decoder_set_tolerance(dec, tolerance);
      if (ret != GST_FLOW_OK) break;
    }
  }
  // At the drain, what lies past the reverse stretch is let go.
  if (draining) device.DiscardPending();
  return ret;
}

// Pushes what the renderer wrote, oldest audio stream first (a second one
// is a format change). What could not go out is let go, as a pushed buffer
// would have been.
static GstFlowReturn kvx_wma_dec_push_output(KvxWmaDec* self, bool draining) {
  GstFlowReturn ret = GST_FLOW_OK;
  for (const kvx::gst::StreamOutput& output : self->host->PendingOutput()) {
    ret = kvx_wma_dec_push_stream(self, output, draining);
    // A later stream's output waits behind one that waits.
    if (ret != GST_FLOW_OK || output.device->PendingBytes() > 0) break;
  }
  if (ret != GST_FLOW_OK) self->host->DiscardOutput();
  return ret;
}

// ---------------------------------------------------------------------------
// The base class's calls.

// Nothing of the input is held: at the start, and in reverse playback at a
// new segment.
static void kvx_wma_dec_forget_input(KvxWmaDec* self) {
  self->framePts.clear();
  self->reverse.Reset();
  self->skipping = FALSE;
  self->endOfStream = FALSE;
}

// The base class calls no stop after a start that failed, and the next
// start makes a new host: a failed start lets its own go.
static void kvx_wma_dec_drop_host(KvxWmaDec* self) {
  delete self->host;
  self->host = nullptr;
}

static gboolean kvx_wma_dec_start(GstAudioDecoder* dec) {
  KvxWmaDec* self = KVX_WMA_DEC(dec);
  kvx::gst::LibraryDirs dirs;
  GST_OBJECT_LOCK(self);
  dirs.plugins = self->pluginDir;
  dirs.codecs = self->codecDir;
  const std::string traceFile = self->traceFile != nullptr ? self->traceFile : "";
  g_clear_pointer(&self->codecName, g_free);
  self->bitrate = 0;
  self->droppedBlocks = 0;
  self->published = FALSE;
  GST_OBJECT_UNLOCK(self);

  kvx::gst::RouteAvMessagesOnce(kvx_wma_dec_debug);
  self->host = new (std::nothrow) kvx::gst::ElementHost(
      [self](uint32_t level, const std::string& text) {
        // The renderer's debug texts end in a newline.
        const size_t length = text.size() - (!text.empty() && text.back() == '\n' ? 1 : 0);
        GST_LOG_OBJECT(self, "renderer (level %u): %.*s", level, static_cast<int>(length),
                       text.c_str());
      });
  if (self->host == nullptr) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("out of memory"), (nullptr));
    return FALSE;
  }
  self->outputRate = self->outputChannels = 0;
  kvx_wma_dec_forget_input(self);
  self->resyncPending = FALSE;
  self->corruptFrom = GST_CLOCK_TIME_NONE;
  self->traceFailed = FALSE;
  std::string error;
  if (!traceFile.empty() &&
      !self->host->StartTrace(traceFile, std::string("kvxwmadec ") + GST_OBJECT_NAME(self),
                              &error)) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE, ("%s", error.c_str()), (nullptr));
    kvx_wma_dec_drop_host(self);
    return FALSE;
  }
  if (kvx::Failed(self->host->Load(dirs, &error))) {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("%s", error.c_str()),
                      ("plugin-dir is %s", dirs.plugins.c_str()));
    std::string ignored;
    (void)self->host->FinishTrace(&ignored);  // the file is whole, with what there was
    kvx_wma_dec_drop_host(self);
    return FALSE;
  }
  GST_INFO_OBJECT(self, "renderer loaded from %s, decoders from %s", dirs.plugins.c_str(),
                  dirs.codecs.c_str());
  return TRUE;
}

static gboolean kvx_wma_dec_stop(GstAudioDecoder* dec) {
  KvxWmaDec* self = KVX_WMA_DEC(dec);
  if (self->host != nullptr) {
    const kvx::gst::HostCounts c = self->host->Counts();
    GST_INFO_OBJECT(self,
                    "packets %u (%u lost notices), seeks %u, time syncs %u, dry notices %u, "
                    "refused writes %u, rebuffers %u",
                    c.packets, c.lostNotices, c.seeks, c.timeSyncs, c.dryNotifications,
                    c.refusals, c.rebuffers);
    self->host->Unload();
    std::string error;
    if (!self->host->FinishTrace(&error) && !self->traceFailed) {
      GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("%s", error.c_str()), (nullptr));
    }
  }
  kvx_wma_dec_drop_host(self);
  return TRUE;
}

// Reads the stream's description from the caps; false with a reason when a
// field the renderer needs is missing.
static bool kvx_wma_dec_read_caps(GstCaps* caps, kvx::gst::WmaStreamInfo* info,
                                  std::string* reason) {
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  gint version = 0, channels = 0, rate = 0, blockAlign = 0, bitrate = 0, depth = 16;
  if (!gst_structure_get_int(s, "wmaversion", &version) || version < 2 || version > 4) {
    *reason = "only wmaversion 2, 3 (Professional) and 4 (Lossless) are decoded";
    return false;
  }
  if (!gst_structure_get_int(s, "channels", &channels) ||
      !gst_structure_get_int(s, "rate", &rate) ||
      !gst_structure_get_int(s, "block_align", &blockAlign)) {
    *reason = "the caps lack channels, rate or block_align";
    return false;
  }
  gst_structure_get_int(s, "bitrate", &bitrate);
  gst_structure_get_int(s, "depth", &depth);
  info->formatTag = version == 2   ? kvx::kWaveTagWma9
                    : version == 3 ? kvx::kWaveTagWma9Pro
                                   : kvx::kWaveTagWma9Lossless;
  info->channels = static_cast<uint16_t>(channels);
  info->samplesPerSecond = static_cast<uint32_t>(rate);
  info->bitRate = bitrate > 0 ? static_cast<uint32_t>(bitrate) : 0;
  info->blockAlign = static_cast<uint16_t>(blockAlign);
  info->bitsPerSample = static_cast<uint16_t>(depth > 0 && depth <= 0xFFFF ? depth : 16);
  info->codecData.clear();
  if (const GValue* value = gst_structure_get_value(s, "codec_data");
      value != nullptr && GST_VALUE_HOLDS_BUFFER(value)) {
    GstBuffer* data = gst_value_get_buffer(value);
    GstMapInfo map;
    if (data != nullptr && gst_buffer_map(data, &map, GST_MAP_READ)) {
      info->codecData.assign(map.data, map.data + map.size);
      gst_buffer_unmap(data, &map);
    }
  }
  if (info->codecData.empty()) {
    // Version 2's codec data holds the encoder's options; a stream sent
    // without any is decoded with them all off, as the codec takes a
    // stream with no such record (ten bytes, as a file's header has them).
    // The other versions' codec data says how their samples are laid out.
    if (version != 2) {
      *reason = "the caps carry no codec_data, which WMA 9 Professional and Lossless streams "
                "need";
      return false;
    }
    info->codecData.assign(kWma9DefaultCodecDataSize, 0);
  }
  return true;
}

// Publishes the renderer's codec name and the bit rate, as properties and
// tags, when they differ from what was published.
static void kvx_wma_dec_publish(KvxWmaDec* self) {
  const std::string codec = self->host->CodecName();
  const guint bitrate = self->host->bitRate();
  GST_OBJECT_LOCK(self);
  const bool same = self->bitrate == bitrate &&
                    codec == (self->codecName != nullptr ? self->codecName : "");
  GST_OBJECT_UNLOCK(self);
  if (same && self->published) return;
  self->published = TRUE;
  GST_OBJECT_LOCK(self);
  g_free(self->codecName);
  self->codecName = codec.empty() ? nullptr : g_strdup(codec.c_str());
  self->bitrate = bitrate;
  GST_OBJECT_UNLOCK(self);
  GstTagList* tags = gst_tag_list_new_empty();
  if (!codec.empty()) {
    gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_AUDIO_CODEC, codec.c_str(), nullptr);
  }
  if (bitrate > 0) gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_BITRATE, bitrate, nullptr);
  gst_audio_decoder_merge_tags(GST_AUDIO_DECODER(self), tags, GST_TAG_MERGE_REPLACE);
  gst_tag_list_unref(tags);
  g_object_notify(G_OBJECT(self), "codec-name");
  g_object_notify(G_OBJECT(self), "bitrate");
}

static GstFlowReturn kvx_wma_dec_handle_frame(GstAudioDecoder* dec, GstBuffer* buffer);

// The latency: what the element holds back. The newest input buffer's
// audio waits until the next buffer comes (an output buffer goes out with
// the input frames it covers, up to the next one's time), so the output for
// an input buffer goes out up to one input buffer's duration later. The renderer's preroll and the clock's lead hold
// back no output: the renderer writes what it decodes as it decodes it.
static void kvx_wma_dec_set_latency(KvxWmaDec* self, GstClockTime latency) {
  GST_INFO_OBJECT(self, "latency %" GST_TIME_FORMAT, GST_TIME_ARGS(latency));
  gst_audio_decoder_set_latency(GST_AUDIO_DECODER(self), latency, latency);
  self->latencySet = TRUE;
}

// Without a bit rate in the caps, the first two input buffers say how long
// one is.
static void kvx_wma_dec_learn_latency(KvxWmaDec* self, GstClockTime pts) {
  if (self->latencySet || !GST_CLOCK_TIME_IS_VALID(pts)) return;
  if (GST_CLOCK_TIME_IS_VALID(self->firstPts) && pts > self->firstPts) {
    kvx_wma_dec_set_latency(self, pts - self->firstPts);
  } else {
    self->firstPts = pts;
  }
}

static gboolean kvx_wma_dec_set_format(GstAudioDecoder* dec, GstCaps* caps) {
  KvxWmaDec* self = KVX_WMA_DEC(dec);
  GST_DEBUG_OBJECT(self, "sink caps %" GST_PTR_FORMAT, caps);
  kvx::gst::WmaStreamInfo info;
  std::string reason;
  if (!kvx_wma_dec_read_caps(caps, &info, &reason)) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("%s", reason.c_str()),
                      ("caps %" GST_PTR_FORMAT, caps));
    return FALSE;
  }
  // A stream already open ends here: what it holds goes out first, and the
  // new one's output is stamped from its own input.
  if (self->host->opened()) {
    (void)kvx_wma_dec_handle_frame(dec, nullptr);
    self->resyncPending = TRUE;
  }
  kvx::VariantCodecData codec;
  self->channelMask = info.formatTag != kvx::kWaveTagWma9 &&
                              kvx::ReadVariantCodecData(info.codecData.data(),
                                                        info.codecData.size(), &codec)
                          ? codec.channelMask
                          : 0;
  std::string error;
  const kvx::Result rc = self->host->Open(info, &error);
  if (rc == kvx::kMissingComponent) {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("%s", error.c_str()),
                      ("caps %" GST_PTR_FORMAT, caps));
    return FALSE;
  }
  if (kvx::Failed(rc)) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("%s", error.c_str()),
                      ("caps %" GST_PTR_FORMAT, caps));
    return FALSE;
  }
  self->latencySet = FALSE;
  self->firstPts = GST_CLOCK_TIME_NONE;
  if (info.bitRate > 0) {
    kvx_wma_dec_set_latency(self, gst_util_uint64_scale(uint64_t{info.blockAlign} * 8, GST_SECOND,
                                                        info.bitRate));
  }
  kvx_wma_dec_publish(self);
  return TRUE;
}

static std::optional<uint64_t> MsOf(GstClockTime time) {
  if (!GST_CLOCK_TIME_IS_VALID(time)) return std::nullopt;
  return static_cast<uint64_t>(time / GST_MSECOND);
}

// The codec blocks the decoder dropped as damaged are counted (the
// dropped-blocks property); the first since start is a warning on the bus,
// the rest go to the debug log. Each is a decoding error of weight 1 to the
// base class, which fails the stream only after more than max-errors of
// them in a row (never, by default). The audio goes on, with silence where
// the block was.
static GstFlowReturn kvx_wma_dec_report_glitches(KvxWmaDec* self, GstClockTime at,
                                                 GstFlowReturn ret) {
  const uint32_t glitches = self->host->TakeGlitches();
  if (glitches == 0) return ret;
  if (!GST_CLOCK_TIME_IS_VALID(self->corruptFrom)) {
    self->corruptFrom = GST_CLOCK_TIME_IS_VALID(at) ? at : 0;
  }
  GST_OBJECT_LOCK(self);
  const guint before = self->droppedBlocks;
  self->droppedBlocks += glitches;
  GST_OBJECT_UNLOCK(self);
  g_object_notify(G_OBJECT(self), "dropped-blocks");
  if (before == 0) {
    GST_ELEMENT_WARNING(self, STREAM, DECODE,
                        ("a codec block failed to decode (corrupt data); the output holds "
                         "silence there, and the dropped-blocks property counts any more"),
                        (nullptr));
  }
  for (uint32_t n = glitches; n > 0 && ret == GST_FLOW_OK; --n) {
    GST_AUDIO_DECODER_ERROR(self, 1, STREAM, DECODE,
                            ("a codec block failed to decode (corrupt data); the output "
                             "holds silence there"),
                            (nullptr), ret);
  }
  return ret;
}

// A trace that could not be written is an error on the bus, once, as soon
// as the writer sees it (when its buffer goes out); the stream stops there,
// as at any element error.
static GstFlowReturn kvx_wma_dec_check_trace(KvxWmaDec* self, GstFlowReturn ret) {
  if (self->traceFailed) return GST_FLOW_ERROR;
  const std::string error = self->host->TraceError();
  if (error.empty()) return ret;
  self->traceFailed = TRUE;
  GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("%s", error.c_str()), (nullptr));
  return GST_FLOW_ERROR;
}

static GstFlowReturn kvx_wma_dec_decode_frame(GstAudioDecoder* dec, GstBuffer* buffer);

// The drain (handle_frame(NULL)), at the end of the stream, before new
// caps, and in reverse playback after each chunk's decoding: the renderer
// writes out what it holds, and every queued input frame is done with,
// output or not.
static GstFlowReturn kvx_wma_dec_drain(KvxWmaDec* self) {
  GST_DEBUG_OBJECT(self, "drain: the end of the packets");
  GstFlowReturn ret = GST_FLOW_OK;
  if (!self->skipping) {
    self->host->EndOfPackets();
    kvx_wma_dec_publish(self);
    ret = kvx_wma_dec_report_glitches(self, 0, GST_FLOW_OK);
    if (ret == GST_FLOW_OK) ret = kvx_wma_dec_push_output(self, true);
  }
  const GstFlowReturn done = kvx_wma_dec_finish(self, nullptr, self->framePts.size());
  if (ret == GST_FLOW_OK) ret = done;
  self->reverse.End();
  self->skipping = FALSE;
  return ret;
}

static GstFlowReturn kvx_wma_dec_handle_frame(GstAudioDecoder* dec, GstBuffer* buffer) {
  const GstFlowReturn ret = kvx_wma_dec_decode_frame(dec, buffer);
  return kvx_wma_dec_check_trace(KVX_WMA_DEC(dec), ret);
}

static GstFlowReturn kvx_wma_dec_decode_frame(GstAudioDecoder* dec, GstBuffer* buffer) {
  KvxWmaDec* self = KVX_WMA_DEC(dec);
  if (!self->host->opened()) return GST_FLOW_NOT_NEGOTIATED;
  if (buffer == nullptr) return kvx_wma_dec_drain(self);
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  try {
    self->framePts.push_back(pts);  // the base class queues each buffer it hands over
  } catch (const std::bad_alloc&) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("out of memory for a packet"), (nullptr));
    return GST_FLOW_ERROR;
  }
  kvx_wma_dec_learn_latency(self, pts);
  if (dec->input_segment.rate < 0.0) {
    // Reverse playback: each chunk is decoded from its first packet on,
    // after the drain of the one before.
    const uint64_t ms = MsOf(pts).value_or(0);
    if (!self->reverse.began()) {
      self->skipping = !self->reverse.Begin(ms, self->endOfStream);
    } else {
      self->reverse.Packet(ms);
    }
    if (self->skipping) return GST_FLOW_OK;
  }
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_ERROR;
  const kvx::Result rc =
      self->host->Packet(MsOf(pts), MsOf(GST_BUFFER_DURATION(buffer)), map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  if (kvx::Failed(rc)) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("out of memory for a packet"), (nullptr));
    return GST_FLOW_ERROR;
  }
  const GstFlowReturn ret = kvx_wma_dec_report_glitches(self, pts, GST_FLOW_OK);
  if (ret != GST_FLOW_OK) return ret;
  return kvx_wma_dec_push_output(self, false);
}

static void kvx_wma_dec_flush(GstAudioDecoder* dec, gboolean hard) {
  KvxWmaDec* self = KVX_WMA_DEC(dec);
  GST_DEBUG_OBJECT(self, "flush (hard %d): the next buffer seeks the renderer", hard);
  if (self->host == nullptr) return;
  self->host->Flush();
  self->host->DiscardOutput();
  self->corruptFrom = GST_CLOCK_TIME_NONE;
  // The base class drops its queued frames at a flush. In reverse
  // playback it flushes before each chunk's decoding (softly): what went
  // out of the segment so far still bounds the next.
  self->framePts.clear();
  self->reverse.End();
  self->skipping = FALSE;
  if (hard) self->reverse.Reset();
}

// A new segment starts the reverse bookkeeping afresh; the end of the
// stream drains the segment's last chunk, which goes out whole.
static gboolean kvx_wma_dec_sink_event(GstAudioDecoder* dec, GstEvent* event) {
  KvxWmaDec* self = KVX_WMA_DEC(dec);
  const GstEventType type = GST_EVENT_TYPE(event);
  if (type == GST_EVENT_EOS) self->endOfStream = TRUE;
  const gboolean handled = GST_AUDIO_DECODER_CLASS(kvx_wma_dec_parent_class)->sink_event(dec, event);
  if (type == GST_EVENT_EOS) self->endOfStream = FALSE;
  if (type == GST_EVENT_SEGMENT) self->reverse.Reset();
  return handled;
}

// ---------------------------------------------------------------------------
// GObject.

static void kvx_wma_dec_set_property(GObject* object, guint id, const GValue* value,
                                     GParamSpec* pspec) {
  KvxWmaDec* self = KVX_WMA_DEC(object);
  if (id == PROP_TOLERANCE) {  // the base class's, under its own lock
    gst_audio_decoder_set_tolerance(GST_AUDIO_DECODER(self), g_value_get_int64(value));
    return;
  }
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_PLUGIN_DIR:
      g_free(self->pluginDir);
      self->pluginDir = g_value_dup_string(value);
      if (self->pluginDir == nullptr) self->pluginDir = g_strdup(DefaultDir("plugins").c_str());
      break;
    case PROP_CODEC_DIR:
      g_free(self->codecDir);
      self->codecDir = g_value_dup_string(value);
      if (self->codecDir == nullptr) self->codecDir = g_strdup(DefaultDir("codecs").c_str());
      break;
    case PROP_TRACE_FILE:
      g_free(self->traceFile);
      self->traceFile = g_value_dup_string(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

static void kvx_wma_dec_get_property(GObject* object, guint id, GValue* value,
                                     GParamSpec* pspec) {
  KvxWmaDec* self = KVX_WMA_DEC(object);
  if (id == PROP_TOLERANCE) {
    g_value_set_int64(value,
                      static_cast<gint64>(gst_audio_decoder_get_tolerance(GST_AUDIO_DECODER(self))));
    return;
  }
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_PLUGIN_DIR:
      g_value_set_string(value, self->pluginDir);
      break;
    case PROP_CODEC_DIR:
      g_value_set_string(value, self->codecDir);
      break;
    case PROP_CODEC_NAME:
      g_value_set_string(value, self->codecName);
      break;
    case PROP_BITRATE:
      g_value_set_uint(value, self->bitrate);
      break;
    case PROP_DROPPED_BLOCKS:
      g_value_set_uint(value, self->droppedBlocks);
      break;
    case PROP_TRACE_FILE:
      g_value_set_string(value, self->traceFile);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

static void kvx_wma_dec_finalize(GObject* object) {
  KvxWmaDec* self = KVX_WMA_DEC(object);
  delete self->host;  // normally gone at stop already
  self->framePts.~vector();
  self->reverse.~ReverseChunks();
  g_free(self->pluginDir);
  g_free(self->codecDir);
  g_free(self->codecName);
  g_free(self->traceFile);
  G_OBJECT_CLASS(kvx_wma_dec_parent_class)->finalize(object);
}

static void kvx_wma_dec_class_init(KvxWmaDecClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  GstAudioDecoderClass* decoder = GST_AUDIO_DECODER_CLASS(klass);

  object->set_property = kvx_wma_dec_set_property;
  object->get_property = kvx_wma_dec_get_property;
  object->finalize = kvx_wma_dec_finalize;

  const std::string plugins = DefaultDir("plugins");
  const std::string codecs = DefaultDir("codecs");
  // The base class's property, with the element's default.
  g_object_class_install_property(
      object, PROP_TOLERANCE,
      g_param_spec_int64("tolerance", "Tolerance",
                         "Perfect ts while timestamp jitter/imperfection within tolerance (ns)",
                         0, G_MAXINT64, kDefaultTolerance,
                         static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object, PROP_PLUGIN_DIR,
      g_param_spec_string("plugin-dir", "Plug-in directory",
                          "The directory wmarender.so and log.so are loaded from", plugins.c_str(),
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   GST_PARAM_MUTABLE_READY)));
  g_object_class_install_property(
      object, PROP_CODEC_DIR,
      g_param_spec_string("codec-dir", "Codec directory",
                          "The directory the renderer loads its decoder library wma9.so from",
                          codecs.c_str(),
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   GST_PARAM_MUTABLE_READY)));
  g_object_class_install_property(
      object, PROP_CODEC_NAME,
      g_param_spec_string("codec-name", "Codec name",
                          "The codec name the renderer publishes for the stream", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object, PROP_BITRATE,
      g_param_spec_uint("bitrate", "Bit rate", "The stream's bit rate, bits per second", 0,
                        G_MAXUINT, 0,
                        static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  g_object_class_install_property(
      object, PROP_DROPPED_BLOCKS,
      g_param_spec_uint("dropped-blocks", "Dropped blocks",
                        "Codec blocks the decoder dropped as damaged since the element started "
                        "(silence in the output where each was)",
                        0, G_MAXUINT, 0,
                        static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  g_object_class_install_property(
      object, PROP_TRACE_FILE,
      g_param_spec_string("trace-file", "Trace file",
                          "Write the element's time line (the renderer's calls, buffering, "
                          "rebuffers, seeks, lost packets, damaged blocks, what is buffered "
                          "ahead) to this file as Trace Event JSON; none when unset",
                          nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   GST_PARAM_MUTABLE_READY)));

  gst_element_class_add_static_pad_template(element, &sink_template);
  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(
      element, "WMA decoder (kvx renderer plug-in)", "Codec/Decoder/Audio",
      "Decodes WMA version 2 through the renderer plug-in wmarender.so and its decoder "
      "library",
      "kvx developers <kvx-dev@example.org>");

  decoder->start = GST_DEBUG_FUNCPTR(kvx_wma_dec_start);
  decoder->stop = GST_DEBUG_FUNCPTR(kvx_wma_dec_stop);
  decoder->set_format = GST_DEBUG_FUNCPTR(kvx_wma_dec_set_format);
  decoder->handle_frame = GST_DEBUG_FUNCPTR(kvx_wma_dec_handle_frame);
  decoder->flush = GST_DEBUG_FUNCPTR(kvx_wma_dec_flush);
  decoder->sink_event = GST_DEBUG_FUNCPTR(kvx_wma_dec_sink_event);
}

// A DISCONT on an input buffer makes the base class drain and flush, which
// would end the renderer's stream and seek it to the buffer's time: the
// decoder would prime again and the audio up to there be lost. The demuxer
// marks the first buffers of a stream DISCONT in push mode, and a buffer
// after data it lost: neither is a seek. The renderer's time line goes on
// instead; a buffer later than the one expected is a lost packet to it (the
// host's gap notice), and the base class keeps stamping from its sample
// count over the silence the renderer puts there. Reverse playback keeps
// the flag: there the base class gathers the data between DISCONTs.
static GstPadProbeReturn kvx_wma_dec_sink_probe(GstPad* pad, GstPadProbeInfo* info,
                                                gpointer data) {
  (void)pad;
  GstAudioDecoder* dec = GST_AUDIO_DECODER(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT) ||
      dec->input_segment.rate < 0.0) {
    return GST_PAD_PROBE_OK;
  }
  GST_LOG_OBJECT(dec, "DISCONT at %" GST_TIME_FORMAT ": the time line goes on",
                 GST_TIME_ARGS(GST_BUFFER_PTS(buffer)));
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DISCONT);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

static void kvx_wma_dec_init(KvxWmaDec* self) {
  self->pluginDir = g_strdup(DefaultDir("plugins").c_str());
  self->codecDir = g_strdup(DefaultDir("codecs").c_str());
  self->codecName = nullptr;
  self->traceFile = nullptr;
  self->traceFailed = FALSE;
  self->bitrate = 0;
  self->droppedBlocks = 0;
  self->published = FALSE;
  self->host = nullptr;
  self->outputRate = self->outputChannels = 0;
  // GObject gives the instance zeroed memory: the C++ members are made
  // here and ended in finalize.
  new (&self->framePts) std::vector<GstClockTime>();
  new (&self->reverse) kvx::gst::ReverseChunks();
  kvx_wma_dec_forget_input(self);
  self->resyncPending = FALSE;
  self->corruptFrom = GST_CLOCK_TIME_NONE;
  self->latencySet = FALSE;
  self->firstPts = GST_CLOCK_TIME_NONE;
  GstAudioDecoder* dec = GST_AUDIO_DECODER(self);
  gst_audio_decoder_set_needs_format(dec, TRUE);
  gst_audio_decoder_set_drainable(dec, TRUE);
  gst_audio_decoder_set_tolerance(dec, kDefaultTolerance);
  gst_pad_add_probe(GST_AUDIO_DECODER_SINK_PAD(dec), GST_PAD_PROBE_TYPE_BUFFER,
                    kvx_wma_dec_sink_probe, self, nullptr);
}

gboolean kvx_wma_dec_register(GstPlugin* plugin) {
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    GST_DEBUG_CATEGORY_INIT(kvx_wma_dec_debug, KVX_WMA_DEC_NAME, 0,
                            "WMA decoder hosting the renderer plug-in");
    g_once_init_leave(&once, 1);
  }
  return gst_element_register(plugin, KVX_WMA_DEC_NAME, KVX_WMA_DEC_RANK, KVX_TYPE_WMA_DEC);
}
