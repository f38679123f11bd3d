// statistics_schedule.cc: a player's calls to a renderer's statistics.
#include "host/driver/statistics_schedule.h"

#include <utility>

namespace kvx {
namespace host {

Result StatisticsSchedule::Start(IUnknown* renderer, Registry& registry, uint64_t nowMs,
                                 std::string_view node) {
  Stop();
  ComRef<IStatistics> statistics = QueryAs<IStatistics>(renderer, kIidStatistics);
  if (!statistics) return kNoInterface;
  const uint32_t id = registry.CreateNode(node);
  if (id == 0) return kFail;
  statistics_ = std::move(statistics);
  nodeId_ = id;
  nextRefreshMs_ = nowMs + kHostTiming.statisticsIntervalMs;
  refreshCount_ = 0;
  return statistics_->InitStatistics(id);
}

Result StatisticsSchedule::Tick(uint64_t nowMs) {
  if (!statistics_ || nowMs < nextRefreshMs_) return kOk;
  // Refreshes that fell due while the clock jumped are not made up for: one
  // brings every statistic up to date.
  nextRefreshMs_ += ((nowMs - nextRefreshMs_) / kHostTiming.statisticsIntervalMs + 1) * kHostTiming.statisticsIntervalMs;
  ++refreshCount_;
  return statistics_->RefreshStatistics();
}

void StatisticsSchedule::Stop() {
  statistics_.Reset();
  nodeId_ = 0;
}

}  // namespace host
}  // namespace kvx
