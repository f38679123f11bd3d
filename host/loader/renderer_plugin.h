// renderer_plugin.h: the renderer plug-in's files as a host finds them: the
// plug-in library in its directory, loaded and handed the plug-in and codec
// directories, and the decoder library it loads from the codec directory,
// with the reason in words when that cannot be loaded. Every host that
// loads the renderer (kvx-play, the element) goes through here.
//
// Plain functions; the loader is the caller's, used from its thread.
#ifndef KVX_HOST_LOADER_RENDERER_PLUGIN_H_
#define KVX_HOST_LOADER_RENDERER_PLUGIN_H_

#include <string>

#include "host/loader/plugin_loader.h"

namespace kvx {
namespace host {

// The library files in their directories.
inline constexpr char kRendererLibrary[] = "wmarender.so";
inline constexpr char kDecoderLibrary[] = "wma9.so";
// The decoder library's entry point.
inline constexpr char kDecoderEntry[] = "ZACreateDecoderInstance";

// `dir` with a trailing "/" (none added to one that has it).
std::string WithSlash(const std::string& dir);

// Loads `pluginDir`/wmarender.so into `loader` and hands it both
// directories as DT_Plugins and DT_Codecs. A failure leaves the loader's
// one-line reason in `*error` (naming the path) and nothing loaded.
[[nodiscard]] Result LoadRendererPlugin(PluginLoader& loader, const std::string& pluginDir,
                                        const std::string& codecDir, std::string* error);

// Why the renderer found no decoder library in `codecDir` (it said
// kMissingComponent): there is none, or the dynamic loader's reason for the
// one there, in one line.
std::string ExplainMissingDecoder(const std::string& codecDir);

// The reason the decoder library at `path` cannot be loaded, from the
// dynamic loader (a wrong ELF class, a missing dependency) or for the lack
// of its entry point; empty when it loads.
std::string DecoderLoadProblem(const std::string& path);

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_LOADER_RENDERER_PLUGIN_H_
