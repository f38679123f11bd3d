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
// it wrote, and goes out through finish_frame after each call that made it
// write: the device writes it straight into an output buffer the base class
// allocates (kvx_wma_dec_push_output says how input frames are finished).
// The base class stamps the output from the first input frame after a
// start, a flush or new caps, and counts samples from there: the element's
// device puts out the time line without holes (silence where the renderer
// left a gap), so the count is the time line and the stamps are those of
// the writes. Damaged codec blocks are warnings on the bus, weighed against
// max-errors, and the output made across one is marked corrupted. The
// latency reported is the input held back (kvx_wma_dec_set_latency).
#include "gst/kvx_wma_dec.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <gst/audio/audio.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "gst/av_messages.h"
#include "gst/channel_positions.h"
#include "gst/element_host.h"
#include "streamformat/variant_codec_data.h"

GST_DEBUG_CATEGORY_STATIC(kvx_wma_dec_debug);
#define GST_CAT_DEFAULT kvx_wma_dec_debug

namespace {

// The output has no holes, so the base class's sample count is the time
// line: it must not resync to the input's whole-ms stamps, which lie up to a
// ms beside the frames. It resyncs only where the time line restarts: after
// a start or a flush on its own, after new caps when told (resyncPending).
constexpr GstClockTime kStampTolerance = G_MAXINT64 / 2;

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
  // Input frames handed to handle_frame and not yet finished.
  guint queuedFrames;
  // A new stream was opened after another: its first output takes its
  // stamp from its first input frame, not from the sample count so far.
  gboolean resyncPending;
  // The decoder dropped a damaged block: the next output pushed holds the
  // silence the renderer put in its place, and is marked corrupted.
  gboolean corruptPending;
  // The latency is set once one input buffer's duration is known: from the
  // caps, or else from the first two buffers' times (`firstPts`).
  gboolean latencySet;
  GstClockTime firstPts;
};

G_DEFINE_TYPE(KvxWmaDec, kvx_wma_dec, GST_TYPE_AUDIO_DECODER)

enum {
  PROP_0,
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

// The directory of the library (or program) this code was linked into.
std::string OwnDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnDirectory), &info) == 0 || info.dli_fname == nullptr) {
    return ".";
  }
  std::string path = info.dli_fname;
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

// One output buffer for what `output`'s device holds, allocated by the base
// class (downstream's allocator) and written by the device: the one copy of
// the audio on its way out. Null when it cannot be had.
static GstBuffer* kvx_wma_dec_output_buffer(KvxWmaDec* self, const kvx::gst::StreamOutput& output) {
  const gsize bytes = output.device->PendingBytes();
  GstBuffer* buffer = gst_audio_decoder_allocate_output_buffer(GST_AUDIO_DECODER(self), bytes);
  if (buffer == nullptr) return nullptr;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return nullptr;
  }
  output.device->TakePending(map.data);
  gst_buffer_unmap(buffer, &map);
  if (self->corruptPending) {
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_CORRUPTED);
    self->corruptPending = FALSE;
  }
  return buffer;
}

// Pushes what the renderer wrote. The base class wants every output
// buffer to finish at least one input frame (finish_frame with frames > 0),
// or to belong to one still queued (finish_subframe); and only
// finish_frame sends the events it holds back, the segment after a flush
// among them. So one input frame always stays queued for output still to
// come, until the drain: a stretch goes out when a frame older than the
// newest is queued, through finish_frame, which also stamps the first one
// after a start or a flush with that frame's time; a second stretch in
// the same push (a new audio stream) goes out as a sub-frame; the frames
// left over are let go without output. Until a frame can be finished the
// output waits.
static GstFlowReturn kvx_wma_dec_push_output(KvxWmaDec* self, bool draining) {
  GstAudioDecoder* dec = GST_AUDIO_DECODER(self);
  guint finishable = draining ? self->queuedFrames
                              : (self->queuedFrames > 0 ? self->queuedFrames - 1 : 0);
  if (finishable == 0) return GST_FLOW_OK;
  const std::vector<kvx::gst::StreamOutput> outputs = self->host->PendingOutput();
  if (outputs.empty()) return GST_FLOW_OK;
  GstFlowReturn ret = GST_FLOW_OK;
  bool first = true;
  for (const kvx::gst::StreamOutput& output : outputs) {
    if (ret != GST_FLOW_OK) break;
    if (!kvx_wma_dec_negotiate_output(self, output)) {
      ret = GST_FLOW_NOT_NEGOTIATED;
      break;
    }
    const gsize bytes = output.device->PendingBytes();
    GstBuffer* buffer = kvx_wma_dec_output_buffer(self, output);
    if (buffer == nullptr) {
      ret = GST_FLOW_ERROR;
      break;
    }
    if (first) {
      first = false;
      // With no tolerance the base class takes the frame's time, once.
      if (self->resyncPending) gst_audio_decoder_set_tolerance(dec, 0);
      ret = gst_audio_decoder_finish_frame(dec, buffer, 1);
      if (self->resyncPending) gst_audio_decoder_set_tolerance(dec, kStampTolerance);
      self->resyncPending = FALSE;
      --self->queuedFrames;
      --finishable;
    } else if (self->queuedFrames > 0) {
      ret = gst_audio_decoder_finish_subframe(dec, buffer);
    } else {
      GST_WARNING_OBJECT(self, "no input frame left for %zu bytes of audio stream %zu",
                         static_cast<size_t>(bytes), output.stream);
      gst_buffer_unref(buffer);
    }
  }
  // What could not go out is let go, as a pushed buffer would have been.
  if (ret != GST_FLOW_OK) {
    self->host->DiscardOutput();
    return ret;
  }
  if (finishable > 0) {
    ret = gst_audio_decoder_finish_frame(dec, nullptr, static_cast<gint>(finishable));
    self->queuedFrames -= finishable;
  }
  return ret;
}

