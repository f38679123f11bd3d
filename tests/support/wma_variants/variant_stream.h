// variant_stream.h: what a fixture writer hands the file writer: the wave
// format fields of one WMA 9 stream and its codec packets, each with its
// time. Header-only, for the fixture writers.
#ifndef KVX_TESTS_SUPPORT_WMA_VARIANTS_VARIANT_STREAM_H_
#define KVX_TESTS_SUPPORT_WMA_VARIANTS_VARIANT_STREAM_H_

#include <cstdint>
#include <vector>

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

// The channel masks the WMA 9 codecs expect for 1 to 8 channels (the
// decoders take the channel count from them).
inline uint32_t DefaultChannelMask(int channels) {
  static const uint32_t kMasks[] = {0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
  return channels >= 1 && channels <= 8 ? kMasks[channels - 1] : 0;
}

// The 18 bytes of codec data both WMA 9 variants read: bits per sample at 0,
// the channel mask at 2, the decode flags at 14.
inline std::vector<uint8_t> VariantCodecData(uint16_t bits, uint32_t mask, uint16_t flags) {
  std::vector<uint8_t> data(18, 0);
  data[0] = static_cast<uint8_t>(bits);
  data[1] = static_cast<uint8_t>(bits >> 8);
  for (int i = 0; i < 4; ++i) data[2 + i] = static_cast<uint8_t>(mask >> (8 * i));
  data[14] = static_cast<uint8_t>(flags);
  data[15] = static_cast<uint8_t>(flags >> 8);
  return data;
}

// A stream of the variant `tag` with these fields set, the mask that of
// `channels` (packets, block size and codec data still to come).
inline VariantStream NewVariantStream(uint16_t tag, uint32_t rate, int channels, int bits) {
  VariantStream stream;
  stream.formatTag = tag;
  stream.channels = static_cast<uint16_t>(channels);
  stream.rate = rate;
  stream.bitsPerSample = static_cast<uint16_t>(bits);
  stream.channelMask = DefaultChannelMask(channels);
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
  stream.codecData = VariantCodecData(static_cast<uint16_t>(bits), mask, 0x40);
  if (tag == 0x0161) stream.codecData.resize(10);  // WMA 9 Standard's codec data
  for (int i = 0; i < 4; ++i) {
    stream.packets.push_back(CodecPacket{i * 100, std::vector<uint8_t>(stream.blockAlign, 0)});
  }
  stream.durationMs = 400;
  return stream;
}

}  // namespace kvx::fixtures

#endif  // KVX_TESTS_SUPPORT_WMA_VARIANTS_VARIANT_STREAM_H_
