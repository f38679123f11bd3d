// wave_format.cc: reading and checking a sub-stream's wave format record.
#include "plugin/format/wave_format.h"

namespace kvx {
namespace {

// The least codec-specific data each tag needs, and its channel rule.
constexpr uint16_t kWmaVersion1MinExtra = 4;
constexpr uint16_t kWma9MinExtra = 10;
constexpr uint16_t kWma9ProMinExtra = 18;

Result CheckForTag(const WaveFormat& format) {
  switch (format.formatTag) {
    case kWaveTagWmaVersion1:
      if (format.extraSize < kWmaVersion1MinExtra) return kFail;
      if (format.channels != 1 && format.channels != 2) return kFail;
      return kOk;
    case kWaveTagWma9:
      if (format.extraSize < kWma9MinExtra) return kFail;
      if (format.channels != 1 && format.channels != 2 && format.channels != 6) return kFail;
      return kOk;
    case kWaveTagWma9Pro:
    case kWaveTagWma9Lossless:
      if (format.extraSize < kWma9ProMinExtra) return kFail;
      if (format.avgBytesPerSecond == 0) return kInvalidArg;
      return kOk;
    default:
      return kFail;
  }
}

}  // namespace

Result ParseWaveFormat(const uint8_t* bytes, uint32_t length, WaveFormat* out) {
  if (out == nullptr) return kFail;
  *out = WaveFormat{};
  if (bytes == nullptr || length < kWaveFormatFixedSize) return kFail;

  (void)ReadWaveFormat(bytes, length, out);  // the fixed part is there in full
  if (!CodecDataFits(*out, length)) return kFail;
  return CheckForTag(*out);
}

}  // namespace kvx
