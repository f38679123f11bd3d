// module_globals.cc: the objects the library builds when it is loaded.
//
// Both live in this one file so that static initialisation constructs them
// in the order written, the shared empty string before the path table, and
// the exit-time destruction registered for this library (at dlclose, or at
// process exit) tears them down in the reverse order: the table first, its
// strings freed while the empty string still exists.
#include "plugin/dll/dll_access_paths.h"
#include "plugin/support/shared_string.h"

namespace kvx {
namespace {

SharedString g_emptyString;
DllAccessPaths g_dllAccessPaths;

}  // namespace

const SharedString& EmptyString() { return g_emptyString; }

DllAccessPaths* GetDllAccessPaths() { return &g_dllAccessPaths; }

}  // namespace kvx
