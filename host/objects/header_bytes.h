// header_bytes.h: the byte layouts a host writes into a WMA stream header:
// the big-endian tables of its codec data and flags, and the little-endian
// wave format record of one sub-stream. Shared by every maker of a stream
// header (the ASF source, the GStreamer element, the tests' builder).
#ifndef KVX_HOST_OBJECTS_HEADER_BYTES_H_
#define KVX_HOST_OBJECTS_HEADER_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvx {
namespace host {

inline void PutBe16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  PutBe16(out, v >> 16);
  PutBe16(out, v & 0xFFFF);
}
inline void PutLe16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  PutLe16(out, v & 0xFFFF);
  PutLe16(out, v >> 16);
}

// The fixed fields of a wave format record, in their order.
struct WaveFormatFields {
  uint32_t formatTag = 0;
  uint32_t channels = 0;
  uint32_t samplesPerSecond = 0;
  uint32_t avgBytesPerSecond = 0;
  uint32_t blockAlign = 0;
  uint32_t bitsPerSample = 0;
};

// Appends the record: the fields, the size of the codec data it declares
// (`declaredExtra`, normally `extraSize`; a test may declare another), then
// `extraSize` bytes of codec data from `extra`.
inline void AppendWaveFormat(std::vector<uint8_t>& out, const WaveFormatFields& f,
                             const uint8_t* extra, size_t extraSize, uint32_t declaredExtra) {
  PutLe16(out, f.formatTag);
  PutLe16(out, f.channels);
  PutLe32(out, f.samplesPerSecond);
  PutLe32(out, f.avgBytesPerSecond);
  PutLe16(out, f.blockAlign);
  PutLe16(out, f.bitsPerSample);
  PutLe16(out, declaredExtra);
  if (extraSize != 0) out.insert(out.end(), extra, extra + extraSize);
}

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_OBJECTS_HEADER_BYTES_H_
