// asf_file_properties.h: the ASF file properties object (preroll, play
// duration, packet size, maximum bit rate) as the header holds it, and the
// checks a file's values must pass before the front end trusts them.
// libavformat reads this object but does not hand its values on, and takes
// them as they stand: a preroll of 10^9 ms shifts every packet time by
// eleven days. Plain functions on bytes; no state.
#ifndef KVX_HOST_SOURCE_ASF_FILE_PROPERTIES_H_
#define KVX_HOST_SOURCE_ASF_FILE_PROPERTIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvx {
namespace host {

// The bounds a file's values are held to. Each is far beyond what an
// encoder writes, so that no real file meets one; each keeps a damaged
// field from moving the time line or the output by days.
//
// Encoders write a preroll of a few seconds (the ffmpeg muxer 3100 ms), and
// the renderer buffers at most 7.5 s whatever the file asks.
constexpr uint64_t kMaxPrerollMs = 60000;
// Two days of audio: beyond the longest recording one file holds.
constexpr uint64_t kMaxDurationMs = 48ull * 3600 * 1000;
// A data packet holds its parsing information and at least one payload
// header; packets are at most 64 KiB (their length fields are 16 bits).
constexpr uint32_t kMinPacketBytes = 24;
constexpr uint32_t kMaxPacketBytes = 65536;
// Uncompressed 8 channels of 32-bit samples at 192 kHz need 49 Mbit/s.
constexpr uint64_t kMaxBitRate = 64000000;
// The duration a file gives may exceed what its data holds at its streams'
// bit rates (the sum of their averages) this many times over, plus the
// slack below: variable bit rates and container overhead stay well inside.
constexpr uint64_t kDurationOverDataFactor = 4;
constexpr uint64_t kDurationOverDataSlackMs = 10000;

struct AsfFileProperties {
  uint64_t packetCount = 0;         // data packets
  uint64_t playDuration100ns = 0;   // the preroll included
  uint64_t prerollMs = 0;
  uint32_t flags = 0;               // bit 0: broadcast (size and durations not valid)
  uint32_t minPacketBytes = 0;
  uint32_t maxPacketBytes = 0;
  uint32_t maxBitRate = 0;          // bits per second, 0: not given

  bool broadcast() const { return (flags & 1) != 0; }
  // The play duration less the preroll, in ms; none for a broadcast.
  std::optional<uint64_t> durationMs() const;
};

// For a file that gives no duration (a broadcast, or no file properties):
// the longest its `bytes` can play at `audioBitRate` (at least
// kMinEstimateBitRate), by the same factor and slack as the check below,
// and at most kMaxDurationMs.
constexpr uint64_t kMinEstimateBitRate = 1000;
uint64_t LongestFromData(uint64_t bytes, uint64_t audioBitRate);

// The ASF header object identifier, as its 16 bytes stand in the file.
extern const uint8_t kAsfHeaderObject[16];
// A header object larger than this is not searched.
constexpr uint64_t kMaxHeaderBytes = 1 << 20;

// The header object's size from the first 24 bytes of a file; none when
// they are not an ASF header object's.
std::optional<uint64_t> AsfHeaderSize(const uint8_t* bytes, size_t size);

// The file properties object inside `header` (the file's bytes from its
// start, the whole header object); none when there is none.
std::optional<AsfFileProperties> FindFileProperties(const std::vector<uint8_t>& header);

// Empty when the values are sane and agree with one another; otherwise the
// problem in words ("a preroll of 1000000000 ms, beyond the 60000 ms a file
// may ask"). `audioBitRate`: the sum of the audio streams' average bit
// rates, 0 when unknown.
std::string CheckFileProperties(const AsfFileProperties& properties, uint64_t audioBitRate);

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SOURCE_ASF_FILE_PROPERTIES_H_
