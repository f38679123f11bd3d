// interface_table.cc: the walk over a host object's interface table.
#include "host/com/interface_table.h"

#include "host/com/trace.h"

namespace kvx {
namespace host {

Result AnswerQuery(const char* objectName, const InterfaceRow* rows, std::size_t count,
                   const Iid& iid, void** out) {
  if (out == nullptr) return kInvalidArg;
  *out = nullptr;
  Result rc = kNoInterface;
  for (std::size_t i = 0; i < count; ++i) {
    if (!IidEquals(*rows[i].iid, iid)) continue;
    // The first matching row decides, offered or withheld.
    if (rows[i].offered && rows[i].object != nullptr) {
      rows[i].object->AddRef();
      *out = rows[i].object;
      rc = kOk;
    }
    break;
  }
  TraceQuery(objectName, iid, rc);
  return rc;
}

}  // namespace host
}  // namespace kvx
