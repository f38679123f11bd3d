// stream_variant.h: which WMA 9 variant a sub-stream is (Standard,
// Professional, Lossless), its layout and source bit depth as its format
// record gives them, and whether the decoders this player loads take it:
// for --list, --stats and the one-line reason of a refusal.
#ifndef KVX_TOOLS_KVX_PLAY_STREAM_VARIANT_H_
#define KVX_TOOLS_KVX_PLAY_STREAM_VARIANT_H_

#include <cstdint>
#include <string>

#include "host/source/asf_source.h"

namespace kvx::play {

struct StreamVariant {
  uint16_t formatTag = 0;
  uint16_t channels = 0;      // as the record says
  uint32_t samplesPerSecond = 0;
  uint16_t sourceBits = 0;    // the source's bit depth; 0 when the record does not say
  uint32_t channelMask = 0;   // Professional and Lossless; 0 otherwise
  uint16_t decodeFlags = 0;   // Professional and Lossless; 0 otherwise
};

StreamVariant VariantOf(const host::AsfSubStream& sub);

// "WMA 9", "WMA 9 Professional", "WMA 9 Lossless", "WMA v1" or "unknown".
const char* VariantName(uint16_t formatTag);

// "WMA 9 Lossless (format tag 0x0163), 6 ch, 96000 Hz, 24-bit"
std::string VariantText(const StreamVariant& variant);

// Why the decoder of the variant refuses it (channels, rate, bit depth
// beyond what it takes), or empty when it is within them.
std::string DecoderLimitProblem(const StreamVariant& variant);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_STREAM_VARIANT_H_
