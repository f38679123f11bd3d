// tone_source.h: the fixtures' audio: a steady tone of its own pitch in each
// channel, so that a channel that moves shows. Header-only.
#ifndef KVX_TESTS_SUPPORT_WMA_VARIANTS_TONE_SOURCE_H_
#define KVX_TESTS_SUPPORT_WMA_VARIANTS_TONE_SOURCE_H_

#include <cmath>
#include <cstdint>
#include <vector>

namespace kvx::fixtures {

// The pitch of channel `channel` (0 to 7), in Hz.
inline double ChannelToneHz(int channel) {
  static const double kHz[] = {262, 330, 392, 494, 587, 698, 784, 880};
  return kHz[channel % 8];
}

// `frames` interleaved sample frames of `channels` tones at `rate`, in
// `bits`-bit signed integers at about half of full scale.
inline std::vector<int32_t> ChannelTones(uint32_t rate, int channels, int bits, size_t frames) {
  std::vector<int32_t> samples(frames * channels);
  const double peak = 0.5 * static_cast<double>((int64_t{1} << (bits - 1)) - 1);
  const double pi = std::acos(-1.0);
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double phase = 2 * pi * ChannelToneHz(c) * static_cast<double>(i) / rate;
      samples[i * channels + c] = static_cast<int32_t>(std::lround(peak * std::sin(phase)));
    }
  }
  return samples;
}

}  // namespace kvx::fixtures

#endif  // KVX_TESTS_SUPPORT_WMA_VARIANTS_TONE_SOURCE_H_
