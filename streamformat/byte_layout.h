// byte_layout.h: the two byte orders of the stream format, written to and
// read from memory: the header's tables are big-endian, the wave format
// record little-endian. Plain functions without state; any thread.
#ifndef KVX_STREAMFORMAT_BYTE_LAYOUT_H_
#define KVX_STREAMFORMAT_BYTE_LAYOUT_H_

#include <cstdint>
#include <vector>

namespace kvx {

inline void PutBigEndian16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void PutBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
  PutBigEndian16(out, v >> 16);
  PutBigEndian16(out, v & 0xFFFF);
}
inline void PutLittleEndian16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutLittleEndian32(std::vector<uint8_t>& out, uint32_t v) {
  PutLittleEndian16(out, v & 0xFFFF);
  PutLittleEndian16(out, v >> 16);
}

// The caller has checked that the bytes are there.
inline uint16_t LittleEndian16At(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LittleEndian32At(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace kvx

#endif  // KVX_STREAMFORMAT_BYTE_LAYOUT_H_
