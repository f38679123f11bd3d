// variant_codec_data.h: the codec data of WMA 9 Professional (0x0162) and
// Lossless (0x0163) streams, the 18 bytes after the wave format record's
// fixed part: the source's bits per sample at 0 (2 bytes), the channel mask
// at 2 (4 bytes; the Lossless decoder counts its channels there), the
// decode flags at 14 (2 bytes), little-endian. Plain data and functions:
// any thread.
#ifndef KVX_STREAMFORMAT_VARIANT_CODEC_DATA_H_
#define KVX_STREAMFORMAT_VARIANT_CODEC_DATA_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "streamformat/byte_layout.h"

namespace kvx {

constexpr uint32_t kVariantCodecDataSize = 18;

struct VariantCodecData {
  uint16_t bitsPerSample = 0;
  uint32_t channelMask = 0;
  uint16_t decodeFlags = 0;
};

// Reads the codec data at `bytes` (`length` bytes there). False, and *out
// untouched, when there are fewer than 18 bytes.
inline bool ReadVariantCodecData(const uint8_t* bytes, size_t length, VariantCodecData* out) {
  if (bytes == nullptr || length < kVariantCodecDataSize) return false;
  out->bitsPerSample = LittleEndian16At(bytes);
  out->channelMask = LittleEndian32At(bytes + 2);
  out->decodeFlags = LittleEndian16At(bytes + 14);
  return true;
}

// The 18 bytes of `data`, the unused ones zero.
inline std::vector<uint8_t> VariantCodecDataBytes(const VariantCodecData& data) {
  std::vector<uint8_t> out;
  PutLittleEndian16(out, data.bitsPerSample);
  PutLittleEndian32(out, data.channelMask);
  out.resize(14, 0);
  PutLittleEndian16(out, data.decodeFlags);
  out.resize(kVariantCodecDataSize, 0);
  return out;
}

}  // namespace kvx

#endif  // KVX_STREAMFORMAT_VARIANT_CODEC_DATA_H_
