// pro_writer.cc: WMA 9 Professional packets of one spectral line per
// channel.
#include "tests/support/wma_variants/pro_writer.h"

#include <cmath>
#include <vector>

#include "tests/support/wma_variants/bit_writer.h"

namespace kvx::fixtures {
namespace {

// Decode flags: every frame starts with its length in bits; one subframe
// per channel and frame (no subframe bits at all).
constexpr uint16_t kLengthPrefix = 0x40;
constexpr int kPacketHeaderFixedBits = 6;
// The level of every line: about a quarter of full scale at 16 bits.
constexpr uint32_t kLineLevel = 200;

// Scale factor bands of a subframe of `length` samples at `rate`: the band
// edges at these frequencies, rounded to multiples of 4.
int ScaleFactorBands(uint32_t length, uint32_t rate) {
  static const uint32_t kEdgesHz[] = {
      100,  200,  300,  400,  510,  630,  770,  920,  1080,  1270,  1480,  1720,  2000,  2320,
      2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500, 20675, 28575, 41375, 63875};
  std::vector<uint32_t> offsets{0};
  for (uint32_t hz : kEdgesHz) {
    if (offsets.back() >= length) break;
    const uint32_t offset = static_cast<uint32_t>((uint64_t{length} * 2 * hz / rate + 2) & ~3ull);
    if (offset > offsets.back()) offsets.push_back(offset);
    if (offset >= length) break;
  }
  return static_cast<int>(offsets.size()) - 1;
}

// One frame (without its length field) of `spf` samples per channel, its
// lines with the signs of frame `m`; `endTrim` samples cut from its end.
BitWriter Frame(int channels, uint32_t spf, uint32_t rate, size_t m, uint32_t endTrim) {
  const double pi = std::acos(-1.0);
  const int trimBits = FloorLog2(spf * 2);
  const int countBits = FloorLog2((spf + 3) / 4) + 1;
  const int runBits = FloorLog2(spf - 1) + 1;
  const int bands = ScaleFactorBands(spf, rate);
  BitWriter frame;
  if (channels > 1) frame.PutBit(0);  // no post-processing
  if (endTrim > 0) {
    frame.Put(0x5, 3);  // trim: no start trim, an end trim
    frame.Put(endTrim, trimBits);
  } else {
    frame.PutBit(0);
  }
  // The one subframe of every channel.
  frame.PutBit(0);  // no extension or fill bits
  frame.PutBit(0);  // reserved
  if (channels == 2) {
    frame.Put(0x2, 3);  // no channel transform: the last two channels, untransformed
  } else if (channels > 2) {
    frame.PutBit(0);
    frame.Put((1u << channels) - 1, channels);  // one group of all channels
    frame.PutBit(0);                            // untransformed
  }
  for (int c = 0; c < channels; ++c) frame.PutBit(1);          // coefficients in every channel
  frame.PutBit(1);                                             // counts of vector-coded values:
  for (int c = 0; c < channels; ++c) frame.Put(0, countBits);  // none
  frame.Put(0, 6);  // quantisation step: the base for the bit depth
  if (channels > 1) {
    frame.Put(0, 3);                                     // modifier width
    for (int c = 0; c < channels; ++c) frame.PutBit(0);  // no modifiers
  }
  for (int c = 0; c < channels; ++c) {
    frame.Put(0, 2);                                  // scale factor step 1
    for (int b = 0; b < bands; ++b) frame.PutBit(1);  // flat: a difference of 0 in every band
  }
  for (int c = 0; c < channels; ++c) {
    const int line = ProToneLine(c);
    frame.PutBit(0);     // run-level table 0
    frame.Put(0x4A, 8);  // escape: level, run and sign follow
    frame.PutBit(0);     // an 8-bit level
    frame.Put(kLineLevel, 8);
    frame.Put(0x6, 3);  // a run of 4 and more
    frame.Put(static_cast<uint32_t>(line - 4), runBits);
    const double phase = pi / 4 + static_cast<double>(m) * pi * (line + 0.5);
    frame.PutBit(std::cos(phase) >= 0 ? 1 : 0);
    frame.Put(0x2B, 7);  // end of block
  }
  frame.PutBit(0);  // skipped
  frame.PutBit(0);  // trailer: the next frame starts in the next packet
  return frame;
}

}  // namespace

VariantStream WritePro(uint32_t rate, int channels, int bits, size_t frames) {
  VariantStream stream = NewVariantStream(0x0162, rate, channels, bits);
  stream.codecData =
      VariantCodecBytes(static_cast<uint16_t>(bits), stream.channelMask, kLengthPrefix);
  const uint32_t spf = DefaultSamplesPerFrame(rate);

  // One frame more than the samples need: the first one is not given out.
  const size_t codedFrames = (frames + spf - 1) / spf + 1;
  const uint32_t endTrim = static_cast<uint32_t>((codedFrames - 1) * spf - frames);
  // The longest frame is the trimmed one; its size fixes the packet size.
  uint32_t blockAlign = 1;
  for (int round = 0; round < 4; ++round) {
    const size_t total = kPacketHeaderFixedBits + 2 * LengthFieldBits(blockAlign) +
                         Frame(channels, spf, rate, 0, spf).bits();
    blockAlign = static_cast<uint32_t>((total + 7) / 8);
  }
  stream.blockAlign = blockAlign;
  stream.avgBytesPerSecond = static_cast<uint32_t>(uint64_t{blockAlign} * rate / spf);
  stream.durationMs = static_cast<int64_t>(frames * 1000 / rate);
  for (size_t m = 0; m < codedFrames; ++m) {
    const bool last = m + 1 == codedFrames;
    BitWriter frame = Frame(channels, spf, rate, m, last ? endTrim : 0);
    CodecPacket out;
    out.timeMs = static_cast<int64_t>(m * spf * 1000 / rate);
    // Every packet is the whole block size, the last one too.
    out.bytes = OneFramePacket(static_cast<uint32_t>(m), 0, blockAlign, frame).Bytes(blockAlign);
    stream.packets.push_back(std::move(out));
  }
  return stream;
}

}  // namespace kvx::fixtures
