// plugin_report.h: what a loaded renderer plug-in says about itself: its
// plug-in and renderer descriptions, version, MIME types, and the library's
// unload answer before, during and after one renderer's life.
#ifndef KVX_TOOLS_KVX_PLAY_PLUGIN_REPORT_H_
#define KVX_TOOLS_KVX_PLAY_PLUGIN_REPORT_H_

#include <cstdio>
#include <string>

#include "contract/result.h"

namespace kvx::play {

// Loads the plug-in at `path`, creates one renderer, prints the report to
// `out` (as text, or as one JSON object), releases the renderer and
// unloads the library. A failure is one line in `error`.
[[nodiscard]] Result ReportPlugin(const std::string& path, bool json, std::FILE* out,
                                  std::string* error);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_PLUGIN_REPORT_H_
