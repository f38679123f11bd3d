// wave_format.h: the wave format record that describes one sub-stream of a
// WMA stream: the WMA format tags, the record's fixed fields, and its reader
// and writer.
//
// The record is little-endian: format tag, channels, samples per second,
// average bytes per second, block alignment, bits per sample (2, 2, 4, 4, 2,
// 2 bytes), the size of the codec data, then that many bytes of codec data.
// The readers check only that the bytes are there; what a value must be is
// for the reader's caller to judge (the plug-in and the decoder library judge
// differently). Plain data and functions without state: any thread.
#ifndef KVX_STREAMFORMAT_WAVE_FORMAT_H_
#define KVX_STREAMFORMAT_WAVE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "streamformat/byte_layout.h"

namespace kvx {

// The format tags of the WMA family.
constexpr uint16_t kWaveTagWmaVersion1 = 0x0160;  // read, but no decoder takes it
constexpr uint16_t kWaveTagWma9 = 0x0161;         // also known as WMA version 2
constexpr uint16_t kWaveTagWma9Pro = 0x0162;
constexpr uint16_t kWaveTagWma9Lossless = 0x0163;

// The fixed part of the record; the codec data follows it.
constexpr uint32_t kWaveFormatFixedSize = 18;

struct WaveFormat {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSecond = 0;
  uint32_t avgBytesPerSecond = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint16_t extraSize = 0;  // bytes of codec data after the fixed part
};

// The "BitsPerSample" a host gives in the stream header for a sub-stream
// whose record says `bits`: that sample width where it is one (8, 16, 24 or
// 32), else 16. A damaged record may say anything there, and the renderer
// refuses a header whose bits per sample could overflow its byte counts,
// while the decoders deliver 16-bit PCM whatever the record says.
inline uint16_t HeaderBitsPerSample(uint16_t bits) {
  return bits == 8 || bits == 16 || bits == 24 || bits == 32 ? bits : 16;
}

// Reads the fixed part of the record at `bytes` (`length` bytes there) into
// *out. False, and *out untouched, when there are fewer bytes than the fixed
// part.
inline bool ReadWaveFormat(const uint8_t* bytes, uint32_t length, WaveFormat* out) {
  if (length < kWaveFormatFixedSize) return false;
  out->formatTag = LittleEndian16At(bytes);
  out->channels = LittleEndian16At(bytes + 2);
  out->samplesPerSecond = LittleEndian32At(bytes + 4);
  out->avgBytesPerSecond = LittleEndian32At(bytes + 8);
  out->blockAlign = LittleEndian16At(bytes + 12);
  out->bitsPerSample = LittleEndian16At(bytes + 14);
  out->extraSize = LittleEndian16At(bytes + 16);
  return true;
}

// Whether the codec data `format` declares lies inside a record of `length`
// bytes (at least the fixed part).
inline bool CodecDataFits(const WaveFormat& format, uint32_t length) {
  return format.extraSize <= length - kWaveFormatFixedSize;
}

// Appends the record: the fields of `format` (its extraSize as the declared
// size of the codec data, which a test may set apart from what follows),
// then `codecDataSize` bytes from `codecData`.
inline void AppendWaveFormat(std::vector<uint8_t>& out, const WaveFormat& format,
                             const uint8_t* codecData, size_t codecDataSize) {
  PutLittleEndian16(out, format.formatTag);
  PutLittleEndian16(out, format.channels);
  PutLittleEndian32(out, format.samplesPerSecond);
  PutLittleEndian32(out, format.avgBytesPerSecond);
  PutLittleEndian16(out, format.blockAlign);
  PutLittleEndian16(out, format.bitsPerSample);
  PutLittleEndian16(out, format.extraSize);
  if (codecDataSize != 0) out.insert(out.end(), codecData, codecData + codecDataSize);
}

}  // namespace kvx

#endif  // KVX_STREAMFORMAT_WAVE_FORMAT_H_
