// wave_format.h: the wave format record a sub-stream's decoder is opened
// with (streamformat/wave_format.h), with its own copy of the codec data.
//
// A plain value; the decoder parses it once in Open and keeps the copy.
#ifndef KVX_CODECS_WMA9_WAVE_FORMAT_H_
#define KVX_CODECS_WMA9_WAVE_FORMAT_H_

#include <cstdint>
#include <vector>

#include "contract/result.h"
#include "streamformat/wave_format.h"

namespace kvx {
namespace wma9 {

struct WaveFormat : kvx::WaveFormat {
  std::vector<uint8_t> codecData;  // the extra-size bytes after the fixed part
};

// Reads `length` bytes at `bytes` into `format`. kInvalidArg without bytes;
// kFail when the record is shorter than its fixed part or its extra size
// reaches past `length`. Bytes after the codec data are ignored.
[[nodiscard]] Result ParseWaveFormat(const uint8_t* bytes, uint32_t length, WaveFormat* format);

}  // namespace wma9
}  // namespace kvx

#endif  // KVX_CODECS_WMA9_WAVE_FORMAT_H_
