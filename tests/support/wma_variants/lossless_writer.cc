// lossless_writer.cc: WMA 9 Lossless packets of raw-PCM tiles.
#include "tests/support/wma_variants/lossless_writer.h"

#include <algorithm>

#include "tests/support/wma_variants/bit_writer.h"

namespace kvx::fixtures {
namespace {

// Decode flags: every frame starts with its length in bits.
constexpr uint16_t kLengthPrefix = 0x40;
// Decode flags 0x06: 0x4 halves the frame, 0x6 quarters it.
constexpr uint16_t kHalfFrame = 0x4;
constexpr uint16_t kQuarterFrame = 0x6;
// Packet header: sequence (4), seekable (1), spliced (1), then the carry.
constexpr int kPacketHeaderFixedBits = 6;

// Bits of one frame of `spf` samples, its length field `lengthBits` wide,
// at the most filter fields a frame gets to end on a whole byte.
size_t FrameBits(int lengthBits, uint32_t spf, int channels, int bits) {
  const size_t header = lengthBits + 1 /* tile layout */ + 3 + FloorLog2(spf * 2) /* trim */;
  const size_t seekable = 1 + 4 /* arith, filter, decorrelation, multi-channel LMS */ +
                          1 /* no coefficients */ + 14 * channels /* one filter each */ +
                          7 * 11 /* up to 7 more */ + 3 + 8;
  const size_t tile = 1 /* raw PCM */ + 1 /* no zero low bits */ + size_t{spf} * channels * bits;
  return header + seekable + tile + 2 /* skipped, trailer */;
}

// The smallest packet that holds the header and the longest frame.
uint32_t PacketSize(uint32_t spf, int channels, int bits) {
  uint32_t size = 1;
  for (int round = 0; round < 4; ++round) {
    const int carryBits = LengthFieldBits(size);
    const size_t total =
        kPacketHeaderFixedBits + carryBits + FrameBits(carryBits, spf, channels, bits);
    size = static_cast<uint32_t>((total + 7) / 8);
  }
  return size;
}

// One frame: `count` of its `spf` samples per channel are the source's from
// frame `start` on, the rest are trimmed away at its end. Channel 0 gets
// `moreFilters` filters beyond the one every channel has: the raw tile does
// not use them, and each adds 11 bits, which puts the frame's end where the
// packet needs it.
BitWriter Frame(const std::vector<int32_t>& samples, int channels, int bits, uint32_t spf,
                size_t start, uint32_t count, int moreFilters) {
  const uint32_t sampleMask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  BitWriter frame;
  frame.PutBit(1);  // every channel has the same tile layout
  if (count < spf) {
    frame.Put(0x5, 3);  // trim: no start trim, an end trim
    frame.Put(spf - count, FloorLog2(spf * 2));
  } else {
    frame.PutBit(0);
  }
  frame.PutBit(1);  // a seekable tile, with a minimal header:
  frame.Put(0, 4);  // no arithmetic coding, filter, decorrelation or LMS
  frame.PutBit(0);  // no filter coefficients sent
  for (int c = 0; c < channels; ++c) {
    // Filters of order 16 (the decoder takes no order 8 at 16 bits).
    const int filters = 1 + (c == 0 ? moreFilters : 0);
    frame.Put(static_cast<uint32_t>(filters - 1), 3);
    for (int f = 0; f < filters; ++f) frame.Put(1, 7);
    for (int f = 0; f < filters; ++f) frame.Put(0, 4);  // scaling
  }
  frame.Put(0, 3);  // moving-average scaling
  frame.Put(0, 8);  // quantisation step 1
  frame.PutBit(1);  // raw PCM
  frame.PutBit(0);  // no zero low bits
  for (int c = 0; c < channels; ++c) {
    for (uint32_t i = 0; i < spf; ++i) {
      const int32_t value = i < count ? samples[(start + i) * channels + c] : 0;
      frame.Put(static_cast<uint32_t>(value) & sampleMask, bits);
    }
  }
  frame.PutBit(0);  // skipped
  frame.PutBit(0);  // trailer: no other frame starts in this packet
  return frame;
}

}  // namespace

VariantStream WriteLossless(uint32_t rate, int channels, int bits,
                            const std::vector<int32_t>& samples) {
  VariantStream stream = NewVariantStream(0x0163, rate, channels, bits);

  uint16_t flags = kLengthPrefix;
  uint32_t spf = DefaultSamplesPerFrame(rate);
  if (PacketSize(spf, channels, bits) > 0xFFFF) {
    spf /= 2;
    flags |= kHalfFrame;
  }
  if (PacketSize(spf, channels, bits) > 0xFFFF) {
    spf /= 2;
    flags = kLengthPrefix | kQuarterFrame;
  }
  stream.codecData = VariantCodecBytes(static_cast<uint16_t>(bits), stream.channelMask, flags);
  stream.blockAlign = PacketSize(spf, channels, bits);
  stream.avgBytesPerSecond = static_cast<uint32_t>(uint64_t{stream.blockAlign} * rate / spf);

  const int carryBits = LengthFieldBits(stream.blockAlign);
  const size_t frames = samples.size() / channels;
  stream.durationMs = static_cast<int64_t>(frames * 1000 / rate);
  for (size_t start = 0, sequence = 0; start < frames; start += spf, ++sequence) {
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(spf, frames - start));
    // Every packet ends on a whole byte with its frame: after the last
    // frame, bits left over would be decoded as one more frame at the end.
    const size_t bits0 = kPacketHeaderFixedBits + carryBits + carryBits +
                         Frame(samples, channels, bits, spf, start, count, 0).bits();
    const int missing = static_cast<int>((8 - bits0 % 8) % 8);
    const int moreFilters = (3 * missing) % 8;  // 11 x 3 = 33, 1 more bit mod 8
    BitWriter frame = Frame(samples, channels, bits, spf, start, count, moreFilters);

    // Flags: seekable, not spliced.
    BitWriter packet =
        OneFramePacket(static_cast<uint32_t>(sequence), 0x2, stream.blockAlign, frame);
    CodecPacket out;
    out.timeMs = static_cast<int64_t>(start * 1000 / rate);
    // The last packet ends with its frame.
    out.bytes = packet.Bytes(start + spf < frames ? stream.blockAlign : 0);
    stream.packets.push_back(std::move(out));
  }
  return stream;
}

}  // namespace kvx::fixtures