// ---------------------------------------------------------------------------
// The base class's calls.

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
  self->queuedFrames = 0;
  self->resyncPending = FALSE;
  self->corruptPending = FALSE;
  self->traceFailed = FALSE;
  std::string error;
  if (!traceFile.empty() &&
      !self->host->StartTrace(traceFile, std::string("kvxwmadec ") + GST_OBJECT_NAME(self),
                              &error)) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE, ("%s", error.c_str()), (nullptr));
    return FALSE;
  }
  if (kvx::Failed(self->host->Load(dirs, &error))) {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("%s", error.c_str()),
                      ("plugin-dir is %s", dirs.plugins.c_str()));
    std::string ignored;
    (void)self->host->FinishTrace(&ignored);  // the file is whole, with what there was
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
  delete self->host;
  self->host = nullptr;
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

// The latency: what the element holds back. The newest input buffer stays
// queued until the next one comes (the base class wants an input frame for
// each output buffer, and the decoder gives a block's audio out with the
// next block), so the output for an input buffer goes out up to one input
// buffer's duration later. The renderer's preroll and the clock's lead hold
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
static GstFlowReturn kvx_wma_dec_report_glitches(KvxWmaDec* self, GstFlowReturn ret) {
  const uint32_t glitches = self->host->TakeGlitches();
  if (glitches == 0) return ret;
  self->corruptPending = TRUE;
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

static GstFlowReturn kvx_wma_dec_handle_frame(GstAudioDecoder* dec, GstBuffer* buffer) {
  const GstFlowReturn ret = kvx_wma_dec_decode_frame(dec, buffer);
  return kvx_wma_dec_check_trace(KVX_WMA_DEC(dec), ret);
}

static GstFlowReturn kvx_wma_dec_decode_frame(GstAudioDecoder* dec, GstBuffer* buffer) {
  KvxWmaDec* self = KVX_WMA_DEC(dec);
  if (!self->host->opened()) return GST_FLOW_NOT_NEGOTIATED;
  if (buffer == nullptr) {
    GST_DEBUG_OBJECT(self, "drain: the end of the packets");
    self->host->EndOfPackets();
    kvx_wma_dec_publish(self);
    GstFlowReturn ret = kvx_wma_dec_report_glitches(self, GST_FLOW_OK);
    if (ret != GST_FLOW_OK) return ret;
    ret = kvx_wma_dec_push_output(self, true);
    // Every queued input frame is done with, output or not.
    if (self->queuedFrames > 0) {
      const GstFlowReturn done =
          gst_audio_decoder_finish_frame(dec, nullptr, static_cast<gint>(self->queuedFrames));
      if (ret == GST_FLOW_OK) ret = done;
      self->queuedFrames = 0;
    }
    return ret;
  }
  ++self->queuedFrames;  // the base class queues each buffer it hands over
  kvx_wma_dec_learn_latency(self, GST_BUFFER_PTS(buffer));
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_ERROR;
  const kvx::Result rc =
      self->host->Packet(MsOf(GST_BUFFER_PTS(buffer)), MsOf(GST_BUFFER_DURATION(buffer)),
                         map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  if (kvx::Failed(rc)) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("out of memory for a packet"), (nullptr));
    return GST_FLOW_ERROR;
  }
  const GstFlowReturn ret = kvx_wma_dec_report_glitches(self, GST_FLOW_OK);
  if (ret != GST_FLOW_OK) return ret;
  return kvx_wma_dec_push_output(self, false);
}

static void kvx_wma_dec_flush(GstAudioDecoder* dec, gboolean hard) {
  KvxWmaDec* self = KVX_WMA_DEC(dec);
  GST_DEBUG_OBJECT(self, "flush (hard %d): the next buffer seeks the renderer", hard);
  if (self->host == nullptr) return;
  self->host->Flush();
  self->host->DiscardOutput();
  self->corruptPending = FALSE;
  // The base class drops its queued frames at a flush.
  self->queuedFrames = 0;
}

// ---------------------------------------------------------------------------
// GObject.

static void kvx_wma_dec_set_property(GObject* object, guint id, const GValue* value,
                                     GParamSpec* pspec) {
  KvxWmaDec* self = KVX_WMA_DEC(object);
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
  self->queuedFrames = 0;
  self->resyncPending = FALSE;
  self->corruptPending = FALSE;
  self->latencySet = FALSE;
  self->firstPts = GST_CLOCK_TIME_NONE;
  GstAudioDecoder* dec = GST_AUDIO_DECODER(self);
  gst_audio_decoder_set_needs_format(dec, TRUE);
  gst_audio_decoder_set_drainable(dec, TRUE);
  gst_audio_decoder_set_tolerance(dec, kStampTolerance);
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
