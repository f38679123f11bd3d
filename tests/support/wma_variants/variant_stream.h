// variant_stream.h: what a fixture writer hands the file writer: the wave
// format fields of one WMA 9 stream and its codec packets, each with its
// time. Header-only, for the fixture writers.
#ifndef KVX_TESTS_SUPPORT_WMA_VARIANTS_VARIANT_STREAM_H_
#define KVX_TESTS_SUPPORT_WMA_VARIANTS_VARIANT_STREAM_H_

#include <cstdint>
#include <vector>

#include "streamformat/channel_mask.h"
#include "streamformat/variant_codec_data.h"

namespace kvx::fixtures {

struct CodecPacket {
  int64_t timeMs = 0;  // the time of the first sample whose frame starts in it
  std::vector<uint8_t> bytes;
};

struct VariantStream {
  uint16_t formatTag = 0;  // 0x0162 Professional, 0x0163 Lossless
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bitsPerSample = 0;
  uint32_t channelMask = 0;
  uint32_t blockAlign = 0;        // bytes of every codec packet
  uint32_t avgBytesPerSecond = 0;
  std::vector<uint8_t> codecData;  // the 18 bytes after the wave format
  std::vector<CodecPacket> packets;
  int64_t durationMs = 0;
};

// The 18 bytes of codec data of both variants.
inline std::vector<uint8_t> VariantCodecBytes(uint16_t bits, uint32_t mask, uint16_t flags) {
  VariantCodecData data;
  data.bitsPerSample = bits;
  data.channelMask = mask;
  data.decodeFlags = flags;
  return VariantCodecDataBytes(data);
}

// A stream of the variant `tag` with these fields set, the mask that of
// `channels` (packets, block size and codec data still to come).
inline VariantStream NewVariantStream(uint16_t tag, uint32_t rate, int channels, int bits) {
  VariantStream stream;
  stream.formatTag = tag;
  stream.channels = static_cast<uint16_t>(channels);
  stream.rate = rate;
  stream.bitsPerSample = static_cast<uint16_t>(bits);
  stream.channelMask = DefaultChannelMask(static_cast<uint32_t>(channels));
  return stream;
}

// Samples per frame at `rate` before the decode flags' length change.
inline uint32_t DefaultSamplesPerFrame(uint32_t rate) {
  if (rate <= 16000) return 512;
  if (rate <= 22050) return 1024;
  if (rate <= 48000) return 2048;
  if (rate <= 96000) return 4096;
  return 8192;
}

// A stream whose header says `tag`, `channels`, `rate` and `bits` (in the
// codec data too, with `mask`) and whose four packets are zero bytes: for
// headers a decoder refuses before it reads a packet.
inline VariantStream HeaderOnlyStream(uint16_t tag, int channels, uint32_t rate, int bits,
                                      uint32_t mask) {
  VariantStream stream = NewVariantStream(tag, rate, channels, bits);
  stream.channelMask = mask;
  stream.blockAlign = 2048;
  stream.avgBytesPerSecond = 16000;
  stream.codecData = VariantCodecBytes(static_cast<uint16_t>(bits), mask, 0x40);
  if (tag == 0x0161) stream.codecData.resize(10);  // WMA 9 Standard's codec data
  for (int i = 0; i < 4; ++i) {
    stream.packets.push_back(CodecPacket{i * 100, std::vector<uint8_t>(stream.blockAlign, 0)});
  }
  stream.durationMs = 400;
  return stream;
}

}  // namespace kvx::fixtures

#endif  // KVX_TESTS_SUPPORT_WMA_VARIANTS_VARIANT_STREAM_H_
