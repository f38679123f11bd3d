// wma9_decoder.h: Wma9Decoder, the decoder the wma9 library hands out:
// Windows Media Audio 9 (tag 0x0161), Windows Media Audio 9 Professional
// (0x0162) and Windows Media Audio 9 Lossless (0x0163) decoded with
// libavcodec and converted to interleaved 16-bit PCM exactly as the ffmpeg
// command line converts them.
//
// One instance per sub-stream, created by ZACreateDecoderInstance and owned
// through its reference count by the plug-in's stream decoder. The plug-in
// calls it under its renderer lock, one call at a time, from whichever host
// thread delivers packets or time ticks; the decoder has no lock of its own.
//
// Packets. Every packet payload starts with a framing byte (sequence number
// and block count), then codec blocks of `block alignment` bytes each. A
// Decode call starts a packet when no call was made since Open or Reset, or
// the previous call used up its whole input or failed; such a call skips the
// framing byte. Each block goes to libavcodec as one packet, as the ASF
// demuxer hands them to the ffmpeg command line. A packet that is no whole
// number of blocks (a damaged block alignment in the header) is cut by the
// block count of its framing byte where that divides it.
//
// Output. Decode writes whole sample frames, at most the capacity it is
// given, converting each frame straight into the caller's output when it
// fits; what does not fit waits in `pending_` and comes out first on the
// next call. While output waits and the input is otherwise used up, Decode
// reports one byte of it as unused, so that the caller keeps the packet and
// calls again before it moves to the next packet (whose time may re-anchor
// the output time line) or ends the stream. With `last` set, a call that
// uses up its input drains the codec, so no decoded sample is lost at the
// end; the drained frame comes out once.
//
// Time line (measured with libavcodec 59 on files made by the ffmpeg
// command line; see the codec tests):
// - The front end hands one codec block per packet, stamped with libavformat's
//   presentation time in ms.
// - After opening or a flush the codec gives nothing for the first two
//   blocks; from the third on, each block gives one frame, and ffmpeg stamps
//   that frame with the pts of the block that produced it (ffprobe
//   -show_frames). Draining gives one frame more. The two frames are the
//   codec's own request to drop that many samples, which the decoder follows
//   after Open and Reset and not after NotifyGap (see NotifyGap).
// - The plug-in's format places the first sample it receives after a
//   re-anchoring on packet time A at A - delay, and every later sample right
//   after the one before. A decoder that only holds its output back would
//   therefore land two blocks early (92.9 ms at 44100 Hz with 2048-frame
//   blocks, 128 ms at 8000 Hz with 512), and a delay can only move output
//   earlier still.
// - So after Open, Reset and NotifyGap the decoder opens its output with a
//   lead-in of silence, MsToFrames(pts of its first frame) - MsToFrames(A)
//   frames long (the format's own rounding), and GetDelay reports 0. The
//   first decoded sample then lands on its pts within half a ms; later
//   frames follow without a gap, and ffmpeg's later pts are the ms-rounded
//   times of the same sample-continuous blocks, so they stay within 1 ms.
// - A is the first SetInputTime after Open or Reset (SetStartTime stands in
//   until then), and after NotifyGap the input time given just before it:
//   the format re-anchors on exactly those packets. A frame's pts is the
//   input time of the packet whose block produced it. Without any times the
//   decoder adds no lead-in.
// - The Professional and Lossless codecs stamp no pts on their frames (N/A
//   under ffprobe): the ffmpeg command line plays their output from the
//   start of the stream, back to back. Their first frame therefore counts
//   from the input time of the first block sent after Open, Reset or
//   NotifyGap, not of the block it came out with; this matters for the
//   Professional codec, which swallows its first frame whole and gives out
//   the first samples one block late.
#ifndef KVX_CODECS_WMA9_WMA9_DECODER_H_
#define KVX_CODECS_WMA9_WMA9_DECODER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/wma9/av_holders.h"
#include "codecs/wma9/decoder_settings.h"
#include "codecs/wma9/s16_converter.h"
#include "codecs/wma9/wave_format.h"
#include "contract/com_ref.h"
#include "contract/decoder_interfaces.h"
#include "contract/ref_count.h"

