// module_globals.cc: the objects the library builds when it is loaded.
//
// Both live in this one file so that static initialisation constructs them
// in the order written, the shared empty string before the path table, and
// the exit-time destruction registered for this library (at dlclose, or at
// process exit) tears them down in the reverse order: the table first, its
// strings freed while the empty string still exists.
#include "plugin/dll/dll_access_paths.h"
#include "plugin/support/shared_string.h"

#if defined(KVX_STATIC_CXX_RUNTIME)
namespace __gnu_cxx {
void __freeres();  // the C++ runtime's own "give back what you keep" call
}  // namespace __gnu_cxx
#endif

namespace kvx {
namespace {

#if defined(KVX_STATIC_CXX_RUNTIME)
// The C++ runtime linked into this library allocates an emergency pool for
// exceptions when the library loads and never frees it, so every unload
// would lose it. Defined first, destroyed last: the pool goes back once
// everything else of the library is gone.
struct RuntimeRelease {
  ~RuntimeRelease() { __gnu_cxx::__freeres(); }
} g_runtimeRelease;
#endif

SharedString g_emptyString;
DllAccessPaths g_dllAccessPaths;

}  // namespace

const SharedString& EmptyString() { return g_emptyString; }

DllAccessPaths* GetDllAccessPaths() { return &g_dllAccessPaths; }

}  // namespace kvx
