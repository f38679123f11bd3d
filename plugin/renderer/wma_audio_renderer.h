// wma_audio_renderer.h: WmaAudioRenderer, the renderer the library creates.
//
// It adds only identity (names, MIME type, version) and the WMA format object
// to the generic Renderer. The library's factory (plugin/module/exports.cc)
// creates it with a ModuleLock beside it, which keeps the library loaded
// while it lives.
#ifndef KVX_PLUGIN_RENDERER_WMA_AUDIO_RENDERER_H_
#define KVX_PLUGIN_RENDERER_WMA_AUDIO_RENDERER_H_

#include "plugin/renderer/renderer.h"

namespace kvx {

class WmaAudioRenderer : public Renderer {
 public:
  WmaAudioRenderer() = default;

  Result DescribePlugin(uint32_t* multiInstance, const char** description,
                        const char** legalNotice, const char** moreInfoUrl,
                        uint32_t* version) override;
  Result DescribeRenderer(const char* const** mimeTypes, uint32_t* granularity) override;

  const char* GetDisplayName() override;
  const char* GetCodecName() override;
  const char* GetCodecFourCC() override;
  AudioFormat* CreateFormat(IValues* header) override;

 protected:
  ~WmaAudioRenderer() override = default;
};

}  // namespace kvx

#endif  // KVX_PLUGIN_RENDERER_WMA_AUDIO_RENDERER_H_
