// registry_property.h: RegistryProperty, a handle on one property in the host
// registry, and StatValueType, the kinds of value a statistic can have.
//
// A handle finds the property by its full name or adds it; only a property it
// added itself is removed again when the handle goes, so a property the host
// (or another renderer) already had is shared and left in place. Owned by one
// StatEntry; no lock of its own: it runs on whichever thread publishes the
// statistics.
#ifndef KVX_PLUGIN_RENDERER_REGISTRY_PROPERTY_H_
#define KVX_PLUGIN_RENDERER_REGISTRY_PROPERTY_H_

#include <cstdint>

#include "contract/com_ref.h"
#include "contract/interfaces.h"

namespace kvx {

// The kind of a statistic; the values are the registry's own numbers.
enum class StatValueType : uint32_t {
  kString = 100,
  kInteger = 101,
  kNone = 200,  // no kind declared yet
};

class RegistryProperty {
 public:
  // Without a registry the handle is inert: id 0, type kNone, every set fails.
  // Otherwise it holds the registry and uses the property named `name` if
  // the registry has one, or adds it (a string with no value yet, an integer
  // at 0) and remembers that it did. When the add fails the id stays 0.
  RegistryProperty(IRegistry* registry, const char* name, StatValueType type);
  // Removes the property when this handle added it; then lets the registry go.
  virtual ~RegistryProperty();
  RegistryProperty(const RegistryProperty&) = delete;
  RegistryProperty& operator=(const RegistryProperty&) = delete;

  // The registry's answer; kFail without registry or id, or for a handle of
  // the other type.
  [[nodiscard]] Result SetInteger(uint32_t value);
  // Hands the text and its NUL to the registry in a buffer of the plug-in's
  // own; kFail as above, kInvalidArg for no text, kOutOfMemory when the
  // buffer cannot be made.
  [[nodiscard]] Result SetString(const char* text);

  uint32_t id() const { return id_; }
  StatValueType type() const { return type_; }
  bool createdHere() const { return createdHere_; }

 private:
  ComRef<IRegistry> registry_;  // absent when created without a registry
  uint32_t id_ = 0;             // 0: no property
  StatValueType type_ = StatValueType::kNone;
  bool createdHere_ = false;    // this handle added the property, so it removes it
};

}  // namespace kvx

#endif  // KVX_PLUGIN_RENDERER_REGISTRY_PROPERTY_H_
