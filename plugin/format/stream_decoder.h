// stream_decoder.h: StreamDecoder, the decoder of one sub-stream of a WMA
// stream: it holds the sub-stream's wave format, picks the decoder library
// and the codec names from the format tag, loads the library, creates,
// configures and opens the decoder, and forwards the decode-time calls.
//
// Owned by the WMA format, one per sub-stream, from the stream header until
// the format is destroyed; every decoder stays open that long, decoded or
// not. No lock of its own: every call comes through the format under the
// renderer's lock. The decoder's interfaces are always released before its
// library is closed.
//
//   empty --Init--> prepared --OpenDecoder--> open --ClearDecoder--> empty
//
// Init and OpenDecoder each begin by dropping what an earlier call left; a
// failed step leaves what earlier steps made in place until the next
// OpenDecoder or ClearDecoder.
#ifndef KVX_PLUGIN_FORMAT_STREAM_DECODER_H_
#define KVX_PLUGIN_FORMAT_STREAM_DECODER_H_

#include <cstdint>
#include <memory>

#include "contract/com_ref.h"
#include "contract/decoder_interfaces.h"
#include "contract/interfaces.h"
#include "plugin/dll/dll_access.h"
#include "plugin/format/wave_format.h"

namespace kvx {

class StreamDecoder {
 public:
  StreamDecoder();
  // Virtual so that a decoder with its own CheckInstance can be deleted
  // through this class.
  virtual ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Prepares the decoder of sub-stream `index` of `count`: reads the wave
  // format record (`length` bytes at `bytes`, copied into a host buffer for
  // the decoder's Open) and picks the codec names from its tag. Holds
  // `context` and `header`. kFail without context, bytes or length, or for
  // a tag no decoder library serves; the wave format's own refusal.
  [[nodiscard]] Result Init(IUnknown* context, const uint8_t* bytes, uint32_t length,
                            IValues* header, uint32_t index, uint32_t count);

  // Loads the library, creates the decoder, configures it and opens it.
  // kWrongState before a successful Init; kMissingComponent when the library
  // or its entry point cannot be found; otherwise the first failure of the
  // entry point, CheckInstance, the configuration or the decoder's Open.
  [[nodiscard]] Result OpenDecoder();

  // Drops everything: header, decoder, timing, library (closing it), format
  // bytes, context, names, wave format, index and count.
  void ClearDecoder();

  // The output format: the wave format's value, replaced by the decoder's
  // answer when it has a decoder that answers. The decoder's result, or 0
  // without a decoder; kFail for a null out-pointer.
  [[nodiscard]] Result GetOutputChannels(uint16_t* channels);
  [[nodiscard]] Result GetOutputRate(uint32_t* rate);

  // Forwarded to the decoder; kFail when the interface (the timing one for
  // the two time calls) or a required out-pointer is absent.
  [[nodiscard]] Result GetMaxSamples(uint32_t* samples);
  [[nodiscard]] Result GetDelay(uint32_t* samples);
  [[nodiscard]] Result NotifyGap(uint32_t samples);
  [[nodiscard]] Result Decode(const uint8_t* input, uint32_t length, uint32_t* used,
                              int16_t* output, uint32_t* samples, uint32_t last);
  [[nodiscard]] Result Reset();
  [[nodiscard]] Result SetStartTime(uint32_t ms);
  [[nodiscard]] Result SetInputTime(uint32_t ms);

  // The framing byte at the start of a packet's payload: its upper four bits
  // are the packet's sequence number in its sub-stream, its lower four the
  // number of codec blocks that follow. kFail for no data, no size or a
  // missing out-pointer.
  [[nodiscard]] static Result PeekSequence(const uint8_t* data, uint32_t size, uint8_t* sequence,
                                           uint8_t* count);

  // The names chosen by the format tag: the library a host must supply
  // when it is missing, the codec name shown to the user and the codec id
  // (the library's base name and the decoder's "CodecFourCC"). Null before
  // Init.
  const char* componentName() const { return componentName_; }
  const char* displayName() const { return displayName_; }
  const char* codecId() const { return codecId_; }
  const WaveFormat& waveFormat() const { return waveFormat_; }
  bool HasDecoderForTesting() const { return static_cast<bool>(decoder_); }
  bool HasTimingForTesting() const { return static_cast<bool>(timing_); }
  bool HasLibraryForTesting() const { return library_ != nullptr; }

 protected:
  // Decides whether a newly created decoder is accepted; a failure refuses
  // it. The plain decoder accepts every one.
  virtual Result CheckInstance(IAudioDecoder* decoder);

 private:
  // Picks the three names for the tag; kFail for a tag no library serves.
  Result SetCodecNames(uint16_t formatTag);
  // Opens "<codec id>.so" among the codec directories and creates the
  // decoder instance through the library's entry point.
  Result LoadDecoderLibrary();
  // Hands the decoder the host context and its properties, when it takes
  // them.
  Result ConfigureDecoder();
  // Releases the decoder's interfaces, then closes its library.
  void DropDecoder();

  ComRef<IUnknown> context_;     // the host context
  WaveFormat waveFormat_{};      // as read by the last Init
  uint32_t subStreamCount_ = 0;
  uint32_t subStreamIndex_ = 0;  // this sub-stream's place in the codec data, from 0
  ComRef<IValues> header_;       // the stream header, for the dynamic-range values
  ComRef<IBuffer> formatBytes_;  // the wave format record exactly as it came
  std::unique_ptr<DllAccess> library_;   // the open decoder library; none until loaded
  ComRef<IAudioDecoder> decoder_;        // none until created
  ComRef<IDecoderTiming> timing_;        // none when the decoder does not offer it
  char* componentName_ = nullptr;  // owned
  char* displayName_ = nullptr;    // owned
  char* codecId_ = nullptr;        // owned
};

}  // namespace kvx

#endif  // KVX_PLUGIN_FORMAT_STREAM_DECODER_H_
