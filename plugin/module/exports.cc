// exports.cc: the library's three entry points, with C linkage. The version
// script gives them symbol version G2 and hides everything else.
#include <new>

#include "contract/interfaces.h"
#include "plugin/dll/dll_access_paths.h"
#include "plugin/module/module_lock.h"
#include "plugin/renderer/wma_audio_renderer.h"

using kvx::Result;

#define KVX_EXPORT extern "C" __attribute__((visibility("default")))

namespace kvx {
namespace {

// The renderer the library hands out: the ModuleLock, its last base, counts
// it among the live renderers until it is destroyed.
class LockedRenderer final : public WmaAudioRenderer, public ModuleLock {
 private:
  ~LockedRenderer() override = default;
};

}  // namespace
}  // namespace kvx

// Creates one renderer and hands out its IUnknown with one reference.
KVX_EXPORT Result KVXCreateInstance(kvx::IUnknown** out) {
  if (out == nullptr) return kvx::kFail;
  *out = nullptr;
  auto* renderer = new (std::nothrow) kvx::LockedRenderer();
  if (renderer == nullptr) return kvx::kFail;
  // The renderer's count is 0: its own QueryInterface takes the first
  // reference, and a failure there destroys it through its destructor.
  kvx::IUnknown* unknown = static_cast<kvx::IPlugin*>(renderer);
  Result rc = unknown->QueryInterface(kvx::kIidUnknown, reinterpret_cast<void**>(out));
  if (kvx::Failed(rc)) {
    unknown->AddRef();
    unknown->Release();
  }
  return rc;
}

// 0 when no renderer lives, so the host may unload the library.
KVX_EXPORT Result CanUnload2() { return kvx::ModuleLockCount() <= 0 ? kvx::kOk : kvx::kFail; }

// Fills the process-wide table of library directories.
KVX_EXPORT Result SetDLLAccessPath(const char* paths) {
  return kvx::GetDllAccessPaths()->ParseAccessPaths(paths);
}
