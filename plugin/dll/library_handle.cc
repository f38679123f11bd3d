// library_handle.cc: what every library handle shares.
#include "plugin/dll/library_handle.h"

#include "plugin/dll/dll_access_paths.h"

namespace kvx {

DllAccessPaths* LibraryHandle::GetAccessPaths() { return GetDllAccessPaths(); }

}  // namespace kvx
