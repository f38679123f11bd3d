// wma9_decoder.cc: the wma9 decoder on libavcodec.
#include "codecs/wma9/wma9_decoder.h"

#include "codecs/wma9/glitch_report.h"
#include "contract/interface_table.h"
#include "streamformat/packet_framing.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace kvx {
namespace wma9 {
namespace {

// The most sample frames one Decode call writes when the codec does not say
// how long its frames are: the longest frame of the 0x0161 codec.
constexpr uint32_t kDefaultFramesPerCall = 2048;
// The plug-in keeps its block size in 16 bits, so one call writes at most
// this many bytes.
constexpr uint32_t kMaxBytesPerCall = 65535;

// Format tag to codec.
struct TagCodec {
  uint16_t tag;
  AVCodecID codec;
};
constexpr TagCodec kTagCodecs[] = {
    {0x0161, AV_CODEC_ID_WMAV2},
    {0x0162, AV_CODEC_ID_WMAPRO},
    {0x0163, AV_CODEC_ID_WMALOSSLESS},
};

std::optional<AVCodecID> CodecForTag(uint16_t tag) {
  for (const TagCodec& entry : kTagCodecs) {
    if (entry.tag == tag) return entry.codec;
  }
  return std::nullopt;
}

// The difference between a packet's time and the end of the output before
// it that the plug-in's format takes for the rounding of packet times to
// whole ms, not for missing audio.
constexpr int32_t kRoundingToleranceMs = 5;

// The plug-in's own ms-to-frames rounding (split, then round half up), so
// that a lead-in computed here moves the output exactly as far as the
// format's time line reaches.
uint32_t MsToFrames(uint32_t ms, uint32_t rate) {
  return rate * (ms / 1000) + (rate * (ms % 1000) + 500) / 1000;
}

}  // namespace

const char* const Wma9Decoder::kDrcNames[kDrcCount] = {
    "DRCPeakReference", "DRCPeakTarget", "DRCAverageReference", "DRCAverageTarget"};

Wma9Decoder::Wma9Decoder() = default;

Result Wma9Decoder::Create(const Iid* iid, void** out) {
  if (out == nullptr) return kInvalidArg;
  *out = nullptr;
  if (iid == nullptr) return kInvalidArg;
  auto* decoder = new (std::nothrow) Wma9Decoder();
  if (decoder == nullptr) return kOutOfMemory;
  // The count starts at 0: QueryInterface takes the caller's reference; on a
  // refusal the take-and-drop below destroys the decoder.
  decoder->AddRef();
  Result rc = decoder->QueryInterface(*iid, out);
  static_cast<IAudioDecoder*>(decoder)->Release();
  return rc;
}

Result Wma9Decoder::QueryInterface(const Iid& iid, void** out) {
  const InterfaceEntry table[] = {
      {&kIidAudioDecoder, AsUnknown<IAudioDecoder>(this)},  // identity
      {&kIidDecoderTiming, AsUnknown<IDecoderTiming>(this)},
      {&kIidDecoderConfig, AsUnknown<IDecoderConfig>(this)},
      {&kIidDecoderSettings, AsUnknown<IDecoderSettings>(this)},
  };
  return FindInterface(table, iid, out);
}

// ---------------------------------------------------------------------------
// Opening and state.

void Wma9Decoder::Close() {
  codec_.reset();
  packet_.reset();
  frame_.reset();
  converter_.Clear();
  channels_ = 0;
  rate_ = 0;
  maxSamples_ = 0;
  Flush(false);
  anchorMs_.reset();
  inputMs_.reset();
}

Result Wma9Decoder::Open(void* /*reserved*/, const uint8_t* format, uint32_t length) {
  Close();
  WaveFormat parsed;
  if (Result rc = ParseWaveFormat(format, length, &parsed); Failed(rc)) {
    return rc == kOutOfMemory ? rc : kFail;
  }
  std::optional<AVCodecID> codecId = CodecForTag(parsed.formatTag);
  if (!codecId || parsed.channels == 0 || parsed.samplesPerSecond == 0 || parsed.blockAlign == 0) {
    return kFail;
  }
  const AVCodec* codec = avcodec_find_decoder(*codecId);
  if (codec == nullptr) return kFail;

  CodecContextPtr context(avcodec_alloc_context3(codec));
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!context || !packet || !frame) return kOutOfMemory;
  // The fields the ASF demuxer fills from the same record, and nothing else,
  // so that the codec sees what it sees under the ffmpeg command line.
  context->codec_type = AVMEDIA_TYPE_AUDIO;
  context->codec_id = *codecId;
  context->codec_tag = parsed.formatTag;
  context->sample_rate = static_cast<int>(parsed.samplesPerSecond);
  context->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
  context->ch_layout.nb_channels = parsed.channels;
  context->bit_rate = static_cast<int64_t>(parsed.avgBytesPerSecond) * 8;
  context->block_align = parsed.blockAlign;
  context->bits_per_coded_sample = parsed.bitsPerSample;
  if (!parsed.codecData.empty()) {
    const size_t size = parsed.codecData.size();
    context->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context->extradata == nullptr) return kOutOfMemory;
    std::memcpy(context->extradata, parsed.codecData.data(), size);
    context->extradata_size = static_cast<int>(size);
  }
  if (int rc = avcodec_open2(context.get(), codec, nullptr); rc < 0) {
    return rc == AVERROR(ENOMEM) ? kOutOfMemory : kFail;
  }
  if (context->ch_layout.nb_channels <= 0 || context->sample_rate <= 0) return kFail;

  channels_ = static_cast<uint32_t>(context->ch_layout.nb_channels);
  rate_ = static_cast<uint32_t>(context->sample_rate);
  const uint32_t frames = context->frame_size > 0 ? static_cast<uint32_t>(context->frame_size)
                                                  : kDefaultFramesPerCall;
  const uint32_t limitFrames = kMaxBytesPerCall / 2 / channels_;
  maxSamples_ = std::max<uint32_t>(1, std::min(frames, limitFrames)) * channels_;
  unstampedFrames_ = *codecId != AV_CODEC_ID_WMAV2;
  blockSize_ = parsed.blockAlign;
  format_ = std::move(parsed);
  codec_ = std::move(context);
  packet_ = std::move(packet);
  frame_ = std::move(frame);
  return kOk;
}

