// statistics_schedule.h: StatisticsSchedule, how the reference host drives a
// renderer's statistics as a player does: it makes the renderer a node in
// the registry, names it in InitStatistics once at the start, and calls
// RefreshStatistics every statistics interval (host_timing.h) after that.
//
// The renderer driver (renderer_driver.h) owns one per renderer and calls Start after attaching
// the renderer, Tick from its clock loop with the session's time, and Stop
// before the renderer's last Release (the schedule holds the renderer's
// IStatistics until then). Call it with no host lock held: the renderer
// takes its own lock to publish. Not thread-safe itself: one thread (the
// session's clock) drives it.
#ifndef KVX_HOST_DRIVER_STATISTICS_SCHEDULE_H_
#define KVX_HOST_DRIVER_STATISTICS_SCHEDULE_H_

#include <cstdint>
#include <string_view>

#include "contract/com_ref.h"
#include "host/driver/host_timing.h"
#include "host/objects/registry.h"

namespace kvx {
namespace host {

class StatisticsSchedule {
 public:
  StatisticsSchedule() = default;
  ~StatisticsSchedule() { Stop(); }
  StatisticsSchedule(const StatisticsSchedule&) = delete;
  StatisticsSchedule& operator=(const StatisticsSchedule&) = delete;

  // Makes the node `node` in `registry` and calls the renderer's
  // InitStatistics with its id, at session time `nowMs`; the first refresh
  // falls due an interval later. Returns InitStatistics's result; kNoInterface
  // when the renderer has no IStatistics, kFail when the node cannot be made.
  // A second Start replaces the first (the renderer moves to the new node).
  [[nodiscard]] Result Start(IUnknown* renderer, Registry& registry, uint64_t nowMs,
                             std::string_view node = kHostTiming.statisticsNode);
  // Calls RefreshStatistics when a refresh is due at `nowMs`: at most once
  // per call, however long the clock jumped, and the next one is due a whole
  // interval after the last one that was due. kOk when nothing was due or
  // before Start; otherwise RefreshStatistics's result.
  [[nodiscard]] Result Tick(uint64_t nowMs);
  // Lets the renderer go; Tick does nothing afterwards.
  void Stop();

  // The node's id; 0 before Start.
  uint32_t nodeId() const { return nodeId_; }
  // RefreshStatistics calls made so far.
  uint32_t refreshCount() const { return refreshCount_; }
  // The session time the next refresh falls due, after Start.
  uint64_t nextRefreshMs() const { return nextRefreshMs_; }

 private:
  ComRef<IStatistics> statistics_;  // the renderer's, from Start to Stop
  uint32_t nodeId_ = 0;
  uint64_t nextRefreshMs_ = 0;      // session time the next refresh is due
  uint32_t refreshCount_ = 0;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DRIVER_STATISTICS_SCHEDULE_H_
