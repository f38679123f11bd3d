// renderer_plugin.cc: loading the renderer plug-in, and why its decoder
// library would not load.
#include "host/loader/renderer_plugin.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace kvx {
namespace host {

// Callers append a file name directly to the result: "lib" becomes "lib/", and "lib/" stays as it
// is.
std::string WithSlash(const std::string& dir) {
  return !dir.empty() && dir.back() == '/' ? dir : dir + "/";
}

Result LoadRendererPlugin(PluginLoader& loader, const std::string& pluginDir,
                          const std::string& codecDir, std::string* error) {
  Result rc = loader.Load(WithSlash(pluginDir) + kRendererLibrary);
  if (Failed(rc)) {
    *error = loader.error();
    return rc;
  }
  rc = loader.SetAccessPaths({{"DT_Plugins", WithSlash(pluginDir)},
                              {"DT_Codecs", WithSlash(codecDir)}});
  if (Failed(rc)) {
    *error = loader.error();
    // The error text is copied before this, since a successful loader call empties it. The library
    // is closed only if it agrees; `rc` still carries the SetAccessPaths failure.
    if (Succeeded(loader.CanUnload())) (void)loader.Unload();
  }
  return rc;
}

std::string DecoderLoadProblem(const std::string& path) {
  // RTLD_NOW resolves the library's functions at once, so a missing symbol shows up here and not
  // at a first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return why != nullptr ? why : "the dynamic loader gave no reason";
  }
  // Looked up before dlclose, after which the handle is no longer valid.
  const bool entry = dlsym(handle, kDecoderEntry) != nullptr;
  dlclose(handle);
  return entry ? "" : path + " has no " + kDecoderEntry;
}

std::string ExplainMissingDecoder(const std::string& codecDir) {
  const std::string dir = WithSlash(codecDir);
  const std::string library = dir + kDecoderLibrary;
  struct stat info {};
  // Tells an absent file from one that is there but does not load.
  if (stat(library.c_str(), &info) != 0) {
    return std::string("no decoder library ") + kDecoderLibrary + " in " + dir;
  }
  const std::string why = DecoderLoadProblem(library);
  // An empty reason means the library loaded here and has its entry point, so only the renderer's
  // own attempt failed.
  return "the decoder library " + library + " cannot be loaded: " +
         (why.empty() ? "the renderer could not open it" : why);
}

}  // namespace host
}  // namespace kvx
