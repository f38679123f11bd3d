// wave_format.h: WaveFormat, the little-endian record that describes one
// sub-stream of a WMA stream, and ParseWaveFormat, which reads and checks it.
//
// The record arrives inside the stream header's codec data. The plug-in
// keeps the tag, the channels and the rate of it; the whole record goes to
// the decoder's Open unchanged. Plain data and a function without state: any
// thread may call it.
#ifndef KVX_PLUGIN_FORMAT_WAVE_FORMAT_H_
#define KVX_PLUGIN_FORMAT_WAVE_FORMAT_H_

#include <cstdint>

#include "contract/result.h"

namespace kvx {

// Format tags of the WMA family.
constexpr uint16_t kWaveTagWma2 = 0x0160;          // read, but no decoder takes it
constexpr uint16_t kWaveTagWma9 = 0x0161;
constexpr uint16_t kWaveTagWma9Pro = 0x0162;
constexpr uint16_t kWaveTagWma9Lossless = 0x0163;

// The fixed part of the record; the codec-specific bytes follow it.
constexpr uint32_t kWaveFormatFixedSize = 18;

struct WaveFormat {
  uint16_t formatTag;
  uint16_t channels;
  uint32_t samplesPerSecond;
  uint32_t averageBytesPerSecond;
  uint16_t blockAlignment;
  uint16_t bitsPerSample;
  uint16_t extraSize;  // bytes of codec-specific data after the fixed part
};

// Reads the `length` bytes at `bytes` into *out and checks them for the
// tag: kFail for a record shorter than its fixed part, extra data running
// past `length`, too little extra data or a channel count the tag does not
// allow, or an unknown tag; kInvalidArg for a professional or lossless
// record that gives no average byte rate. *out is zeroed first and holds
// what was read even when the check fails.
[[nodiscard]] Result ParseWaveFormat(const uint8_t* bytes, uint32_t length, WaveFormat* out);

}  // namespace kvx

#endif  // KVX_PLUGIN_FORMAT_WAVE_FORMAT_H_
