// renderer_stats.cc: the renderer's statistics table.
#include "plugin/renderer/renderer_stats.h"

namespace kvx {

RendererStats::RendererStats(IUnknown* context) {
  if (context != nullptr) {
    if (Failed(context->QueryInterface(kIidRegistry, registry_.PutVoid()))) registry_.Reset();
  }
}

RendererStats::~RendererStats() = default;

void RendererStats::SetAudioFormat(const PcmFormat& /*pcm*/) {}
void RendererStats::SetCodecName(const char* /*name*/) {}
void RendererStats::SetCodecFourCC(const char* /*fourCC*/) {}

}  // namespace kvx
