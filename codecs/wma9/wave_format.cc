// wave_format.cc: reading the wave format record and its codec data.
#include "codecs/wma9/wave_format.h"

#include <new>

namespace kvx {
namespace wma9 {

Result ParseWaveFormat(const uint8_t* bytes, uint32_t length, WaveFormat* format) {
  if (bytes == nullptr || format == nullptr) return kInvalidArg;
  WaveFormat parsed;
  if (!ReadWaveFormat(bytes, length, &parsed)) return kFail;
  if (!CodecDataFits(parsed, length)) return kFail;
  try {
    const uint8_t* codecData = bytes + kWaveFormatFixedSize;
    parsed.codecData.assign(codecData, codecData + parsed.extraSize);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  *format = std::move(parsed);
  return kOk;
}

}  // namespace wma9
}  // namespace kvx
