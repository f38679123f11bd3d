// com_ref.h: ComRef<T>, the owner of one interface reference.
//
// Every interface reference the plug-in, the host or the tests keep sits in a
// ComRef, so no path can leak it or release it twice. Arrival is explicit:
// Adopt() takes a pointer that already carries a reference, Retain() adds
// one. Out-parameters go through Put(), which releases any old value first;
// a reference handed out goes through Detach(). There is no implicit
// conversion from a raw pointer.
#ifndef KVX_CONTRACT_COM_REF_H_
#define KVX_CONTRACT_COM_REF_H_

#include <utility>

#include "contract/interfaces.h"

namespace kvx {

template <class T>
class ComRef;

// Passes `rc` on; when it is a failure, `out` (just filled through Put() by
// the failed call) is forgotten, not released:
// `rc = ForgetOnFailure(x->QueryInterface(iid, ref.PutVoid()), ref)`.
template <class T>
Result ForgetOnFailure(Result rc, ComRef<T>& out);

template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef& other) : ptr_(other.ptr_) {
    if (ptr_ != nullptr) ptr_->AddRef();
  }
  ComRef(ComRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ~ComRef() { Reset(); }

  ComRef& operator=(const ComRef& other) {
    if (this != &other) *this = Retain(other.ptr_);
    return *this;
  }
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      Reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }

  // Takes over a reference the caller already counted.
  static ComRef Adopt(T* ptr) {
    ComRef ref;
    ref.ptr_ = ptr;
    return ref;
  }
  // Adds a reference of its own.
  static ComRef Retain(T* ptr) {
    if (ptr != nullptr) ptr->AddRef();
    return Adopt(ptr);
  }

  // Releases the held reference, if any.
  void Reset() {
    if (T* old = std::exchange(ptr_, nullptr)) old->Release();
  }
  // For out-parameters: releases the old value and lets the callee store a
  // new, already counted one.
  T** Put() {
    Reset();
    return &ptr_;
  }
  // The same, for interfaces typed as void** (QueryInterface, CreateInstance).
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  // Hands the reference to the caller; the holder becomes empty.
  [[nodiscard]] T* Detach() { return std::exchange(ptr_, nullptr); }
  // Empties the holder without releasing: for what a failed call left behind
  // in its out-parameter, which is no reference of ours (it may be garbage).
  void Forget() { ptr_ = nullptr; }

  T* Get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  // Asks the held object for another interface; an empty holder on failure.
  template <class U>
  Result QueryInto(const Iid& iid, ComRef<U>& out) const {
    if (ptr_ == nullptr) {
      out.Reset();
      return kFail;
    }
    return ForgetOnFailure(ptr_->QueryInterface(iid, out.PutVoid()), out);
  }

 private:
  T* ptr_ = nullptr;
};

// Asks any interface for another one: `QueryAs<IValues>(unknown, kIidValues)`.
template <class U, class T>
ComRef<U> QueryAs(T* object, const Iid& iid) {
  ComRef<U> out;
  if (object != nullptr) (void)ForgetOnFailure(object->QueryInterface(iid, out.PutVoid()), out);
  return out;
}

template <class T>
Result ForgetOnFailure(Result rc, ComRef<T>& out) {
  if (Failed(rc)) out.Forget();
  return rc;
}

}  // namespace kvx

#endif  // KVX_CONTRACT_COM_REF_H_
