// substream_selector.cc: one sub-stream's packets at a time.
#include "host/source/substream_selector.h"

namespace kvx {
namespace host {

// Filters another source by key: NextPacket pulls from it until a packet's key matches what KeyAt
// gives for that packet's own time. No switch state is kept, so Seek can go straight through.
SubstreamSelector::SubstreamSelector(StreamSource& inner, uint16_t startKey,
                                     std::optional<uint32_t> switchAtMs, uint16_t switchKey)
    : inner_(inner), startKey_(startKey), switchAtMs_(switchAtMs), switchKey_(switchKey) {}

uint16_t SubstreamSelector::KeyAt(uint32_t ms) const {
  // With a switch at 1000, time 999 still gives startKey_ and 1000 gives switchKey_.
  return switchAtMs_.has_value() && ms >= *switchAtMs_ ? switchKey_ : startKey_;
}

Result SubstreamSelector::NextPacket(SourcePacket* packet, bool* end) {
  for (;;) {
    Result rc = inner_.NextPacket(packet, end);
    // Tested before the key, as the end brings no packet to compare.
    if (Failed(rc) || *end) return rc;
    if (packet->key == KeyAt(packet->timeMs)) return rc;
  }
}

Result SubstreamSelector::Seek(uint32_t ms) { return inner_.Seek(ms); }

}  // namespace host
}  // namespace kvx
