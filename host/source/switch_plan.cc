// switch_plan.cc: one sub-stream's packets at a time, moving at each switch.
#include "host/source/switch_plan.h"

#include <algorithm>
#include <utility>

namespace kvx {
namespace host {

// Filters the inner source's packets by a key worked out afresh from each packet's own time, so no
// current sub-stream is stored and a seek, which goes straight to the inner source, needs no reset
// here.
SwitchPlan::SwitchPlan(StreamSource& inner, uint16_t startKey,
                       std::vector<SubstreamSwitch> switches)
    : SourceFilter(inner), startKey_(startKey), switches_(std::move(switches)) {
  std::stable_sort(switches_.begin(), switches_.end(),
                   [](const SubstreamSwitch& a, const SubstreamSwitch& b) { return a.atMs < b.atMs; });
}

uint16_t SwitchPlan::KeyAt(uint32_t ms) const {
  uint16_t key = startKey_;
  for (const SubstreamSwitch& s : switches_) {
    // Relies on the sort: with switches at 1000 and 2000, 1000 and 1999 both give the first one's
    // key. Of switches at equal times the last given wins.
    if (s.atMs > ms) break;
    key = s.key;
  }
  return key;
}

Result SwitchPlan::NextPacket(SourcePacket* packet, bool* end) {
  for (;;) {
    Result rc = inner_.NextPacket(packet, end);
    if (Failed(rc) || *end) return rc;
    if (packet->key == KeyAt(packet->timeMs)) return rc;
  }
}

}  // namespace host
}  // namespace kvx
