// asf_file_properties.cc: reading and checking the file properties object.
#include "host/source/asf_file_properties.h"

#include <algorithm>
#include <cstring>

namespace kvx {
namespace host {
namespace {

constexpr uint8_t kFilePropertiesObject[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                               0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
// The header object: identifier, 8-byte size, 4-byte child count, two
// reserved bytes; then its children, each identifier, 8-byte size, body.
constexpr size_t kHeaderObjectBytes = 30;
constexpr size_t kObjectHeadBytes = 24;
// Offsets inside the file properties object, from its start.
constexpr size_t kFilePropertiesSize = 104;
constexpr size_t kPacketCountOffset = 56;
constexpr size_t kPlayDurationOffset = 64;
constexpr size_t kPrerollOffset = 80;
constexpr size_t kFlagsOffset = 88;
constexpr size_t kMinPacketOffset = 92;
constexpr size_t kMaxPacketOffset = 96;
constexpr size_t kMaxBitRateOffset = 100;

uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t GetLe64(const uint8_t* p) {
  return static_cast<uint64_t>(GetLe32(p)) | (static_cast<uint64_t>(GetLe32(p + 4)) << 32);
}

std::string Beyond(const char* what, uint64_t value, const char* unit, uint64_t bound) {
  return std::string("a ") + what + " of " + std::to_string(value) + unit + ", beyond the " +
         std::to_string(bound) + unit + " a file may give";
}

}  // namespace

const uint8_t kAsfHeaderObject[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                      0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

std::optional<uint64_t> AsfFileProperties::durationMs() const {
  if (broadcast()) return std::nullopt;
  const uint64_t playMs = playDuration100ns / 10000;
  return playMs > prerollMs ? playMs - prerollMs : 0;
}

uint64_t LongestFromData(uint64_t bytes, uint64_t audioBitRate) {
  const long double rate = static_cast<long double>(std::max(audioBitRate, kMinEstimateBitRate));
  const long double ms = static_cast<long double>(bytes) * 8000.0L / rate * kDurationOverDataFactor +
                         kDurationOverDataSlackMs;
  return ms >= static_cast<long double>(kMaxDurationMs) ? kMaxDurationMs : static_cast<uint64_t>(ms);
}

std::optional<uint64_t> AsfHeaderSize(const uint8_t* bytes, size_t size) {
  if (size < kObjectHeadBytes || std::memcmp(bytes, kAsfHeaderObject, 16) != 0) return std::nullopt;
  return GetLe64(bytes + 16);
}

std::optional<AsfFileProperties> FindFileProperties(const std::vector<uint8_t>& header) {
  const std::optional<uint64_t> total = AsfHeaderSize(header.data(), header.size());
  if (!total || *total < kHeaderObjectBytes) return std::nullopt;
  const size_t end = static_cast<size_t>(std::min<uint64_t>(*total, header.size()));
  for (size_t at = kHeaderObjectBytes; at + kObjectHeadBytes <= end;) {
    const uint8_t* object = header.data() + at;
    const uint64_t size = GetLe64(object + 16);
    if (size < kObjectHeadBytes || size > end - at) return std::nullopt;
    if (std::memcmp(object, kFilePropertiesObject, 16) == 0 && size >= kFilePropertiesSize) {
      AsfFileProperties p;
      p.packetCount = GetLe64(object + kPacketCountOffset);
      p.playDuration100ns = GetLe64(object + kPlayDurationOffset);
      p.prerollMs = GetLe64(object + kPrerollOffset);
      p.flags = GetLe32(object + kFlagsOffset);
      p.minPacketBytes = GetLe32(object + kMinPacketOffset);
      p.maxPacketBytes = GetLe32(object + kMaxPacketOffset);
      p.maxBitRate = GetLe32(object + kMaxBitRateOffset);
      return p;
    }
    at += static_cast<size_t>(size);
  }
  return std::nullopt;
}

// The checks, in order:
//   1. the preroll is at most kMaxPrerollMs;
//   2. the packets have one size (the format has fixed-size packets)
//      between kMinPacketBytes and kMaxPacketBytes;
//   3. unless the file is a broadcast: the play duration holds the preroll,
//      the duration is at most kMaxDurationMs, and it is no longer than
//      the data holds at the streams' bit rates (kDurationOverDataFactor
//      times, plus kDurationOverDataSlackMs).
std::string CheckFileProperties(const AsfFileProperties& p, uint64_t audioBitRate) {
  if (p.prerollMs > kMaxPrerollMs) return Beyond("preroll", p.prerollMs, " ms", kMaxPrerollMs);
  if (p.minPacketBytes != p.maxPacketBytes) {
    return "packet sizes from " + std::to_string(p.minPacketBytes) + " to " +
           std::to_string(p.maxPacketBytes) + " bytes, where all packets have one size";
  }
  if (p.maxPacketBytes < kMinPacketBytes || p.maxPacketBytes > kMaxPacketBytes) {
    return "a packet size of " + std::to_string(p.maxPacketBytes) + " bytes, outside " +
           std::to_string(kMinPacketBytes) + " to " + std::to_string(kMaxPacketBytes);
  }
  if (p.broadcast()) return {};
  const uint64_t playMs = p.playDuration100ns / 10000;
  if (playMs < p.prerollMs) {
    return "a play duration of " + std::to_string(playMs) + " ms, shorter than its preroll of " +
           std::to_string(p.prerollMs) + " ms";
  }
  const uint64_t duration = *p.durationMs();
  if (duration > kMaxDurationMs) return Beyond("duration", duration, " ms", kMaxDurationMs);
  if (audioBitRate > 0) {
    // Both factors are bounded (packets by the check above, the count by
    // the 64-bit field): compute in ms of data at the bit rate, saturating.
    const long double dataMs = static_cast<long double>(p.packetCount) * p.maxPacketBytes * 8000.0L /
                               static_cast<long double>(audioBitRate);
    const long double allowed = dataMs * kDurationOverDataFactor + kDurationOverDataSlackMs;
    if (static_cast<long double>(duration) > allowed) {
      return "a duration of " + std::to_string(duration) + " ms, where its " +
             std::to_string(p.packetCount) + " data packets hold about " +
             std::to_string(static_cast<uint64_t>(dataMs)) + " ms";
    }
  }
  return {};
}

}  // namespace host
}  // namespace kvx
