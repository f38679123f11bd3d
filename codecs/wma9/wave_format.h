// wave_format.h: the wave format record a sub-stream's decoder is opened
// with: format tag, channels, sample rate, average bytes per second, block
// alignment, bits per sample and the codec-specific bytes, little-endian.
//
// A plain value; the decoder parses it once in Open and keeps the copy.
#ifndef KVX_CODECS_WMA9_WAVE_FORMAT_H_
#define KVX_CODECS_WMA9_WAVE_FORMAT_H_

#include <cstdint>
#include <vector>

#include "contract/result.h"

namespace kvx {
namespace wma9 {

// The fixed part of the record is 18 bytes; the codec data follows.
constexpr uint32_t kWaveFormatFixedSize = 18;

struct WaveFormat {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSecond = 0;
  uint32_t avgBytesPerSecond = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  std::vector<uint8_t> codecData;  // the extra-size bytes after the fixed part
};

// Reads `length` bytes at `bytes` into `format`. kInvalidArg without bytes;
// kFail when the record is shorter than its fixed part or its extra size
// reaches past `length`. Bytes after the codec data are ignored.
[[nodiscard]] Result ParseWaveFormat(const uint8_t* bytes, uint32_t length, WaveFormat* format);

}  // namespace wma9
}  // namespace kvx

#endif  // KVX_CODECS_WMA9_WAVE_FORMAT_H_
