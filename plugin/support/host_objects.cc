// host_objects.cc: creating host objects through the host's factory.
#include "plugin/support/host_objects.h"

#include <cstring>
#include <utility>

namespace kvx {
namespace {

// The text and its NUL, as texts travel in buffers.
uint32_t TextSizeWithNul(const char* text) {
  return static_cast<uint32_t>(std::strlen(text) + 1);
}

// Replaces `object` with a new instance of `classId` from the context's
// factory.
template <class T>
Result CreateHostObject(ComRef<T>& object, const Iid& classId, IUnknown* context) {
  if (context == nullptr) return kFail;
  ComRef<IObjectFactory> factory;
  if (Result rc = ForgetOnFailure(context->QueryInterface(kIidObjectFactory, factory.PutVoid()),
                                  factory);
      Failed(rc)) {
    return rc;
  }
  if (!factory) return kFail;
  Result rc = ForgetOnFailure(factory->CreateInstance(classId, object.PutVoid()), object);
  // A success without an object would leave the caller with nothing to use
  // while believing it has a buffer.
  if (Succeeded(rc) && !object) return kFail;
  return rc;
}

}  // namespace

Result CreateHostBuffer(ComRef<IBuffer>& buffer, IUnknown* context) {
  return CreateHostObject(buffer, kClsidBuffer, context);
}

Result CreateHostBufferFrom(ComRef<IBuffer>& buffer, const uint8_t* data, uint32_t size,
                            IUnknown* context) {
  if (data == nullptr || size == 0) return kFail;
  if (Result rc = CreateHostBuffer(buffer, context); Failed(rc)) return rc;
  return buffer->Assign(data, size);
}

Result CreateHostValues(ComRef<IValues>& values, IUnknown* context) {
  return CreateHostObject(values, kClsidValues, context);
}

Result CreateHostTextBuffer(ComRef<IBuffer>& buffer, const char* text, IUnknown* context) {
  if (text == nullptr) return kFail;
  ComRef<IBuffer> fresh;
  if (Result rc = CreateHostBuffer(fresh, context); Failed(rc)) return rc;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  if (Result rc = fresh->Assign(bytes, TextSizeWithNul(text)); Failed(rc)) return rc;
  buffer = std::move(fresh);
  return kOk;
}

Result SetTextProperty(IValues* values, const char* name, const char* text, IUnknown* context) {
  if (values == nullptr || name == nullptr || text == nullptr) return kFail;
  ComRef<IBuffer> buffer;
  if (Result rc = CreateHostTextBuffer(buffer, text, context); Failed(rc)) return rc;
  return values->SetStringProperty(name, buffer.Get());
}

Result RequestUpgrade(const char* text, IUnknown* context) {
  if (text == nullptr || context == nullptr || text[0] == '\0') return kFail;
  // Declared in this order so that they are released in the reverse one:
  // the buffer, the factory, then the request interface.
  ComRef<IUpgradeRequests> requests = QueryAs<IUpgradeRequests>(context, kIidUpgradeRequests);
  if (!requests) return kFail;
  ComRef<IObjectFactory> factory = QueryAs<IObjectFactory>(context, kIidObjectFactory);
  if (!factory) return kFail;
  ComRef<IBuffer> buffer;
  if (Failed(ForgetOnFailure(factory->CreateInstance(kClsidBuffer, buffer.PutVoid()), buffer)) ||
      !buffer) {
    return kFail;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  if (Result rc = buffer->Assign(bytes, TextSizeWithNul(text)); Failed(rc)) return rc;
  return requests->AddRequest(0, buffer.Get(), 0, 0);
}

}  // namespace kvx
