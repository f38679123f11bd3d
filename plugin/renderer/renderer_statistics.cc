// renderer_statistics.cc: the renderer's IStatistics methods.
#include "plugin/renderer/renderer.h"
#include "plugin/renderer/renderer_stats.h"

namespace kvx {

Result Renderer::InitStatistics(uint32_t registryId) {
  statisticsId = registryId;
  return kNotImplemented;
}

Result Renderer::RefreshStatistics() { return kNotImplemented; }

void Renderer::PublishStatistics() {}

}  // namespace kvx
