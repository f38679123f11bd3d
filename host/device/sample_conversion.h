// sample_conversion.h: PCM of any whole-byte sample size as 16-bit
// samples, the form the loopback recording and the recording sink give
// the host: 8-bit samples (unsigned) are centred and scaled up, wider ones
// keep their top 16 bits. Pure functions, for any thread.
#ifndef KVX_HOST_DEVICE_SAMPLE_CONVERSION_H_
#define KVX_HOST_DEVICE_SAMPLE_CONVERSION_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvx {
namespace host {

// One sample of `bytesPerSample` (1 to 4) little-endian bytes as a 16-bit
// sample.
int16_t ToSixteenBits(const uint8_t* sample, uint32_t bytesPerSample);

// `size` bytes of PCM with `bytesPerSample`-byte samples as 16-bit samples,
// into `samples` (replacing what it held); a partial sample at the end is
// left out.
void ToSamples(const uint8_t* bytes, size_t size, uint32_t bytesPerSample,
               std::vector<int16_t>& samples);

// The byte that fills silence in PCM of that sample size: 8-bit PCM is
// unsigned, so its silence is 0x80.
inline uint8_t SilenceByte(uint32_t bitsPerSample) { return bitsPerSample == 8 ? 0x80 : 0x00; }

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_SAMPLE_CONVERSION_H_
