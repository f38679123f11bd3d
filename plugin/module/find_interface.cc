// find_interface.cc: the QueryInterface walk over an interface table.
#include "plugin/module/find_interface.h"

namespace kvx {

Result FindInterface(const InterfaceEntry* entries, int count, const Iid& iid, void** out) {
  if (out == nullptr) return kInvalidArg;
  for (int i = 0; i < count; ++i) {
    if (!IidEquals(*entries[i].iid, iid)) continue;
    *out = entries[i].object;
    if (entries[i].object == nullptr) return kNoInterface;
    entries[i].object->AddRef();
    return kOk;
  }
  *out = nullptr;
  return kNoInterface;
}

}  // namespace kvx
