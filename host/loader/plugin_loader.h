// plugin_loader.h: loads a plug-in library as a media player does: opens
// it, finds its three entry points at version node G2, hands it the host's
// table of library directories, creates its objects and unloads it only
// when it says it may be unloaded.
//
// One loader per loaded library, owned by the session or the test that
// loads it, used from one thread. Errors come back as result codes with a
// one-line text in error(). The destructor unloads the library only when
// CanUnload allows it; otherwise the library stays mapped, since its code
// still runs in the objects that are alive.
#ifndef KVX_HOST_LOADER_PLUGIN_LOADER_H_
#define KVX_HOST_LOADER_PLUGIN_LOADER_H_

#include <string>
#include <utility>
#include <vector>

#include "contract/interfaces.h"

namespace kvx {
namespace host {

// The directory table as NAME=DIR pairs ("DT_Plugins", "/…/lib/plugins/").
using AccessPaths = std::vector<std::pair<std::string, std::string>>;

// The build tree's plug-in and codec directories as DT_Plugins and
// DT_Codecs, each with its trailing "/".
AccessPaths DefaultAccessPaths();
// The renderer plug-in in the build tree's plug-in directory.
std::string DefaultPluginPath();

// The path block a library receives: every entry as NAME=DIR with its NUL,
// then one more NUL. kInvalidArg (and `block` untouched) for an empty name,
// a name holding '=' or NUL, or a directory holding NUL: the library could
// not read such an entry back.
[[nodiscard]] Result BuildPathBlock(const AccessPaths& paths, std::string* block);

class PluginLoader {
 public:
  PluginLoader() = default;
  ~PluginLoader();
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  // Opens the library with RTLD_NOW | RTLD_LOCAL and finds
  // KVXCreateInstance, CanUnload2 and SetDLLAccessPath at version G2.
  // kWrongState when a library is already loaded; kFail when it cannot be
  // opened; kMissingComponent when an entry point is missing (the library
  // is closed again).
  [[nodiscard]] Result Load(const std::string& path);
  bool loaded() const { return handle_ != nullptr; }

  // Builds the path block and hands it to SetDLLAccessPath; its result.
  [[nodiscard]] Result SetAccessPaths(const AccessPaths& paths);
  // KVXCreateInstance(out); kWrongState when nothing is loaded.
  [[nodiscard]] Result CreateInstance(IUnknown** out);
  // CanUnload2(): 0 when the library may go; kWrongState when nothing is
  // loaded.
  [[nodiscard]] Result CanUnload();
  // Closes the library when CanUnload answers 0; otherwise refuses with
  // kWrongState and leaves it loaded.
  [[nodiscard]] Result Unload();

  // The last failure's one-line text; empty after a success.
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  Result Fail(Result rc, std::string text);

  void* handle_ = nullptr;  // dlopen handle; null when nothing is loaded
  CreateInstanceFn createInstance_ = nullptr;
  CanUnloadFn canUnload_ = nullptr;
  SetAccessPathFn setAccessPath_ = nullptr;
  std::string path_;
  std::string error_;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_LOADER_PLUGIN_LOADER_H_
