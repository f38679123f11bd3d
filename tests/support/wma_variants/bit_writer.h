// bit_writer.h: BitWriter, bits written most significant first with no byte
// alignment, as the WMA 9 codecs read them. Header-only, for the fixture
// writers.
#ifndef KVX_TESTS_SUPPORT_WMA_VARIANTS_BIT_WRITER_H_
#define KVX_TESTS_SUPPORT_WMA_VARIANTS_BIT_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvx::fixtures {

class BitWriter {
 public:
  // The low `count` bits of `value` (count 0 to 32), highest first.
  void Put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) PutBit((value >> i) & 1u);
  }
  void PutBit(uint32_t bit) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (bit != 0) bytes_.back() |= static_cast<uint8_t>(0x80u >> (bits_ % 8));
    ++bits_;
  }
  // Appends every bit of `other`.
  void Append(const BitWriter& other) {
    for (size_t i = 0; i < other.bits_; ++i) PutBit((other.bytes_[i / 8] >> (7 - i % 8)) & 1u);
  }
  size_t bits() const { return bits_; }
  // The bytes so far, the last one padded with zero bits, then zero bytes up
  // to `size` when that is larger.
  std::vector<uint8_t> Bytes(size_t size = 0) const {
    std::vector<uint8_t> out = bytes_;
    if (out.size() < size) out.resize(size, 0);
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

inline int FloorLog2(uint32_t value) {
  int log = 0;
  while (value >>= 1) ++log;
  return log;
}

// The width of the carry and frame-length fields of both variants for
// packets of `blockAlign` bytes.
inline int LengthFieldBits(uint32_t blockAlign) { return FloorLog2(blockAlign) + 4; }

// A codec packet of both variants that holds exactly one frame: the 4-bit
// sequence number, two flag bits (`flags`), no bits carried over from the
// previous packet, then the frame (given without its length field, which
// this writes first).
inline BitWriter OneFramePacket(uint32_t sequence, uint32_t flags, uint32_t blockAlign,
                                const BitWriter& frame) {
  const int lengthBits = LengthFieldBits(blockAlign);
  BitWriter packet;
  packet.Put(sequence & 0xF, 4);
  packet.Put(flags, 2);
  packet.Put(0, lengthBits);
  packet.Put(static_cast<uint32_t>(frame.bits() + lengthBits), lengthBits);
  packet.Append(frame);
  return packet;
}

}  // namespace kvx::fixtures

#endif  // KVX_TESTS_SUPPORT_WMA_VARIANTS_BIT_WRITER_H_
