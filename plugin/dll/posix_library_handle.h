// posix_library_handle.h: PosixLibraryHandle, the library handle on the
// POSIX dynamic loader (dlopen, dlsym, dlclose, dlerror).
//
// The plug-in lives inside the host's process, whose threads may rely on
// signals; a library's constructors run while it loads, so every signal is
// blocked for the loading thread during dlopen and the thread's own mask is
// put back right after. Signals that arrive meanwhile stay pending.
#ifndef KVX_PLUGIN_DLL_POSIX_LIBRARY_HANDLE_H_
#define KVX_PLUGIN_DLL_POSIX_LIBRARY_HANDLE_H_

#include "plugin/dll/library_handle.h"

namespace kvx {

class PosixLibraryHandle final : public LibraryHandle {
 public:
  PosixLibraryHandle() = default;
  ~PosixLibraryHandle() override;
  PosixLibraryHandle(const PosixLibraryHandle&) = delete;
  PosixLibraryHandle& operator=(const PosixLibraryHandle&) = delete;

  uint32_t Open(const char* path) override;
  uint32_t Close() override;
  // Null when no library is open: the loader is never asked to search its
  // global scope on this handle's behalf.
  void* GetSymbol(const char* name) override;
  const char* GetErrorText() override;

 private:
  void* library_ = nullptr;  // from dlopen; null while none is open
};

}  // namespace kvx

#endif  // KVX_PLUGIN_DLL_POSIX_LIBRARY_HANDLE_H_
