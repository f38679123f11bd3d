// plugin_report.cc: the plug-in's self-description, as a player's
// "about plug-ins" page would show it.
#include "tools/kvx-play/plugin_report.h"

#include <cinttypes>

#include "host/loader/plugin_loader.h"
#include "plugin/module/com_ref.h"
#include "plugin/module/interfaces.h"

namespace kvx::play {
namespace {

void PrintUnload(std::FILE* out, const char* when, Result rc) {
  std::fprintf(out, "  CanUnload2 %-7s 0x%08" PRIX32 "%s\n", when, static_cast<uint32_t>(rc),
               rc == kOk ? " (may unload)" : " (in use)");
}

}  // namespace

Result ReportPlugin(const std::string& path, std::FILE* out, std::string* error) {
  host::PluginLoader loader;
  if (Result rc = loader.Load(path); Failed(rc)) {
    *error = loader.error();
    return rc;
  }
  std::fprintf(out, "plug-in %s\n", path.c_str());
  PrintUnload(out, "before", loader.CanUnload());

  ComRef<IUnknown> unknown;
  if (Result rc = loader.CreateInstance(unknown.Put()); Failed(rc) || !unknown) {
    *error = "the plug-in created no renderer (" + std::string(ResultName(rc) ? ResultName(rc) : "?") + ")";
    return Failed(rc) ? rc : kFail;
  }
  ComRef<IPlugin> plugin = QueryAs<IPlugin>(unknown.Get(), kIidPlugin);
  ComRef<IRenderer> renderer = QueryAs<IRenderer>(unknown.Get(), kIidRenderer);
  if (!plugin || !renderer) {
    *error = "the renderer does not answer IPlugin and IRenderer";
    return kNoInterface;
  }

  uint32_t multiInstance = 0, version = 0;
  const char *description = "", *legal = "", *url = "";
  if (Succeeded(plugin->DescribePlugin(&multiInstance, &description, &legal, &url, &version))) {
    std::fprintf(out, "  description  %s\n", description);
    std::fprintf(out, "  version      0x%08" PRIX32 " (%" PRIu32 ".%" PRIu32 ")\n", version,
                 version >> 28, (version >> 20) & 0xFF);
    std::fprintf(out, "  legal        %s\n", legal);
    std::fprintf(out, "  more info    %s\n", url);
  }
  const char* const* types = nullptr;
  uint32_t granularity = 0;
  if (Succeeded(renderer->DescribeRenderer(&types, &granularity)) && types != nullptr) {
    for (const char* const* t = types; *t != nullptr; ++t) std::fprintf(out, "  MIME type    %s\n", *t);
    std::fprintf(out, "  granularity  %" PRIu32 " ms\n", granularity);
  }
  PrintUnload(out, "during", loader.CanUnload());

  renderer.Reset();
  plugin.Reset();
  unknown.Reset();
  PrintUnload(out, "after", loader.CanUnload());
  if (Result rc = loader.Unload(); Failed(rc)) {
    *error = loader.error();
    return rc;
  }
  return kOk;
}

}  // namespace kvx::play