void Wma9Decoder::Flush(bool keepPending) {
  if (codec_) avcodec_flush_buffers(codec_.get());
  if (!keepPending) {
    pending_.clear();
    pendingRead_ = 0;
  }
  packetStart_ = true;
  heldBytes_ = 0;
  drained_ = false;
  awaitingFirstFrame_ = true;
  firstBlockMs_.reset();
  KeepSkippedSamples(false);
  anchorAfterFailure_ = false;
}

// The codec asks, with its first frame after opening or a flush, to drop
// that many samples from the front of its output. libavcodec follows the
// request on its own unless told to hand it over with the frame instead
// (AV_CODEC_FLAG2_SKIP_MANUAL, read at every frame it decodes); handed over,
// it comes as side data allocated for every frame that follows. So the
// request is handed over only after a gap, and only until the first frame
// has come (ReceiveFrames), which carries it and is kept whole.
void Wma9Decoder::KeepSkippedSamples(bool keep) {
  keepSkipped_ = keep;
  if (!codec_) return;
  if (keep) {
    codec_->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  } else {
    codec_->flags2 &= ~AV_CODEC_FLAG2_SKIP_MANUAL;
  }
}

// The times of the packets before a seek say nothing about those after it:
// the lead-in waits for the new ones (SetStartTime, then SetInputTime).
Result Wma9Decoder::Reset() {
  if (!codec_) return kWrongState;
  Flush(false);
  anchorFromNextInput_ = true;
  anchorMs_.reset();
  inputMs_.reset();
  return kOk;
}

// The blocks before a gap and after it do not join: bits the codec holds of
// a frame begun before the gap would be finished with bits of another
// frame, so they are dropped. The format has re-anchored its time line on
// the packet after the gap, whose time came with the SetInputTime just
// before this call. Samples already decoded and waiting still come out.
//
// The 0x0161 codec then goes on from the first frame that begins after the
// gap: the flush empties its bit reservoir, and the two frames it drops
// after a flush (its start-up, right at the start of a stream) are kept. A
// lost packet so costs the frames that had bits in it, and the frame after
// them, which overlaps with the last one decoded before the gap instead of
// its true neighbour (a cross-fade of the two); every frame after that is
// the clean decode's. The codec gives each frame with the packet that ends
// it, so the lead-in places it at that packet's time, where the clean
// decode has it. The Professional and Lossless codecs drop one frame after
// a flush of their own accord, and their frames carry no time to place
// them by: they start afresh, as after a seek.
Result Wma9Decoder::NotifyGap(uint32_t /*samples*/) {
  if (!codec_) return kWrongState;
  const bool wasPacketStart = packetStart_;
  const uint32_t held = heldBytes_;
  Flush(true);
  packetStart_ = wasPacketStart;
  heldBytes_ = held;
  KeepSkippedSamples(true);
  anchorMs_ = inputMs_;
  anchorFromNextInput_ = false;
  return kOk;
}

