// host_fake.h: HostFake, the base of the small host-side fakes of the fault
// sweeps and the soak: one interface, counted in the host's census like
// every host object, made by Create with the first reference handed out.
#ifndef KVX_TESTS_SUPPORT_HOST_FAKE_H_
#define KVX_TESTS_SUPPORT_HOST_FAKE_H_

#include <new>
#include <utility>

#include "host/com/accounting.h"
#include "plugin/module/com_ref.h"
#include "plugin/module/iid.h"

namespace kvx {
namespace fault {

// `Derived` implements `Interface`, whose IID is `kIid`; it answers
// IUnknown and that IID with itself.
template <class Derived, class Interface, const Iid& kIid>
class HostFake : public host::HostObject<Interface> {
 public:
  // Empty on out of memory.
  template <class... Args>
  static ComRef<Derived> Create(Args&&... args) {
    auto* made = new (std::nothrow) Derived(std::forward<Args>(args)...);
    return made != nullptr ? ComRef<Derived>::Retain(made) : ComRef<Derived>();
  }

  Result QueryInterface(const Iid& iid, void** out) override {
    if (out == nullptr) return kInvalidArg;
    *out = nullptr;
    if (!IidEquals(iid, kIidUnknown) && !IidEquals(iid, kIid)) return kNoInterface;
    this->AddRef();
    *out = static_cast<Interface*>(this);
    return kOk;
  }

 protected:
  explicit HostFake(const char* name) : host::HostObject<Interface>(name) {}
  ~HostFake() override = default;
};

}  // namespace fault
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_HOST_FAKE_H_
