// switch_plan.h: SwitchPlan, a source that passes on the packets of one
// sub-stream at a time, as a multi-rate network source does: it starts
// with one and moves to another at each switch, in time order (switches at
// the same time in the order given). A seek back before a switch goes back
// to the sub-stream that was playing there.
//
// It wraps another source (not owned, which must outlive it) and is used
// as every source is (stream_source.h): by one thread at a time, the
// session's packet thread once the session runs.
#ifndef KVX_HOST_SOURCE_SWITCH_PLAN_H_
#define KVX_HOST_SOURCE_SWITCH_PLAN_H_

#include <cstdint>
#include <vector>

#include "host/source/stream_source.h"

namespace kvx {
namespace host {

// From `atMs` of the stream's time line on, the packets of sub-stream `key`.
struct SubstreamSwitch {
  uint32_t atMs = 0;
  uint16_t key = 0;
};

class SwitchPlan final : public SourceFilter {
 public:
  SwitchPlan(StreamSource& inner, uint16_t startKey, std::vector<SubstreamSwitch> switches = {});

  [[nodiscard]] Result NextPacket(SourcePacket* packet, bool* end) override;

  // The sub-stream whose packets are passed at time `ms`.
  uint16_t KeyAt(uint32_t ms) const;

 private:
  const uint16_t startKey_;
  std::vector<SubstreamSwitch> switches_;  // sorted by time, stable
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SOURCE_SWITCH_PLAN_H_
