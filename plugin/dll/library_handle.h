// library_handle.h: LibraryHandle, the one door to the platform's dynamic
// loader, so that library access itself stays free of platform calls.
//
// A handle holds at most one open library. It is owned by the DllAccess that
// created it and used by that object's thread only.
#ifndef KVX_PLUGIN_DLL_LIBRARY_HANDLE_H_
#define KVX_PLUGIN_DLL_LIBRARY_HANDLE_H_

#include <cstdint>
#include <memory>

namespace kvx {

class DllAccessPaths;

class LibraryHandle {
 public:
  virtual ~LibraryHandle() = default;

  // Loads the library at `path`; 0 on success, 1 when the platform could
  // not load it. A library already open through this handle is closed first.
  virtual uint32_t Open(const char* path) = 0;
  // Unloads the open library; 0 on success, 1 when there was none or the
  // platform reported a failure (the handle holds no library afterwards
  // either way).
  virtual uint32_t Close() = 0;
  // The address of `name` in the open library, or null.
  virtual void* GetSymbol(const char* name) = 0;
  // The platform's text for its last loader error, or null when none is
  // pending. Valid until the next call into the loader.
  virtual const char* GetErrorText() = 0;
  // The path table whose directories and text apply to the libraries
  // opened through this handle: the process-wide one.
  virtual DllAccessPaths* GetAccessPaths();
};

// A new platform handle with no library open, or null when memory ran out.
std::unique_ptr<LibraryHandle> CreateLibraryHandle();

}  // namespace kvx

#endif  // KVX_PLUGIN_DLL_LIBRARY_HANDLE_H_
