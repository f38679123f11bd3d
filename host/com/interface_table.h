// interface_table.h: the QueryInterface of the reference host's objects: the
// repository's one interface-table walk (contract/interface_table.h),
// with every query traced.
//
// A host object lists what it answers as rows of (identifier, interface,
// offered). A row that is not offered stands for an interface a test has
// withheld: it answers kNoInterface with a null out-pointer, exactly as an
// identifier the object never knew. The first row is the identity: it names
// IUnknown and the primary interface, so every path to IUnknown gives the
// same pointer.
#ifndef KVX_HOST_COM_INTERFACE_TABLE_H_
#define KVX_HOST_COM_INTERFACE_TABLE_H_

#include <cstddef>

#include "contract/interface_table.h"
#include "host/com/trace.h"

namespace kvx {
namespace host {

using InterfaceRow = InterfaceEntry;

// FindInterface over the rows, traced (host/com/trace.h) under `objectName`.
template <std::size_t N>
[[nodiscard]] Result AnswerQuery(const char* objectName, const InterfaceRow (&rows)[N],
                                 const Iid& iid, void** out) {
  Result rc = FindInterface(rows, N, iid, out);
  if (out != nullptr) TraceQuery(objectName, iid, rc);
  return rc;
}

// The interface `Interface` of `self`, as a table row's pointer.
template <class Interface, class Object>
IUnknown* Row(Object* self) {
  return AsUnknown<Interface>(self);
}

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_COM_INTERFACE_TABLE_H_
