// find_interface.h: the table-driven QueryInterface shared by the plug-in's
// classes, and the handle on the module's count of live renderers.
//
// A class lists the interfaces it answers as rows of (identifier, interface
// pointer) in the order they are to be tried; FindInterface walks them. The
// table is the one place that says what an object answers to.
#ifndef KVX_PLUGIN_MODULE_FIND_INTERFACE_H_
#define KVX_PLUGIN_MODULE_FIND_INTERFACE_H_

#include "plugin/module/interfaces.h"

namespace kvx {

struct InterfaceEntry {
  const Iid* iid;
  IUnknown* object;  // may be null: the row then answers kNoInterface
};

// The first row whose identifier equals `iid` wins: its pointer goes to *out
// and gets one AddRef (kOk), or, when the pointer is null, kNoInterface. No
// match: *out = null and kNoInterface. A caller that delegates further (to an
// aggregated object) does so only on kNoInterface.
[[nodiscard]] Result FindInterface(const InterfaceEntry* entries, int count, const Iid& iid,
                                   void** out);

template <int N>
[[nodiscard]] Result FindInterface(const InterfaceEntry (&entries)[N], const Iid& iid, void** out) {
  return FindInterface(entries, N, iid, out);
}

// Upcasts `self` to the interface that a table row hands out.
template <class Interface, class Object>
IUnknown* AsUnknown(Object* self) {
  return static_cast<Interface*>(self);
}

}  // namespace kvx

#endif  // KVX_PLUGIN_MODULE_FIND_INTERFACE_H_
