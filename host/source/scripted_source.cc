// scripted_source.cc: the scripted stream source and its PCM helpers.
#include "host/source/scripted_source.h"

#include <utility>

namespace kvx {
namespace host {

// Plays a fixed packet list through a movable index: NextPacket copies the packet at next_ and
// steps on, Seek only moves next_, and both append to the record a test reads afterwards. Packets
// passed again after a backward seek are therefore recorded again. The free functions build
// matching input: CountingPcmPackets takes its samples from CountingSample, so a test can
// recompute any expected sample.
ScriptedSource::ScriptedSource(ComRef<Values> header, std::vector<SourcePacket> packets)
    : header_(std::move(header)), packets_(std::move(packets)) {}

Result ScriptedSource::NextPacket(SourcePacket* packet, bool* end) {
  if (packet == nullptr || end == nullptr) return kInvalidArg;
  // Compared with the read position, not with a count of deliveries. It comes before the end
  // check, so a limit equal to the list's size turns the end into a failure.
  if (failAfter_ && next_ >= *failAfter_) return failResult_;
  if (next_ >= packets_.size()) {
    *end = true;
    return kOk;
  }
  *end = false;
  *packet = packets_[next_];
  delivered_.push_back(next_);
  ++next_;
  return kOk;
}

Result ScriptedSource::Seek(uint32_t ms) {
  seeks_.push_back(ms);
  // The packet holding `ms` is the last one that starts at or before it.
  size_t found = 0;
  for (size_t i = 0; i < packets_.size(); ++i) {
    // The signed difference keeps the order right across a 32-bit wrap of the clock. With packets
    // at 0, 100 and 200 and ms 150, the differences are -150, -50 and 50, so found ends at 1.
    // Equal times pick the later packet.
    if (static_cast<int32_t>(packets_[i].timeMs - ms) <= 0) found = i;
  }
  next_ = found;
  return kOk;
}

void ScriptedSource::FailAfter(size_t packets, Result rc) {
  failAfter_ = packets;
  failResult_ = rc;
}

int16_t CountingSample(int64_t frame, uint32_t channel) {
  return static_cast<int16_t>(static_cast<uint16_t>(frame + channel * 0x4000));
}

std::vector<SourcePacket> CountingPcmPackets(uint32_t channels, uint32_t rate, uint32_t startMs,
                                             uint32_t packetMs, uint32_t count) {
  std::vector<SourcePacket> packets(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Frame boundaries from the stream's start, so that packets of a
    // fractional number of frames add up without drift.
    const int64_t first = int64_t{i} * packetMs * rate / 1000;
    // At 11025 Hz and 10 ms the boundaries are 0, 110, 220, 330 and 441, so the fourth packet
    // holds 111 frames.
    const int64_t last = int64_t{i + 1} * packetMs * rate / 1000;
    SourcePacket& packet = packets[i];
    packet.timeMs = startMs + i * packetMs;
    packet.payload.reserve(static_cast<size_t>((last - first) * channels * 2));
    for (int64_t f = first; f < last; ++f) {
      for (uint32_t c = 0; c < channels; ++c) {
        const uint16_t v = static_cast<uint16_t>(CountingSample(f, c));
        // Low byte first: 0x4005 is stored as 05 40.
        packet.payload.push_back(static_cast<uint8_t>(v));
        packet.payload.push_back(static_cast<uint8_t>(v >> 8));
      }
    }
  }
  return packets;
}

ComRef<Values> PcmHeader(uint32_t channels, uint32_t rate, std::optional<uint32_t> prerollMs) {
  ComRef<Values> header = Values::Create();
  if (!header) return {};
  header->SetUInt32("Channels", channels);
  header->SetUInt32("BitsPerSample", 16);
  header->SetUInt32("SamplesPerSecond", rate);
  if (prerollMs) header->SetUInt32("Preroll", *prerollMs);
  return header;
}

}  // namespace host
}  // namespace kvx
