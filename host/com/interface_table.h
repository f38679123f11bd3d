// interface_table.h: the QueryInterface of the reference host's objects, one
// table per class, walked by one function.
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

#include "plugin/module/interfaces.h"

namespace kvx {
namespace host {

struct InterfaceRow {
  const Iid* iid;
  IUnknown* object;
  bool offered = true;
};

// On a row that matches and is offered: *out = its interface, one AddRef,
// kOk. Otherwise *out = nullptr and kNoInterface; a null `out` is
// kInvalidArg. Every query is traced (host/com/trace.h) under `objectName`.
[[nodiscard]] Result AnswerQuery(const char* objectName, const InterfaceRow* rows,
                                 std::size_t count, const Iid& iid, void** out);

template <std::size_t N>
[[nodiscard]] Result AnswerQuery(const char* objectName, const InterfaceRow (&rows)[N],
                                 const Iid& iid, void** out) {
  return AnswerQuery(objectName, rows, N, iid, out);
}

// The interface `Interface` of `self`, as a table row's pointer.
template <class Interface, class Object>
IUnknown* Row(Object* self) {
  return static_cast<Interface*>(self);
}

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_COM_INTERFACE_TABLE_H_
