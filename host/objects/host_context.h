// host_context.h: the host context, the IUnknown the host hands to the
// renderer's AttachHost. Asked with QueryInterface, it gives the host's
// object factory, error-message sink and component-request sink; a test
// can withhold each of them, and add services of its own.
//
// The context owns its sub-objects (ComRef members); they hold nothing of
// the context, so there is no cycle. The sub-objects always exist, withheld
// or not, so the accessors are always valid; withholding changes only what
// QueryInterface answers. Thread-safe: the renderer and its format query the
// context from any host thread.
#ifndef KVX_HOST_OBJECTS_HOST_CONTEXT_H_
#define KVX_HOST_OBJECTS_HOST_CONTEXT_H_

#include <mutex>
#include <utility>
#include <vector>

#include "contract/com_ref.h"
#include "host/com/accounting.h"
#include "host/objects/error_messages.h"
#include "host/objects/object_factory.h"
#include "host/objects/registry.h"
#include "host/objects/upgrade_requests.h"

namespace kvx {
namespace host {

// Which of its interfaces the context answers. A withheld one answers
// kNoInterface with a null out-pointer.
struct HostFeatures {
  bool objectFactory = true;
  bool errorMessages = true;
  bool upgradeRequests = true;
  // Whether the factory makes the library-access object (class
  // kClsidDllAccess) through which the plug-in opens the log library. The
  // plug-in holds that object, and the log system it opens, for the rest of
  // the process, so tests that count host objects leave it off.
  bool libraryAccess = false;
  // The registry, where the renderer publishes its statistics.
  bool registry = true;
};

class HostContext final : public HostObject<IUnknown> {
 public:
  // Empty on out of memory.
  static ComRef<HostContext> Create(const HostFeatures& features = {});

  // IUnknown, IObjectFactory, IErrorMessages, IUpgradeRequests, IRegistry
  // (as far as the features allow), and whatever was added with Offer.
  Result QueryInterface(const Iid& iid, void** out) override;

  // Host-only: the recording objects behind the interfaces.
  ObjectFactory& factory() { return *factory_.Get(); }
  ErrorMessages& errors() { return *errors_.Get(); }
  UpgradeRequests& upgrades() { return *upgrades_.Get(); }
  Registry& registry() { return *registry_.Get(); }

  // Changes which interfaces are answered from now on.
  void SetFeatures(const HostFeatures& features);
  // Answers `iid` with `service` from now on, in front of the context's own
  // interface of that iid if it has one (a test's fake factory, say), and
  // replacing an earlier offer; IUnknown stays the context's. The context
  // keeps a reference; the service must not hold the context. An empty
  // `service` withdraws the offer.
  void Offer(const Iid& iid, ComRef<IUnknown> service);

 private:
  HostContext(ComRef<ObjectFactory> factory, ComRef<ErrorMessages> errors,
              ComRef<UpgradeRequests> upgrades, ComRef<Registry> registry,
              const HostFeatures& features);
  ~HostContext() override = default;

  const ComRef<ObjectFactory> factory_;
  const ComRef<ErrorMessages> errors_;
  const ComRef<UpgradeRequests> upgrades_;
  const ComRef<Registry> registry_;

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  HostFeatures features_;
  std::vector<std::pair<Iid, ComRef<IUnknown>>> offered_;
  // End of what `mutex_` guards.
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_OBJECTS_HOST_CONTEXT_H_
