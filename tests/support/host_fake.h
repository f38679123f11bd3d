// host_fake.h: HostFake, the base of the small host-side fakes of the fault
// sweeps and the soak: one interface, counted in the host's census like
// every host object, made by Create with the first reference handed out,
// answering through the host's traced interface table.
#ifndef KVX_TESTS_SUPPORT_HOST_FAKE_H_
#define KVX_TESTS_SUPPORT_HOST_FAKE_H_

#include <new>
#include <utility>

#include "contract/com_ref.h"
#include "contract/iid.h"
#include "host/com/accounting.h"
#include "host/com/interface_table.h"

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
    const host::InterfaceRow rows[] = {
        {&kIidUnknown, host::Row<Interface>(this)},
        {&kIid, host::Row<Interface>(this)},
    };
    return host::AnswerQuery(name_, rows, iid, out);
  }

 protected:
  explicit HostFake(const char* name) : host::HostObject<Interface>(name), name_(name) {}
  ~HostFake() override = default;

 private:
  const char* const name_;  // static text naming the fake, in the census and in traces
};

}  // namespace fault
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_HOST_FAKE_H_
