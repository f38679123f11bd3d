// switch_plan.cc: one sub-stream's packets at a time, moving at each switch.
#include "tools/kvx-play/switch_plan.h"

#include <algorithm>
#include <utility>

namespace kvx::play {

// Sorts the switches by time once, then filters the inner source by looking up, for each packet's
// own time, the sub-stream that should be playing.
SwitchPlan::SwitchPlan(host::StreamSource& inner, uint16_t startKey,
                       std::vector<TimedEvent> switches)
    : inner_(inner), startKey_(startKey), switches_(std::move(switches)) {
  std::stable_sort(switches_.begin(), switches_.end(),
                   [](const TimedEvent& a, const TimedEvent& b) { return a.atMs < b.atMs; });
}

uint16_t SwitchPlan::KeyAt(uint32_t ms) const {
  uint16_t key = startKey_;
  for (const TimedEvent& s : switches_) {
    // A switch counts from its exact time: with one at 5000, 4999 still gives the earlier key.
    // Among equal times the last wins.
    if (s.atMs > ms) break;
    key = static_cast<uint16_t>(s.valueMs);
  }
  return key;
}

Result SwitchPlan::NextPacket(host::SourcePacket* packet, bool* end) {
  for (;;) {
    Result rc = inner_.NextPacket(packet, end);
    if (Failed(rc) || *end) return rc;
    if (packet->key == KeyAt(packet->timeMs)) return rc;
  }
}

}  // namespace kvx::play
