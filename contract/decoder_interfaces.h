// decoder_interfaces.h: the contract between the renderer and a decoder
// library, included by the plug-in and by every decoder library.
//
// A decoder library is a shared object found as "wma9.so" among the codec
// directories. It exports ZACreateDecoderInstance, which hands out one
// IAudioDecoder with one reference for the caller. Call order: create,
// IDecoderConfig::SetContext, IDecoderConfig::SetProperties, Open, then
// Decode calls. The plug-in releases every decoder reference before it closes
// the library. Output is interleaved 16-bit PCM; a sample counts one channel,
// a frame one sample of every channel.
#ifndef KVX_CONTRACT_DECODER_INTERFACES_H_
#define KVX_CONTRACT_DECODER_INTERFACES_H_

#include <cstdint>

#include "contract/interfaces.h"

namespace kvx {

class IAudioDecoder : public IUnknown {
 public:
  // `reserved` is always null; `format` is the sub-stream's wave format record
  // exactly as it stood in the stream header. Failure fails the stream.
  virtual Result Open(void* reserved, const uint8_t* format, uint32_t length) = 0;
  // Forgets all decoder state: a seek or the first packet follows.
  virtual Result Reset() = 0;
  // `samples` samples (frames x channels) are missing before the next input.
  virtual Result NotifyGap(uint32_t samples) = 0;
  // Decodes from `input`. On entry *samples is the output capacity in
  // samples; on return it is the number written and *used the input bytes
  // consumed. `last` is 1 when no more packets will come and at most one entry
  // is queued. Any result but 0 means nothing was consumed or produced; after
  // kNoData the caller goes on with the next entry, after a failure it stops.
  virtual Result Decode(const uint8_t* input, uint32_t length, uint32_t* used, int16_t* output,
                        uint32_t* samples, uint32_t last) = 0;
  virtual Result GetMaxSamples(uint32_t* samples) = 0;  // most samples one Decode writes
  virtual Result GetChannels(uint32_t* channels) = 0;   // low 16 bits used
  virtual Result GetSampleRate(uint32_t* rate) = 0;
  virtual Result GetDelay(uint32_t* samples) = 0;  // decoder delay in samples

 protected:
  ~IAudioDecoder() = default;
};

// Optional; only slots 12 and 13 (counting QueryInterface as 1) are called.
class IDecoderTiming : public IUnknown {
 public:
  virtual Result Reserved4() = 0;
  virtual Result Reserved5() = 0;
  virtual Result Reserved6() = 0;
  virtual Result Reserved7() = 0;
  virtual Result Reserved8() = 0;
  virtual Result Reserved9() = 0;
  virtual Result Reserved10() = 0;
  virtual Result Reserved11() = 0;
  // After Reset: the time decoding restarts from.
  virtual Result SetStartTime(uint32_t ms) = 0;  // slot 12
  // The time of the next input after the time line was re-anchored.
  virtual Result SetInputTime(uint32_t ms) = 0;  // slot 13

 protected:
  ~IDecoderTiming() = default;
};

// Optional: a decoder without it is used unconfigured.
class IDecoderConfig : public IUnknown {
 public:
  virtual Result SetContext(IUnknown* context) = 0;
  // "CodecFourCC" (string) and, where the stream header has them, 32-bit
  // "DRCPeakReference", "DRCPeakTarget", "DRCAverageReference",
  // "DRCAverageTarget".
  virtual Result SetProperties(IValues* values) = 0;

 protected:
  ~IDecoderConfig() = default;
};

// The code of the report (IErrorMessages, facility kReportFacility) a decoder
// library sends when it drops a codec block that failed to decode. The
// renderer takes the failed call as a glitch (it drops that packet and goes
// on), so this report is how a host learns of it and counts it; the text is
// the library's own.
constexpr uint32_t kReportCodeDroppedBlock = 1;

// The decoder library's entry point, with C linkage.
using CreateDecoderFn = Result (*)(const Iid* iid, void** out);
constexpr const char kCreateDecoderSymbol[] = "ZACreateDecoderInstance";

}  // namespace kvx

#endif  // KVX_CONTRACT_DECODER_INTERFACES_H_
