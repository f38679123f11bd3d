// sample_conversion.cc: PCM as 16-bit samples.
#include "host/device/sample_conversion.h"

#include <cstring>

namespace kvx {
namespace host {

int16_t ToSixteenBits(const uint8_t* sample, uint32_t bytesPerSample) {
  if (bytesPerSample == 1) return static_cast<int16_t>((sample[0] - 128) * 256);
  // The top two bytes of a wider sample are its most significant.
  const uint8_t* top = sample + bytesPerSample - 2;
  return static_cast<int16_t>(static_cast<uint16_t>(top[0] | (top[1] << 8)));
}

void ToSamples(const uint8_t* bytes, size_t size, uint32_t bytesPerSample,
               std::vector<int16_t>& samples) {
  samples.clear();
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // 16-bit little-endian PCM is already what the caller wants: one copy,
  // not a conversion call per sample.
  if (bytesPerSample == 2) {
    samples.resize(size / 2);
    if (!samples.empty()) std::memcpy(samples.data(), bytes, samples.size() * 2);
    return;
  }
#endif
  samples.reserve(size / bytesPerSample);
  for (size_t at = 0; at + bytesPerSample <= size; at += bytesPerSample) {
    samples.push_back(ToSixteenBits(bytes + at, bytesPerSample));
  }
}

}  // namespace host
}  // namespace kvx
