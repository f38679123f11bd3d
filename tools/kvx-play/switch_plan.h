// switch_plan.h: SwitchPlan, the source kvx-play plays from: it passes on
// the packets of one sub-stream at a time, as a multi-rate source does,
// starting with one and moving to another at each --switch, in time order
// (switches at the same time in the order given). A seek back before a
// switch goes back to the sub-stream that was playing there.
//
// It wraps another source (not owned, which must outlive it) and is used on
// the session's packet thread.
#ifndef KVX_TOOLS_KVX_PLAY_SWITCH_PLAN_H_
#define KVX_TOOLS_KVX_PLAY_SWITCH_PLAN_H_

#include <cstdint>
#include <vector>

#include "host/source/stream_source.h"
#include "tools/kvx-play/options.h"

namespace kvx::play {

class SwitchPlan final : public host::StreamSource {
 public:
  // `switches`: AT -> sub-stream index in valueMs.
  SwitchPlan(host::StreamSource& inner, uint16_t startKey, std::vector<TimedEvent> switches);

  ComRef<host::Values> Header() override { return inner_.Header(); }
  [[nodiscard]] Result NextPacket(host::SourcePacket* packet, bool* end) override;
  [[nodiscard]] Result Seek(uint32_t ms) override { return inner_.Seek(ms); }
  std::optional<uint32_t> LeadMs() const override { return inner_.LeadMs(); }

  // The sub-stream whose packets are passed at time `ms`.
  uint16_t KeyAt(uint32_t ms) const;

 private:
  host::StreamSource& inner_;
  const uint16_t startKey_;
  std::vector<TimedEvent> switches_;  // sorted by time, stable
};

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_SWITCH_PLAN_H_
