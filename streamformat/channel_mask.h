// channel_mask.h: the WAVE channel mask: one bit per speaker, the channels
// of a stream in the order of its bits (front left, front right, front
// centre, LFE, back left, back right, front left and right of centre, back
// centre, side left, side right, then the top speakers), and the mask a
// stream of n channels has when it names none: the WAVE default, which is
// also what the WMA 9 codecs write. Plain functions: any thread.
#ifndef KVX_STREAMFORMAT_CHANNEL_MASK_H_
#define KVX_STREAMFORMAT_CHANNEL_MASK_H_

#include <cstdint>

namespace kvx {

// The speakers a mask can name (bits 0 to 17).
constexpr int kWaveSpeakerBits = 18;

// The default mask of `channels`: 0x4 (mono: front centre), 0x3, 0x7, 0x33,
// 0x37, 0x3F (5.1), 0x13F, 0x63F (7.1 with the side pair); 0 for other
// counts.
inline uint32_t DefaultChannelMask(uint32_t channels) {
  constexpr uint32_t kMasks[] = {0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
  return channels >= 1 && channels <= 8 ? kMasks[channels - 1] : 0;
}

// The number of speakers `mask` names.
inline int ChannelMaskCount(uint32_t mask) {
  int count = 0;
  for (; mask != 0; mask &= mask - 1) ++count;
  return count;
}

}  // namespace kvx

#endif  // KVX_STREAMFORMAT_CHANNEL_MASK_H_