// ---------------------------------------------------------------------------
// Decoding.

Result Wma9Decoder::Decode(const uint8_t* input, uint32_t length, uint32_t* used, int16_t* output,
                           uint32_t* samples, uint32_t last) {
  if (used == nullptr || samples == nullptr) return kInvalidArg;
  const uint32_t capacity = *samples;
  *used = 0;
  *samples = 0;
  if (!codec_) return kWrongState;
  if ((length > 0 && input == nullptr) || output == nullptr || capacity < channels_) {
    return kInvalidArg;
  }
  Result rc;
  try {
    rc = DecodeGuarded(input, length, capacity - capacity % channels_, last != 0, used, output,
                       samples);
  } catch (const std::bad_alloc&) {
    rc = kOutOfMemory;
  }
  if (rc != kOk) {
    *used = 0;
    *samples = 0;
  }
  if (Failed(rc)) {
    // The caller drops this packet; the next call starts another one.
    packetStart_ = true;
    heldBytes_ = 0;
    // With nothing given since the format anchored its time line, the
    // format anchors it again on the next packet (see SetInputTime).
    if (awaitingFirstFrame_) anchorAfterFailure_ = true;
    if (rc != kOutOfMemory) ReportGlitch();
  }
  return rc;
}

void Wma9Decoder::ReportGlitch() {
  ComRef<IErrorMessages> sink = QueryAs<IErrorMessages>(context_.Get(), kIidErrorMessages);
  if (sink) {
    (void)sink->Report(kReportFacility, kReportCodeDroppedBlock, kGlitchReportLevel,
                       kCorruptBlockReport, nullptr);
  }
}

// One call writes what is waiting, or else decodes block after block until
// one gives output or the input is used up, so a failing block never takes
// good output down with it: a failed call produced nothing, and what it had
// written waits for the next call.
Result Wma9Decoder::DecodeGuarded(const uint8_t* input, uint32_t length, uint32_t capacity,
                                  bool last, uint32_t* used, int16_t* output, uint32_t* samples) {
  uint32_t offset = std::min(heldBytes_, length);
  if (packetStart_ && length > 0) {
    offset = 1;  // the framing byte
    blockSize_ = PacketBlockSize(input[0], length - 1);
  }

  window_ = OutputWindow{output, capacity, 0};
  Result rc = kOk;
  TakePending();
  while (window_.written == 0 && offset < length) {
    const uint32_t block = std::min<uint32_t>(blockSize_, length - offset);
    if (rc = DecodeBlock(input + offset, block); Failed(rc)) break;
    offset += block;
    TakePending();
  }
  if (Succeeded(rc) && offset >= length && last && !drained_) {
    if (rc = Drain(); Succeeded(rc)) TakePending();
  }
  if (Failed(rc)) {
    ReturnWindowToPending();
    window_ = OutputWindow{};
    return rc;
  }
  const uint32_t produced = window_.written;
  window_ = OutputWindow{};

  if (offset >= length && PendingSamples() > 0 && length > 0) {
    // Keep the packet while output waits (see the file comment).
    *used = length - 1;
    heldBytes_ = 1;
    packetStart_ = false;
  } else {
    *used = offset;
    heldBytes_ = 0;
    packetStart_ = offset >= length;
  }
  *samples = produced;
  return produced > 0 ? kOk : kNoData;
}

// The codec blocks of a packet are as long as the header's block alignment
// says. A packet whose blocks are not (a header whose block alignment was
// damaged, the packets themselves whole) is cut by the count its framing
// byte gives, where that count divides it: the codec decodes what it can of
// each real block (see DecodeBlock), as the ffmpeg command line and other
// players do, instead of blocks that start in the middle of one. Anything
// else keeps the header's length. Either way a block never reaches past the
// packet.
uint32_t Wma9Decoder::PacketBlockSize(uint8_t framing, uint32_t payload) const {
  const uint32_t align = format_.blockAlign;
  const uint32_t count = FramingBlocks(framing);
  if (payload % align == 0 || count == 0 || payload % count != 0) return align;
  return payload / count;
}

