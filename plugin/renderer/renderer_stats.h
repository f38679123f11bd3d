// renderer_stats.h: RendererStats, the renderer's table of statistics about
// the codec and the audio format, published lazily into the host registry.
//
// Owned by the renderer: created by AttachHost, destroyed with the renderer.
// It takes no lock of its own; it runs on whatever thread calls the
// renderer's IStatistics methods, AttachHost, destruction and the header path.
#ifndef KVX_PLUGIN_RENDERER_RENDERER_STATS_H_
#define KVX_PLUGIN_RENDERER_RENDERER_STATS_H_

#include <cstdint>

#include "plugin/module/com_ref.h"
#include "plugin/module/interfaces.h"

namespace kvx {

class RendererStats {
 public:
  // Takes the registry from the host context (absent when it has none).
  explicit RendererStats(IUnknown* context);
  virtual ~RendererStats();
  RendererStats(const RendererStats&) = delete;
  RendererStats& operator=(const RendererStats&) = delete;

  // "Channels", "SamplesPerSec", "BitsPerSample" from an output format.
  void SetAudioFormat(const PcmFormat& pcm);
  // "CodecName" and "CodecFourCC"; a null text leaves the statistic alone.
  void SetCodecName(const char* name);
  void SetCodecFourCC(const char* fourCC);

 private:
  ComRef<IRegistry> registry_;
};

}  // namespace kvx

#endif  // KVX_PLUGIN_RENDERER_RENDERER_STATS_H_
