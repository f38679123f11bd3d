// wave_format.cc: reading the little-endian wave format record.
#include "codecs/wma9/wave_format.h"

#include <new>

namespace kvx {
namespace wma9 {
namespace {

// Low byte first: 0x44 0xAC reads as 0xAC44, 44100.
uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t ReadLe32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
  // more would be shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

Result ParseWaveFormat(const uint8_t* bytes, uint32_t length, WaveFormat* format) {
  if (bytes == nullptr || format == nullptr) return kInvalidArg;
  if (length < kWaveFormatFixedSize) return kFail;
  const uint16_t extraSize = ReadLe16(bytes + 16);
  // The check above keeps this subtraction from wrapping. With a length of 28, an extra size of 10
  // passes and 11 fails.
  if (extraSize > length - kWaveFormatFixedSize) return kFail;

  // Filled aside and moved out last, so a failed allocation leaves the caller's `format`
  // untouched.
  WaveFormat parsed;
  parsed.formatTag = ReadLe16(bytes);
  parsed.channels = ReadLe16(bytes + 2);
  parsed.samplesPerSecond = ReadLe32(bytes + 4);
  parsed.avgBytesPerSecond = ReadLe32(bytes + 8);
  parsed.blockAlign = ReadLe16(bytes + 12);
  parsed.bitsPerSample = ReadLe16(bytes + 14);
  try {
    // Copies the bytes, so the result does not depend on the input staying alive; an extra size of
    // 0 gives an empty vector.
    parsed.codecData.assign(bytes + kWaveFormatFixedSize, bytes + kWaveFormatFixedSize + extraSize);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  *format = std::move(parsed);
  return kOk;
}

}  // namespace wma9
}  // namespace kvx
