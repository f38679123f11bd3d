// library_type.cc: the library type names.
#include "plugin/dll/library_type.h"

namespace kvx {

static_assert(DT_QTPPlugins + 1 == kLibraryTypeCount, "one name per library type");

const char* const LibraryTypeNames[kLibraryTypeCount] = {
    "DT_NotDef", "DT_Plugins",   "DT_Codecs",   "DT_EncSDK",
    "DT_Common", "DT_Update_OB", "DT_Objbrokr", "DT_QTPPlugins",
};

}  // namespace kvx
