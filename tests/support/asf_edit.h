// asf_edit.h: damaging a generated ASF file the way a careless disk or a
// hostile sender would, one field at a time: the file properties' preroll,
// play duration and packet sizes, and the presentation times of the
// payloads in the data packets. Header-only, for the front-end and player
// tests; the files come from the ffmpeg command line in the build tree.
#ifndef KVX_TESTS_SUPPORT_ASF_EDIT_H_
#define KVX_TESTS_SUPPORT_ASF_EDIT_H_

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kvx {
namespace testing {

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint64_t GetLe(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<size_t>(i));
  return v;
}

inline void PutLe(std::vector<uint8_t>& b, size_t at, int bytes, uint64_t v) {
  for (int i = 0; i < bytes; ++i) b.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v >> (8 * i));
}

// Fields of the file properties object, as offsets from its start.
enum AsfField : size_t {
  kAsfPlayDuration = 64,  // 8 bytes, 100 ns
  kAsfPreroll = 80,       // 8 bytes, ms
  kAsfFlags = 88,         // 4 bytes
  kAsfMinPacket = 92,     // 4 bytes
  kAsfMaxPacket = 96,     // 4 bytes
  kAsfMaxBitRate = 100,   // 4 bytes
};

// Where the file properties object starts in `file` (0 when absent).
inline size_t FilePropertiesAt(const std::vector<uint8_t>& file) {
  static const uint8_t kId[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                  0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  for (size_t at = 30; at + 16 <= file.size(); ++at) {
    if (std::memcmp(file.data() + at, kId, 16) == 0) return at;
  }
  return 0;
}

// The offsets of every payload's presentation time (4 bytes, ms, the
// preroll included) in the data packets, in file order: the 8 bytes of
// replicated data each payload carries hold the media object's size, then
// that time.
inline std::vector<size_t> PayloadTimeOffsets(const std::vector<uint8_t>& file) {
  std::vector<size_t> out;
  const size_t props = FilePropertiesAt(file);
  if (props == 0) return out;
  const size_t packetSize = static_cast<size_t>(GetLe(file, props + kAsfMaxPacket, 4));
  const size_t data = static_cast<size_t>(GetLe(file, 16, 8));  // the header object's size
  const uint64_t packets = GetLe(file, data + 40, 8);
  auto width = [](unsigned type) { return type == 3 ? 4 : static_cast<int>(type); };
  for (uint64_t k = 0; k < packets; ++k) {
    size_t q = data + 50 + static_cast<size_t>(k) * packetSize;
    if (q >= file.size()) break;
    if (file.at(q) & 0x80) q += 1 + (file.at(q) & 0x0F);  // error correction data
    const unsigned lengths = file.at(q), properties = file.at(q + 1);
    q += 2 + width((lengths >> 5) & 3) + width((lengths >> 1) & 3) + width((lengths >> 3) & 3);
    q += 6;  // send time, duration
    const bool multiple = (lengths & 1) != 0;
    unsigned count = 1, lengthType = 2;
    if (multiple) {
      count = file.at(q) & 0x3F;
      lengthType = file.at(q) >> 6;
      ++q;
    }
    for (unsigned i = 0; i < count; ++i) {
      q += 1 + width((properties >> 4) & 3) + width((properties >> 2) & 3);
      const size_t replicated = file.at(q);
      q += width(properties & 3);
      if (replicated >= 8) out.push_back(q + 4);
      q += replicated;
      if (!multiple) break;
      const size_t length = static_cast<size_t>(GetLe(file, q, width(lengthType)));
      q += width(lengthType) + length;
    }
  }
  return out;
}

}  // namespace testing
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_ASF_EDIT_H_
