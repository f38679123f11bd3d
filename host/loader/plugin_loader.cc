// plugin_loader.cc: dlopen, the versioned entry points, the path block.
#include "host/loader/plugin_loader.h"

#include <dlfcn.h>

#include "host/com/trace.h"

namespace kvx {
namespace host {
namespace {

// The symbol version every entry point carries.
constexpr const char kEntryVersion[] = "G2";

}  // namespace

AccessPaths DefaultAccessPaths() {
  return {{"DT_Plugins", KVX_BUILD_PLUGIN_DIR}, {"DT_Codecs", KVX_BUILD_CODEC_DIR}};
}

// The directory and file name are joined with no separator, so KVX_BUILD_PLUGIN_DIR must end in
// "/".
std::string DefaultPluginPath() { return std::string(KVX_BUILD_PLUGIN_DIR) + "wmarender.so"; }

Result BuildPathBlock(const AccessPaths& paths, std::string* block) {
  if (block == nullptr) return kInvalidArg;
  // Built aside so that a bad entry found midway leaves `block` alone. The single entry {"A",
  // "/x/"} gives A=/x/, NUL, NUL: 7 bytes; an empty table gives just one NUL.
  std::string text;
  for (const auto& [name, directory] : paths) {
    // A directory may hold '=': the first one in an entry ends the name, and the name has none.
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos || directory.find('\0') != std::string::npos) {
      return kInvalidArg;
    }
    text += name;
    text += '=';
    text += directory;
    text += '\0';
  }
  text += '\0';
  *block = std::move(text);
  return kOk;
}

PluginLoader::~PluginLoader() {
  if (handle_ != nullptr) (void)Unload();
}

// Keeps the text for error() and hands `rc` back, so that a caller can fail in one return
// statement.
Result PluginLoader::Fail(Result rc, std::string text) {
  error_ = std::move(text);
  TraceCall("PluginLoader", error_.c_str(), rc);
  return rc;
}

Result PluginLoader::Load(const std::string& path) {
  if (handle_ != nullptr) return Fail(kWrongState, "a library is already loaded: " + path_);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Fail(kFail, "cannot open " + path + ": " + (why != nullptr ? why : "unknown error"));
  }
  // The order matters: the casts below pick each symbol by its index here.
  const char* const names[] = {"KVXCreateInstance", "CanUnload2", "SetDLLAccessPath"};
  void* symbols[3] = {};
  for (int i = 0; i < 3; ++i) {
    symbols[i] = dlvsym(handle, names[i], kEntryVersion);
    if (symbols[i] == nullptr) {
      // No member has been set yet, so the loader still counts as empty and Load can be tried
      // again.
      dlclose(handle);
      return Fail(kMissingComponent,
                  path + " does not export " + names[i] + "@" + kEntryVersion);
    }
  }
  // Set only once all three symbols are found: the other methods test handle_ alone before calling
  // through the pointers.
  handle_ = handle;
  createInstance_ = reinterpret_cast<CreateInstanceFn>(symbols[0]);
  canUnload_ = reinterpret_cast<CanUnloadFn>(symbols[1]);
  setAccessPath_ = reinterpret_cast<SetAccessPathFn>(symbols[2]);
  path_ = path;
  error_.clear();
  return kOk;
}

Result PluginLoader::SetAccessPaths(const AccessPaths& paths) {
  if (handle_ == nullptr) return Fail(kWrongState, "no library loaded");
  std::string block;
  if (Failed(BuildPathBlock(paths, &block))) {
    return Fail(kInvalidArg, "a directory entry cannot be written as NAME=DIR");
  }
  // No length is passed, so the closing NUL is what marks the end; the block is a local, and its
  // pointer is good only until this method returns.
  Result rc = setAccessPath_(block.c_str());
  if (Failed(rc)) return Fail(rc, path_ + ": SetDLLAccessPath refused the directories");
  error_.clear();
  return rc;
}

Result PluginLoader::CreateInstance(IUnknown** out) {
  if (handle_ == nullptr) return Fail(kWrongState, "no library loaded");
  Result rc = createInstance_(out);
  if (Failed(rc)) return Fail(rc, path_ + ": KVXCreateInstance failed");
  error_.clear();
  return rc;
}

Result PluginLoader::CanUnload() {
  if (handle_ == nullptr) return Fail(kWrongState, "no library loaded");
  // Passes the answer through as it is and leaves error() unchanged, even for a refusal.
  return canUnload_();
}

Result PluginLoader::Unload() {
  if (handle_ == nullptr) return Fail(kWrongState, "no library loaded");
  // Exactly 0 lets the library go: any other answer, a success code
  // included, means it is in use.
  if (canUnload_() != kOk) return Fail(kWrongState, path_ + " is still in use and stays loaded");
  int closed = dlclose(handle_);
  // The handle is not to be used again whether or not dlclose succeeded.
  handle_ = nullptr;
  // Cleared with the handle, since they point into the library's code; path_ stays, so the message
  // below can still name it.
  createInstance_ = nullptr;
  canUnload_ = nullptr;
  setAccessPath_ = nullptr;
  if (closed != 0) {
    const char* why = dlerror();
    return Fail(kFail, "cannot close " + path_ + ": " + (why != nullptr ? why : "unknown error"));
  }
  error_.clear();
  return kOk;
}

}  // namespace host
}  // namespace kvx
