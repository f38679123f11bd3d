// stream_variant.cc: a sub-stream's variant and the decoders' limits.
//
// The limits are libavcodec's, which wma9.so decodes with: its WMA 9
// decoder takes mono and stereo up to 50000 Hz; the Professional decoder
// 1 to 8 channels, a bit depth of 1 to 32 and frames of at most 8192
// samples; the Lossless decoder 1 to 8 channels (counted in the channel
// mask, which is where it takes them from) of 16 or 24 bits.
#include "tools/kvx-play/stream_variant.h"

#include <cinttypes>
#include <cstdio>

#include "streamformat/channel_mask.h"
#include "streamformat/variant_codec_data.h"
#include "streamformat/wave_format.h"

namespace kvx::play {
namespace {

constexpr uint32_t kMaxStandardRate = 50000;
constexpr int kMaxVariantChannels = 8;
constexpr uint32_t kMaxProFrame = 8192;

// Samples per frame of a Professional stream: by rate, then the decode
// flags' length change (0x2 doubles, 0x4 halves, 0x6 quarters).
uint32_t ProFrameLength(uint32_t rate, uint16_t flags) {
  uint32_t length = rate <= 16000 ? 512 : rate <= 22050 ? 1024 : rate <= 48000 ? 2048
                  : rate <= 96000 ? 4096 : 8192;
  switch (flags & 0x6) {
    case 0x2: return length * 2;
    case 0x4: return length / 2;
    case 0x6: return length / 4;
    default: return length;
  }
}

}  // namespace

StreamVariant VariantOf(const host::AsfSubStream& sub) {
  StreamVariant v;
  v.formatTag = sub.formatTag;
  v.channels = sub.channels;
  v.samplesPerSecond = sub.samplesPerSecond;
  v.sourceBits = sub.bitsPerSample;
  // The codec data follows the record's fixed part.
  const std::vector<uint8_t>& record = sub.waveFormat;
  VariantCodecData data;
  if ((sub.formatTag == kWaveTagWma9Pro || sub.formatTag == kWaveTagWma9Lossless) &&
      record.size() > kWaveFormatFixedSize && LittleEndian16At(record.data() + 16) >= 18 &&
      ReadVariantCodecData(record.data() + kWaveFormatFixedSize,
                           record.size() - kWaveFormatFixedSize, &data)) {
    v.sourceBits = data.bitsPerSample;
    v.channelMask = data.channelMask;
    v.decodeFlags = data.decodeFlags;
  }
  return v;
}

const char* VariantName(uint16_t formatTag) {
  switch (formatTag) {
    case 0x0160: return "WMA v1";
    case 0x0161: return "WMA 9";
    case 0x0162: return "WMA 9 Professional";
    case 0x0163: return "WMA 9 Lossless";
    default: return "unknown";
  }
}

std::string VariantText(const StreamVariant& v) {
  char text[160];
  int n = std::snprintf(text, sizeof text, "%s (format tag 0x%04X), %u ch, %" PRIu32 " Hz",
                        VariantName(v.formatTag), v.formatTag, v.channels, v.samplesPerSecond);
  if (v.sourceBits != 0 && n > 0 && static_cast<size_t>(n) < sizeof text) {
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %u-bit", v.sourceBits);
  }
  return text;
}

std::string DecoderLimitProblem(const StreamVariant& v) {
  const std::string decoder = std::string("the ") + VariantName(v.formatTag) + " decoder";
  switch (v.formatTag) {
    case 0x0161:
      if (v.channels != 1 && v.channels != 2) return decoder + " takes mono or stereo only";
      if (v.samplesPerSecond == 0 || v.samplesPerSecond > kMaxStandardRate) {
        return decoder + " takes 8000 to 48000 Hz";
      }
      return "";
    case 0x0162:
      if (v.channels == 0 || v.channels > kMaxVariantChannels) {
        return decoder + " takes 1 to 8 channels";
      }
      if (v.sourceBits == 0 || v.sourceBits > 32) return decoder + " takes 1- to 32-bit sources";
      if (v.samplesPerSecond == 0 ||
          ProFrameLength(v.samplesPerSecond, v.decodeFlags) > kMaxProFrame) {
        return decoder + " takes frames of at most 8192 samples, and this rate and its flags "
                         "give more";
      }
      return "";
    case 0x0163: {
      const int masked = ChannelMaskCount(v.channelMask);
      if (masked == 0 || masked > kMaxVariantChannels) {
        char mask[80];
        std::snprintf(mask, sizeof mask, " (0x%" PRIX32 " here, %d)", v.channelMask, masked);
        return decoder + " takes 1 to 8 channels, counted in the channel mask" + mask;
      }
      if (v.sourceBits != 16 && v.sourceBits != 24) {
        return decoder + " takes 16- and 24-bit sources only";
      }
      if (v.samplesPerSecond == 0) return decoder + " takes no rate of 0 Hz";
      return "";
    }
    default:
      return "";
  }
}

}  // namespace kvx::play
