// registry.h: the reference host's registry (IRegistry), a tree of named
// properties with integer and string values, and its host-only view.
//
// Every property has a full name that joins the names of the nodes above it
// with ".", and an id. Ids count up from 1 and are never given out again,
// not even after a removal. A property is either a node, which only holds
// others, or a value: an integer, or a string that may have no value yet.
// Values can only be added under a node that exists (or at the top); the host
// makes nodes with CreateNode, missing ancestors included. Removing a node
// removes everything under it.
//
// Owned by the host context; thread-safe: one mutex guards the tree, and any
// host or plug-in thread may call in. The registry never calls into the
// plug-in while it holds the mutex: a string value's buffer (the plug-in's
// own object) is read before the mutex is taken.
#ifndef KVX_HOST_OBJECTS_REGISTRY_H_
#define KVX_HOST_OBJECTS_REGISTRY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/com_ref.h"
#include "host/com/accounting.h"

namespace kvx {
namespace host {

enum class RegistryKind {
  Node,     // holds other properties; no value
  Integer,  // an unsigned 32-bit value
  String,   // a text, or no value yet
};

// One property as the host sees it.
struct RegistryEntry {
  uint32_t id = 0;
  std::string name;  // the full name
  RegistryKind kind = RegistryKind::Node;
  uint32_t integer = 0;             // Integer
  std::optional<std::string> text;  // String: absent while it has no value
  // Successful SetIntegerById/SetStringById calls on this property.
  uint32_t writes = 0;
};

class Registry final : public HostObject<IRegistry> {
 public:
  // Empty on out of memory.
  static ComRef<Registry> Create();

  // IUnknown: IUnknown and IRegistry.
  Result QueryInterface(const Iid& iid, void** out) override;

  // IRegistry. Names are full names: one or more parts, none of them empty,
  // joined by "."; the part before the last "." must be an existing node.
  //
  // The new property's id; 0 for a bad or taken name, a missing parent, or
  // a failure injected with FailNextAdds.
  uint32_t AddInteger(const char* name, uint32_t value) override;
  // kFail for an unknown id, kWrongState for a property that is no integer.
  Result SetIntegerById(uint32_t id, uint32_t value) override;
  // As AddInteger; `value` may be null (no value yet), otherwise it must
  // hold a text with its NUL as its last byte, else 0.
  uint32_t AddString(const char* name, IBuffer* value) override;
  // `value` must hold a text with its NUL (kInvalidArg otherwise, null
  // included); kFail, kWrongState as SetIntegerById.
  Result SetStringById(uint32_t id, IBuffer* value) override;
  // Removes the property and, for a node, everything under it; kFail for an
  // unknown id.
  Result RemoveById(uint32_t id) override;
  // The full name as a new buffer holding the text and its NUL, which the
  // caller releases; kFail (and null) for an unknown id.
  Result GetNameById(uint32_t id, IBuffer** name) override;
  // The id of the property with that full name; 0 when there is none.
  uint32_t FindIdByName(const char* name) override;

  // Host-only.
  //
  // Makes the node `fullName` and every missing node above it; the id of the
  // node, also when it was there already. 0 for a bad name or when a part of
  // the path is a value.
  uint32_t CreateNode(std::string_view fullName);
  // Every property under the node `prefix` (not the node itself), at any
  // depth, in the order they were added; everything when `prefix` is empty.
  std::vector<RegistryEntry> List(std::string_view prefix) const;
  std::optional<RegistryEntry> Find(std::string_view fullName) const;
  // The value of a string property that has one, of an integer property.
  std::optional<std::string> GetString(std::string_view fullName) const;
  std::optional<uint32_t> GetInteger(std::string_view fullName) const;
  // How many properties there are, nodes included.
  std::size_t Count() const;

  // Failure injection. The next `count` calls of SetIntegerById or
  // SetStringById (counted together) answer `rc` and change nothing.
  void FailNextSets(uint32_t count, Result rc = kFail);
  // The next `count` AddInteger or AddString calls answer 0.
  void FailNextAdds(uint32_t count);
  // The next `count` GetNameById calls answer kFail.
  void FailNextNameLookups(uint32_t count);

 private:
  Registry();
  ~Registry() override = default;

  // Everything below runs with `mutex_` held.
  uint32_t AddLocked(std::string_view name, RegistryKind kind, uint32_t integer,
                     std::optional<std::string> text);
  // Whether a value may be added as `name`: a good, free name whose parent
  // is a node or the top.
  bool CanAddLocked(std::string_view name) const;
  RegistryEntry* ByIdLocked(uint32_t id);
  const RegistryEntry* ByNameLocked(std::string_view name) const;
  // Runs one of the failure countdowns: true when this call is to fail.
  static bool TakeFailure(uint32_t& countdown);

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  std::map<uint32_t, RegistryEntry> byId_;  // id order is the order of addition
  std::map<std::string, uint32_t, std::less<>> byName_;
  uint32_t nextId_ = 1;  // never goes back: ids are not reused
  uint32_t failSets_ = 0;
  Result failSetResult_ = kFail;
  uint32_t failAdds_ = 0;
  uint32_t failNameLookups_ = 0;
  // End of what `mutex_` guards.
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_OBJECTS_REGISTRY_H_
