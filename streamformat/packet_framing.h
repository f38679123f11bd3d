// packet_framing.h: the first byte of a packet's payload (its framing byte)
// and the packet flag a host sets.
//
// The framing byte holds the packet's sequence number within its sub-stream
// (0 to 15, wrapping) in its upper four bits and the number of codec blocks
// that follow, mod 16, in its lower four; the codec blocks come after it.
// Plain functions without state: any thread.
#ifndef KVX_STREAMFORMAT_PACKET_FRAMING_H_
#define KVX_STREAMFORMAT_PACKET_FRAMING_H_

#include <cstdint>

namespace kvx {

// Packet flag: the packet starts a key frame (every WMA packet does).
constexpr uint8_t kPacketKeyFrame = 0x01;

constexpr uint8_t FramingByte(uint32_t sequence, uint32_t blocks) {
  return static_cast<uint8_t>(((sequence & 0x0F) << 4) | (blocks & 0x0F));
}
constexpr uint8_t FramingSequence(uint8_t framing) { return static_cast<uint8_t>(framing >> 4); }
constexpr uint8_t FramingBlocks(uint8_t framing) { return static_cast<uint8_t>(framing & 0x0F); }
// The sequence number of the packet after one numbered `sequence`.
constexpr uint8_t NextSequence(uint32_t sequence) {
  return static_cast<uint8_t>((sequence + 1) & 0x0F);
}

}  // namespace kvx

#endif  // KVX_STREAMFORMAT_PACKET_FRAMING_H_
