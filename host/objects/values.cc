// values.cc: the host property set, on its own or aggregated.
#include "host/objects/values.h"

#include <new>

#include "host/com/interface_table.h"

namespace kvx {
namespace host {

// A null `outer` makes a set that stands alone. Otherwise the set's own IUnknown methods go to
// `outer`, and `inner_` is the way to the set's own count.
Values::Values(IUnknown* outer) : HostObject("Values"), outer_(outer), inner_(this) {}

ComRef<Values> Values::Create() {
  return ComRef<Values>::Retain(new (std::nothrow) Values(nullptr));
}

Result Values::CreateAggregated(IUnknown* outer, IUnknown** inner) {
  if (inner == nullptr) return kInvalidArg;
  *inner = nullptr;
  // Refused because a null outer is what marks a set as standing alone, and its inner IUnknown
  // would then not be its identity.
  if (outer == nullptr) return kInvalidArg;
  Values* values = new (std::nothrow) Values(outer);
  if (values == nullptr) return kOutOfMemory;
  // Counted through `inner_` because AddRef on the set itself would go to the outer object and
  // leave the set's own count without the caller's reference.
  values->inner_.AddRef();
  *inner = &values->inner_;
  return kOk;
}

Values* Values::From(IUnknown* object) {
  if (object == nullptr) return nullptr;
  // The inner IUnknown is a separate object and not a Values, so the cast below would miss it; it
  // has to be tried first and traced back to its owner. An object of neither type gives null.
  if (auto* inner = dynamic_cast<InnerUnknown*>(object)) return inner->owner();
  return dynamic_cast<Values*>(object);
}

// ---------------------------------------------------------------------------
// Identity and counting.

Result Values::QueryInterface(const Iid& iid, void** out) {
  // An IValues pointer of an aggregated set must answer as the outer object does, so that queries
  // through either reach the same interfaces.
  if (outer_ != nullptr) return outer_->QueryInterface(iid, out);
  return OwnQueryInterface(iid, out);
}

uint32_t Values::AddRef() {
  if (outer_ != nullptr) return outer_->AddRef();
  return HostObject::AddRef();
}

uint32_t Values::Release() {
  // Must mirror AddRef: a reference counted on the outer object has to be given back there, not on
  // the set's own count.
  if (outer_ != nullptr) return outer_->Release();
  return HostObject::Release();
}

Result Values::OwnQueryInterface(const Iid& iid, void** out) {
  // In an aggregate the identity is the inner IUnknown, whose count is the
  // set's own; IValues is the delegating face.
  IUnknown* identity = outer_ != nullptr ? static_cast<IUnknown*>(&inner_) : Row<IValues>(this);
  const InterfaceRow rows[] = {
      {&kIidUnknown, identity},
      {&kIidValues, Row<IValues>(this)},
  };
  return AnswerQuery("Values", rows, iid, out);
}

Result Values::InnerUnknown::QueryInterface(const Iid& iid, void** out) {
  // Goes to OwnQueryInterface because QueryInterface would pass the query to the outer object, and
  // an outer that asks its inner object would then loop without end.
  return owner_->OwnQueryInterface(iid, out);
}

// The qualified call skips the set's own AddRef, which would forward to the outer object. Release
// below does the same, so the two stay paired on the set's own count.
uint32_t Values::InnerUnknown::AddRef() { return owner_->HostObject::AddRef(); }

uint32_t Values::InnerUnknown::Release() { return owner_->HostObject::Release(); }

// ---------------------------------------------------------------------------
// IValues.

Result Values::InjectedFailure(ValuesCall call) const {
  // The caller must hold the mutex. kOk means that nothing is scripted; an entry is not used up by
  // the call and keeps failing it until ClearFailures.
  auto it = failures_.find(call);
  return it == failures_.end() ? kOk : it->second;
}

Result Values::SetUInt32Property(const char* name, uint32_t value) {
  if (name == nullptr) return kInvalidArg;
  std::lock_guard<std::mutex> guard(mutex_);
  if (Result rc = InjectedFailure(ValuesCall::kSetUInt32); Failed(rc)) return rc;
  // Replaces the whole property, so a number and a buffer do not exist side by side. After this,
  // GetBufferProperty for a name that held a buffer answers kFail.
  properties_[name] = Property{value, {}};
  return kOk;
}

Result Values::GetUInt32Property(const char* name, uint32_t* value) {
  if (name == nullptr || value == nullptr) return kInvalidArg;
  std::lock_guard<std::mutex> guard(mutex_);
  if (Result rc = InjectedFailure(ValuesCall::kGetUInt32); Failed(rc)) return rc;
  auto it = properties_.find(name);
  // Tests whether a number is present, not its value, so a stored 0 is found. A missing name and a
  // buffer property both give kFail, with `*value` left as it was.
  if (it == properties_.end() || !it->second.number) return kFail;
  *value = *it->second.number;
  return kOk;
}

Result Values::GetBufferProperty(const char* name, IBuffer** buffer) {
  if (buffer == nullptr) return kInvalidArg;
  *buffer = nullptr;
  if (name == nullptr) return kInvalidArg;
  std::lock_guard<std::mutex> guard(mutex_);
  if (Result rc = InjectedFailure(ValuesCall::kGetBuffer); Failed(rc)) return rc;
  auto it = properties_.find(name);
  if (it == properties_.end() || !it->second.buffer) return kFail;
  // The stored buffer itself, so it is shared from now on and the caller
  // cannot change the property through it.
  *buffer = ComRef<IBuffer>::Retain(it->second.buffer.Get()).Detach();
  return kOk;
}

Result Values::SetStringProperty(const char* name, IBuffer* text) {
  if (name == nullptr || text == nullptr) return kInvalidArg;
  {
    // The lock is held just for this check and dropped before the buffer is called. A scripted
    // failure is therefore answered even when the text is bad, and one set after this point does
    // not affect the call.
    std::lock_guard<std::mutex> guard(mutex_);
    if (Result rc = InjectedFailure(ValuesCall::kSetString); Failed(rc)) return rc;
  }
  // The caller's buffer may be the plug-in's own: read it before taking
  // the lock, and keep a host copy rather than the caller's object.
  if (!HoldsText(text)) return kInvalidArg;
  ComRef<Buffer> copy = Buffer::CreateFrom(BufferBytes(text));
  if (!copy) return kOutOfMemory;
  std::lock_guard<std::mutex> guard(mutex_);
  properties_[name] = Property{std::nullopt, std::move(copy)};
  return kOk;
}

// ---------------------------------------------------------------------------
// Host-only access.

void Values::SetUInt32(const std::string& name, uint32_t value) {
  // Host setters do not look at the injected failures, so a property can be prepared while the
  // plug-in's calls are set to fail.
  std::lock_guard<std::mutex> guard(mutex_);
  properties_[name] = Property{value, {}};
}

void Values::SetBuffer(const std::string& name, const std::vector<uint8_t>& bytes) {
  // The copy is made before the lock is taken, so the mutex covers only the change to the map.
  ComRef<Buffer> buffer = Buffer::CreateFrom(bytes);
  std::lock_guard<std::mutex> guard(mutex_);
  properties_[name] = Property{std::nullopt, std::move(buffer)};
}

void Values::SetString(const std::string& name, std::string_view text) {
  // CreateText stores the closing NUL as well, so for "ab" GetBytes gives three bytes while
  // GetString gives "ab".
  ComRef<Buffer> buffer = Buffer::CreateText(text);
  std::lock_guard<std::mutex> guard(mutex_);
  properties_[name] = Property{std::nullopt, std::move(buffer)};
}

std::optional<uint32_t> Values::GetUInt32(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = properties_.find(name);
  if (it == properties_.end()) return std::nullopt;
  // Already empty for a buffer property, so no separate check of the kind is needed.
  return it->second.number;
}

std::optional<std::vector<uint8_t>> Values::GetBytes(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = properties_.find(name);
  if (it == properties_.end() || !it->second.buffer) return std::nullopt;
  return it->second.buffer->Bytes();
}

std::optional<std::string> Values::GetString(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = properties_.find(name);
  if (it == properties_.end() || !it->second.buffer) return std::nullopt;
  // Works on any buffer property, also one set as bytes; the text ends at the first NUL.
  return BufferText(it->second.buffer.Get());
}

bool Values::Has(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  // True for either kind, so a true answer does not mean that GetUInt32 will find a number.
  return properties_.count(name) != 0;
}

bool Values::Remove(const std::string& name) {
  ComRef<Buffer> dropped;  // released after the lock
  // Locals are destroyed in reverse order, so the guard has to be declared after `dropped` for the
  // mutex to be free when the buffer is released.
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = properties_.find(name);
  if (it == properties_.end()) return false;
  // Moved out first, as erasing the entry with the buffer still in it would release it under the
  // lock.
  dropped = std::move(it->second.buffer);
  properties_.erase(it);
  return true;
}

std::vector<std::string> Values::Names() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> names;
  for (const auto& entry : properties_) names.push_back(entry.first);
  return names;
}

void Values::FailCalls(ValuesCall call, Result rc) {
  std::lock_guard<std::mutex> guard(mutex_);
  // One result is kept per kind of call, so a later FailCalls for the same call replaces the
  // earlier one.
  failures_[call] = rc;
}

void Values::ClearFailures() {
  std::lock_guard<std::mutex> guard(mutex_);
  failures_.clear();
}

}  // namespace host
}  // namespace kvx
