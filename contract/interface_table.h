// interface_table.h: the one QueryInterface walk of the repository: the
// plug-in's objects, the decoder library, the log library, the reference host
// and the tests' fakes all answer through it.
//
// A class lists what it answers as rows of (identifier, interface pointer) in
// the order its contract gives, and hands them to FindInterface. The table is
// the one place that says what an object answers to. The first row is the
// identity: IUnknown always resolves through it, so every path to IUnknown
// gives the same pointer whether or not the table also names IUnknown. A row
// whose pointer is null, or that is not offered, stands for an interface the
// object withholds (a host object a test has told to refuse one): it answers
// exactly as an identifier the object never knew. Header-only, so that every
// part that includes the contract has it without linking anything; no state.
#ifndef KVX_CONTRACT_INTERFACE_TABLE_H_
#define KVX_CONTRACT_INTERFACE_TABLE_H_

#include <cstddef>

#include "contract/interfaces.h"

namespace kvx {

struct InterfaceEntry {
  const Iid* iid;
  IUnknown* object;      // the interface handed out; null: withheld
  bool offered = true;   // false: withheld
};

// The first row whose identifier equals `iid` (or the first row, for
// IUnknown) decides: an offered row with a pointer puts it in *out with one
// AddRef (kOk); a withheld one gives *out = null and kNoInterface. No
// matching row: *out = null and kNoInterface. A null `out` is kInvalidArg. A
// caller that delegates further (to an aggregated object) does so only on
// kNoInterface.
[[nodiscard]] inline Result FindInterface(const InterfaceEntry* entries, std::size_t count,
                                          const Iid& iid, void** out) {
  if (out == nullptr) return kInvalidArg;
  *out = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const bool identity = i == 0 && IidEquals(iid, kIidUnknown);
    if (!identity && !IidEquals(*entries[i].iid, iid)) continue;
    IUnknown* object = entries[i].offered ? entries[i].object : nullptr;
    if (object == nullptr) return kNoInterface;
    object->AddRef();
    *out = object;
    return kOk;
  }
  return kNoInterface;
}

template <std::size_t N>
[[nodiscard]] Result FindInterface(const InterfaceEntry (&entries)[N], const Iid& iid,
                                   void** out) {
  return FindInterface(entries, N, iid, out);
}

// Upcasts `self` to the interface that a table row hands out.
template <class Interface, class Object>
IUnknown* AsUnknown(Object* self) {
  return static_cast<Interface*>(self);
}

}  // namespace kvx

#endif  // KVX_CONTRACT_INTERFACE_TABLE_H_
