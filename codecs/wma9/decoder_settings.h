// decoder_settings.h: IDecoderSettings, the wma9 decoder's read-back of the
// configuration it was given through IDecoderConfig. The plug-in never asks
// for it; tests and diagnostic hosts do, with QueryInterface on the decoder.
#ifndef KVX_CODECS_WMA9_DECODER_SETTINGS_H_
#define KVX_CODECS_WMA9_DECODER_SETTINGS_H_

#include <cstdint>

#include "contract/interfaces.h"

namespace kvx {

// Its identifier, kIidDecoderSettings, lives with the others in
// contract/iid.h.
class IDecoderSettings : public IUnknown {
 public:
  // Copies the "CodecFourCC" text last given (empty when none was) into
  // `text`, NUL-terminated. kInvalidArg without text or size; kFail when it
  // does not fit, with `text` left empty.
  virtual Result GetCodecFourCC(char* text, uint32_t size) = 0;
  // The value last given for `name` ("DRCPeakReference", "DRCPeakTarget",
  // "DRCAverageReference", "DRCAverageTarget"); kFail when it was not given
  // or the name is none of these.
  virtual Result GetDrcValue(const char* name, uint32_t* value) = 0;

 protected:
  ~IDecoderSettings() = default;
};

}  // namespace kvx

#endif  // KVX_CODECS_WMA9_DECODER_SETTINGS_H_
