// library_type.h: the names of the library types, which are the keys of the
// path table and of the path text the host hands over.
#ifndef KVX_PLUGIN_DLL_LIBRARY_TYPE_H_
#define KVX_PLUGIN_DLL_LIBRARY_TYPE_H_

#include <cstdint>

#include "contract/interfaces.h"

namespace kvx {

// How many library types have a name: the values 0 to 7.
constexpr uint16_t kLibraryTypeCount = 8;

// Indexed by LibraryType: LibraryTypeNames[DT_Codecs] is "DT_Codecs".
extern const char* const LibraryTypeNames[kLibraryTypeCount];

}  // namespace kvx

#endif  // KVX_PLUGIN_DLL_LIBRARY_TYPE_H_