Result Wma9Decoder::DecodeBlock(const uint8_t* block, uint32_t size) {
  if (drained_) {
    // Input after the end: the codec starts over, as after a flush. The
    // format has not re-anchored, so there is no lead-in to add.
    Flush(true);
    anchorMs_.reset();
  }
  if (awaitingFirstFrame_ && !firstBlockMs_) firstBlockMs_ = inputMs_;
  // The codec is given no more than the header's length of a longer block:
  // it would decode that much and refuse the rest as a block too short. Its
  // reader may look a few bytes past the end, into the padding: there it
  // finds the rest of the block, as when it is given the block whole.
  const uint32_t sent = std::min<uint32_t>(size, format_.blockAlign);
  if (Result rc = PreparePacket(sent); Failed(rc)) return rc;
  std::memcpy(packet_->data, block, sent);
  std::memcpy(packet_->data + sent, block + sent,
              std::min<uint32_t>(size - sent, AV_INPUT_BUFFER_PADDING_SIZE));
  int rc = avcodec_send_packet(codec_.get(), packet_.get());
  if (rc < 0 && rc != AVERROR(EAGAIN)) return MapAvResult(rc);
  return ReceiveFrames();
}

// The packet's buffer is kept from block to block: the codec takes its own
// reference to what it is sent and lets it go once it has decoded it, so
// the buffer is normally ours alone again by the next block, and then
// serves again instead of a new one (all blocks of a stream have the same
// size). One the codec still holds, or too small, is replaced.
Result Wma9Decoder::PreparePacket(uint32_t size) {
  const size_t needed = size_t{size} + AV_INPUT_BUFFER_PADDING_SIZE;
  AVBufferRef* held = packet_->buf;
  if (held != nullptr && av_buffer_is_writable(held) && held->size >= needed) {
    packet_->data = held->data;
    packet_->size = static_cast<int>(size);
    // The codec may read past the end: the padding is zeroed, as
    // av_new_packet leaves it.
    std::memset(held->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return kOk;
  }
  av_packet_unref(packet_.get());
  // av_new_packet pads the data with zeroed AV_INPUT_BUFFER_PADDING_SIZE bytes.
  return MapAvResult(av_new_packet(packet_.get(), static_cast<int>(size)));
}

Result Wma9Decoder::Drain() {
  drained_ = true;
  int sent = avcodec_send_packet(codec_.get(), nullptr);
  if (sent < 0 && sent != AVERROR_EOF) return MapAvResult(sent);
  return ReceiveFrames();
}

Result Wma9Decoder::ReceiveFrames() {
  for (;;) {
    int received = avcodec_receive_frame(codec_.get(), frame_.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return kOk;
    if (received < 0) return MapAvResult(received);
    // This frame carried the codec's request; it asks for no more.
    if (keepSkipped_) KeepSkippedSamples(false);
    Result rc = frame_->nb_samples > 0 ? TakeFrame(*frame_) : kOk;
    av_frame_unref(frame_.get());
    if (Failed(rc)) return rc;
  }
}

// A frame goes straight into the caller's output when nothing waits before
// it and it fits; otherwise it waits in pending_.
Result Wma9Decoder::TakeFrame(const AVFrame& frame) {
  size_t lead = 0;
  if (awaitingFirstFrame_ && frame.nb_samples > 0) {
    awaitingFirstFrame_ = false;
    const std::optional<uint32_t>& at = unstampedFrames_ ? firstBlockMs_ : inputMs_;
    if (at) lead = static_cast<size_t>(LeadInFrames(*at)) * channels_;
  }
  const size_t count = lead + static_cast<size_t>(std::max(frame.nb_samples, 0)) * channels_;
  const size_t room = window_.capacity - window_.written;
  if (window_.output != nullptr && PendingSamples() == 0 && count <= room) {
    int16_t* at = window_.output + window_.written;
    std::fill_n(at, lead, int16_t{0});
    size_t converted = 0;
    Result rc = converter_.Convert(frame, channels_, at + lead, room - lead, &converted);
    // The lead-in is written even when the frame fails, as it would wait.
    window_.written += static_cast<uint32_t>(lead + (Succeeded(rc) ? converted : 0));
    return rc;
  }
  pending_.insert(pending_.end(), lead, int16_t{0});
  return converter_.Append(frame, channels_, pending_);
}

uint32_t Wma9Decoder::LeadInFrames(uint32_t pts) const {
  if (!anchorMs_) return 0;
  const int32_t lead =
      static_cast<int32_t>(MsToFrames(pts, rate_) - MsToFrames(*anchorMs_, rate_));
  // More than a second between the anchor and the first frame is no codec
  // latency but a time line that moved on: nothing to cover.
  if (lead <= 0 || static_cast<uint32_t>(lead) > rate_) return 0;
  return static_cast<uint32_t>(lead);
}

void Wma9Decoder::TakePending() {
  const uint32_t count = std::min(PendingSamples(), window_.capacity - window_.written);
  if (count == 0) return;
  std::memcpy(window_.output + window_.written, pending_.data() + pendingRead_,
              count * sizeof(int16_t));
  window_.written += count;
  pendingRead_ += count;
  if (pendingRead_ == pending_.size()) {
    pending_.clear();
    pendingRead_ = 0;
  }
}

void Wma9Decoder::ReturnWindowToPending() {
  if (window_.written == 0) return;
  pending_.insert(pending_.begin() + static_cast<std::ptrdiff_t>(pendingRead_), window_.output,
                  window_.output + window_.written);
  window_.written = 0;
}

Result Wma9Decoder::GetMaxSamples(uint32_t* samples) {
  if (samples == nullptr) return kInvalidArg;
  if (!codec_) return kWrongState;
  *samples = maxSamples_;
  return kOk;
}

Result Wma9Decoder::GetChannels(uint32_t* channels) {
  if (channels == nullptr) return kInvalidArg;
  if (!codec_) return kWrongState;
  *channels = channels_;
  return kOk;
}

Result Wma9Decoder::GetSampleRate(uint32_t* rate) {
  if (rate == nullptr) return kInvalidArg;
  if (!codec_) return kWrongState;
  *rate = rate_;
  return kOk;
}

// The lead-in already places the first sample on its time; see the file
// comment for why the delay is 0.
Result Wma9Decoder::GetDelay(uint32_t* samples) {
  if (samples == nullptr) return kInvalidArg;
  if (!codec_) return kWrongState;
  *samples = 0;
  return kOk;
}

// ---------------------------------------------------------------------------
// Timing.

Result Wma9Decoder::SetStartTime(uint32_t ms) {
  anchorMs_ = ms;
  anchorFromNextInput_ = true;
  return kOk;
}

// After a block it failed on, the format places the next packet at its own
// time when that lies beyond where its output ended by more than the 5 ms
// it takes for the rounding of packet times: when nothing came out since
// the anchor, the lead-in then counts from that packet, or the first frame
// would land one packet late.
Result Wma9Decoder::SetInputTime(uint32_t ms) {
  inputMs_ = ms;
  if (anchorFromNextInput_) {
    anchorMs_ = ms;
    anchorFromNextInput_ = false;
  }
  if (anchorAfterFailure_) {
    anchorAfterFailure_ = false;
    if (anchorMs_ && static_cast<int32_t>(ms - *anchorMs_) > kRoundingToleranceMs) anchorMs_ = ms;
  }
  return kOk;
}

// ---------------------------------------------------------------------------
// Configuration.

Result Wma9Decoder::SetContext(IUnknown* context) {
  context_ = ComRef<IUnknown>::Retain(context);
  return kOk;
}

Result Wma9Decoder::SetProperties(IValues* values) {
  if (values == nullptr) return kInvalidArg;
  std::string fourCC;
  ComRef<IBuffer> text;
  if (Succeeded(values->GetBufferProperty("CodecFourCC", text.Put())) && text) {
    const uint8_t* data = text->Data();
    const uint32_t size = text->Size();
    if (data != nullptr) {
      const auto* begin = reinterpret_cast<const char*>(data);
      fourCC.assign(begin, strnlen(begin, size));
    }
  }
  std::optional<uint32_t> drc[kDrcCount];
  for (int i = 0; i < kDrcCount; ++i) {
    uint32_t value = 0;
    if (Succeeded(values->GetUInt32Property(kDrcNames[i], &value))) drc[i] = value;
  }
  codecFourCC_ = std::move(fourCC);
  std::copy(std::begin(drc), std::end(drc), std::begin(drc_));
  return kOk;
}

Result Wma9Decoder::GetCodecFourCC(char* text, uint32_t size) {
  if (text == nullptr || size == 0) return kInvalidArg;
  text[0] = '\0';
  if (codecFourCC_.size() >= size) return kFail;
  std::memcpy(text, codecFourCC_.c_str(), codecFourCC_.size() + 1);
  return kOk;
}

Result Wma9Decoder::GetDrcValue(const char* name, uint32_t* value) {
  if (name == nullptr || value == nullptr) return kInvalidArg;
  for (int i = 0; i < kDrcCount; ++i) {
    if (std::strcmp(name, kDrcNames[i]) == 0) {
      if (!drc_[i]) return kFail;
      *value = *drc_[i];
      return kOk;
    }
  }
  return kFail;
}

}  // namespace wma9
}  // namespace kvx
