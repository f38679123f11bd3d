// registry_property.cc: finding, adding, writing and removing one registry
// property.
#include "plugin/renderer/registry_property.h"

#include <cstring>

#include "plugin/support/byte_buffer.h"

namespace kvx {

RegistryProperty::RegistryProperty(IRegistry* registry, const char* name, StatValueType type) {
  if (registry == nullptr) return;
  registry_ = ComRef<IRegistry>::Retain(registry);
  type_ = type;
  // Looking up before adding lets two handles of one name share a property: the second finds the
  // first's id, returns early with createdHere_ false, and so never removes it.
  id_ = registry->FindIdByName(name);
  // A property that was already there is used as it is and outlives us.
  if (id_ != 0) return;
  // Set before the add has succeeded; a failed add, or kNone, leaves id_ at 0, which the
  // destructor also tests.
  createdHere_ = true;
  switch (type) {
    case StatValueType::kString:
      id_ = registry->AddString(name, nullptr);
      break;
    case StatValueType::kInteger:
      id_ = registry->AddInteger(name, 0);
      break;
    case StatValueType::kNone:
      break;
  }
}

RegistryProperty::~RegistryProperty() {
  if (registry_ && id_ != 0 && createdHere_) {
    (void)registry_->RemoveById(id_);
    id_ = 0;
  }
  registry_.Reset();
}

Result RegistryProperty::SetInteger(uint32_t value) {
  // type_ is the kind passed to the constructor, even for a property that was found rather than
  // added.
  if (!registry_ || id_ == 0 || type_ != StatValueType::kInteger) return kFail;
  return registry_->SetIntegerById(id_, value);
}

Result RegistryProperty::SetString(const char* text) {
  if (!registry_ || id_ == 0 || type_ != StatValueType::kString) return kFail;
  if (text == nullptr) return kInvalidArg;
  ComRef<IBuffer> buffer = ByteBuffer::Create();
  if (!buffer) return kOutOfMemory;
  // strlen leaves out the terminator, so "abcd" is handed over as 5 bytes and an empty text as 1.
  const uint32_t size = static_cast<uint32_t>(std::strlen(text)) + 1;  // with the NUL
  if (Result rc = buffer->Assign(reinterpret_cast<const uint8_t*>(text), size); Failed(rc)) {
    return rc;
  }
  return registry_->SetStringById(id_, buffer.Get());
}

}  // namespace kvx