namespace kvx {
namespace wma9 {

class Wma9Decoder final
    : public RefCounted<IAudioDecoder, IDecoderTiming, IDecoderConfig, IDecoderSettings> {
 public:
  // Hands out the interface `iid` names of a new decoder, with one
  // reference. kInvalidArg without iid or out; kNoInterface for an iid the
  // decoder does not answer; kOutOfMemory.
  static Result Create(const Iid* iid, void** out);

  // IUnknown: IUnknown (through IAudioDecoder), IAudioDecoder,
  // IDecoderTiming, IDecoderConfig, IDecoderSettings.
  Result QueryInterface(const Iid& iid, void** out) override;

  // IAudioDecoder. Open takes the wave format record; kFail for a record
  // that is cut short, a tag other than 0x0161 to 0x0163, no channels, no
  // rate or no block alignment, or a codec that refuses to open. A second
  // Open starts over. The getters answer kWrongState before a successful
  // Open. Decode: see the file comment; kInvalidArg for missing pointers or
  // a capacity below one sample frame, kWrongState before Open, kFail for a
  // corrupt block (the call then uses and produces nothing, and the next
  // call starts a packet), kNoData when the input is used up without output.
  Result Open(void* reserved, const uint8_t* format, uint32_t length) override;
  Result Reset() override;
  Result NotifyGap(uint32_t samples) override;
  Result Decode(const uint8_t* input, uint32_t length, uint32_t* used, int16_t* output,
                uint32_t* samples, uint32_t last) override;
  Result GetMaxSamples(uint32_t* samples) override;
  Result GetChannels(uint32_t* channels) override;
  Result GetSampleRate(uint32_t* rate) override;
  Result GetDelay(uint32_t* samples) override;

  // IDecoderTiming: only the two named slots do anything.
  Result Reserved4() override { return kNotImplemented; }
  Result Reserved5() override { return kNotImplemented; }
  Result Reserved6() override { return kNotImplemented; }
  Result Reserved7() override { return kNotImplemented; }
  Result Reserved8() override { return kNotImplemented; }
  Result Reserved9() override { return kNotImplemented; }
  Result Reserved10() override { return kNotImplemented; }
  Result Reserved11() override { return kNotImplemented; }
  Result SetStartTime(uint32_t ms) override;
  Result SetInputTime(uint32_t ms) override;

  // IDecoderConfig. SetContext keeps the host context (null clears it).
  // SetProperties keeps "CodecFourCC" and the four DRC values as given
  // (absent ones are forgotten); libavcodec applies no dynamic-range
  // control, so they do not change the output. kInvalidArg without values.
  Result SetContext(IUnknown* context) override;
  Result SetProperties(IValues* values) override;

  // IDecoderSettings.
  Result GetCodecFourCC(char* text, uint32_t size) override;
  Result GetDrcValue(const char* name, uint32_t* value) override;

 private:
  // The DRC values in the order of kDrcNames.
  static constexpr int kDrcCount = 4;
  static const char* const kDrcNames[kDrcCount];

  Wma9Decoder();
  ~Wma9Decoder() override = default;

  // Decode once the arguments are checked; `capacity` is whole frames.
  Result DecodeGuarded(const uint8_t* input, uint32_t length, uint32_t capacity, bool last,
                       uint32_t* used, int16_t* output, uint32_t* samples);
  // Tells the host, through the context's IErrorMessages, that a damaged
  // block was dropped.
  void ReportGlitch();
  // Makes packet_ ready to hold a block of `size` bytes.
  Result PreparePacket(uint32_t size);
  // The length of the codec blocks of a packet with framing byte `framing`
  // and `payload` bytes after it.
  uint32_t PacketBlockSize(uint8_t framing, uint32_t payload) const;
  // Sends one block to the codec and takes every frame it gives.
  Result DecodeBlock(const uint8_t* block, uint32_t size);
  // Ends the codec's input and takes the frames it still holds.
  Result Drain();
  // Receives frames until the codec wants input or has ended.
  Result ReceiveFrames();
  // Whether the codec's request to drop its first samples after a flush
  // reaches the decoder with the frame instead of being followed (a gap).
  void KeepSkippedSamples(bool keep);
  // Takes one frame, after the lead-in when it is the first since a reset:
  // into the output window, or pending_.
  Result TakeFrame(const AVFrame& frame);
  // The lead-in in frames for a first frame stamped with `pts` ms.
  uint32_t LeadInFrames(uint32_t pts) const;
  // Copies waiting samples to the output window, as many as fit.
  void TakePending();
  // A failed call writes nothing: what it wrote waits again, in front.
  void ReturnWindowToPending();
  uint32_t PendingSamples() const { return static_cast<uint32_t>(pending_.size() - pendingRead_); }
  // Forgets the codec's state and what is waiting: Reset and NotifyGap.
  void Flush(bool keepPending);
  void Close();

  WaveFormat format_;
  CodecContextPtr codec_;  // null until Open succeeds
  PacketPtr packet_;
  FramePtr frame_;
  S16Converter converter_;
  uint32_t channels_ = 0;
  uint32_t rate_ = 0;
  uint32_t maxSamples_ = 0;

  // The caller's output during a Decode call: `written` of `capacity`
  // samples are filled. No output outside a call.
  struct OutputWindow {
    int16_t* output = nullptr;
    uint32_t capacity = 0;
    uint32_t written = 0;
  };
  OutputWindow window_;
  // Decoded samples not yet written; pendingRead_ is the first unwritten.
  std::vector<int16_t> pending_;
  size_t pendingRead_ = 0;
  // The next Decode call starts a packet and skips its framing byte.
  bool packetStart_ = true;
  // The length of the codec blocks of the packet being decoded.
  uint32_t blockSize_ = 0;
  // Bytes at the start of the next call's input that were already used: the
  // one byte reported unused to keep the packet while output waits.
  uint32_t heldBytes_ = 0;
  // The codec's input was ended for the last packet; new input flushes it.
  bool drained_ = false;
  // No frame came since Open, Reset or NotifyGap: the next one gets the lead-in.
  bool awaitingFirstFrame_ = true;
  // The next SetInputTime is the time the format anchors the output on.
  bool anchorFromNextInput_ = true;
  // A call failed with nothing given since the anchor: the next
  // SetInputTime may be a new anchor.
  bool anchorAfterFailure_ = false;
  std::optional<uint32_t> anchorMs_;  // the re-anchoring time, when known
  std::optional<uint32_t> inputMs_;   // the time of the packet being decoded
  // The codec stamps no times on its frames (Professional, Lossless).
  bool unstampedFrames_ = false;
  // The input time of the first block sent since Open, Reset or NotifyGap.
  std::optional<uint32_t> firstBlockMs_;
  // The codec's next request to drop samples is not followed: a gap came
  // and no frame since.
  bool keepSkipped_ = false;

  ComRef<IUnknown> context_;
  std::string codecFourCC_;
  std::optional<uint32_t> drc_[kDrcCount];
};

}  // namespace wma9
}  // namespace kvx

#endif  // KVX_CODECS_WMA9_WMA9_DECODER_H_
