// host_context.cc: what the host context answers.
#include "host/objects/host_context.h"

#include <new>

#include "host/objects/dll_access_object.h"
#include "host/com/interface_table.h"

namespace kvx {
namespace host {

HostContext::HostContext(ComRef<ObjectFactory> factory, ComRef<ErrorMessages> errors,
                         ComRef<UpgradeRequests> upgrades, ComRef<Registry> registry,
                         const HostFeatures& features)
    : HostObject("HostContext"),
      factory_(std::move(factory)),
      errors_(std::move(errors)),
      upgrades_(std::move(upgrades)),
      registry_(std::move(registry)),
      features_(features) {}

ComRef<HostContext> HostContext::Create(const HostFeatures& features) {
  ComRef<ObjectFactory> factory = ObjectFactory::Create();
  ComRef<ErrorMessages> errors = ErrorMessages::Create();
  ComRef<UpgradeRequests> upgrades = UpgradeRequests::Create();
  ComRef<Registry> registry = Registry::Create();
  if (!factory || !errors || !upgrades || !registry) return {};
  // The library-access object the plug-in asks for to open its log
  // library, opening from the build tree's directories. Off unless asked
  // for: the plug-in keeps what it opens through it until the process ends.
  if (features.libraryAccess) RegisterDllAccessClass(*factory.Get(), LibraryDirectories::BuildTree());
  return ComRef<HostContext>::Retain(new (std::nothrow) HostContext(
      std::move(factory), std::move(errors), std::move(upgrades), std::move(registry), features));
}

Result HostContext::QueryInterface(const Iid& iid, void** out) {
  HostFeatures features;
  ComRef<IUnknown> offered;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    features = features_;
    for (const auto& [offeredIid, service] : offered_) {
      if (IidEquals(offeredIid, iid)) offered = service;
    }
  }
  if (offered && !IidEquals(iid, kIidUnknown)) {
    // An offer stands in front of the context's own interfaces, so a test
    // can put a fake of its own in their place.
    const InterfaceRow offer[] = {{&iid, offered.Get()}};
    return AnswerQuery("HostContext", offer, iid, out);
  }
  const InterfaceRow rows[] = {
      {&kIidUnknown, Row<IUnknown>(this)},
      {&kIidObjectFactory, Row<IObjectFactory>(factory_.Get()), features.objectFactory},
      {&kIidErrorMessages, Row<IErrorMessages>(errors_.Get()), features.errorMessages},
      {&kIidUpgradeRequests, Row<IUpgradeRequests>(upgrades_.Get()), features.upgradeRequests},
      {&kIidRegistry, Row<IRegistry>(registry_.Get()), features.registry},
  };
  return AnswerQuery("HostContext", rows, iid, out);
}

void HostContext::SetFeatures(const HostFeatures& features) {
  std::lock_guard<std::mutex> guard(mutex_);
  features_ = features;
}

void HostContext::Offer(const Iid& iid, ComRef<IUnknown> service) {
  ComRef<IUnknown> replaced;  // released after the lock
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = offered_.begin(); it != offered_.end(); ++it) {
    if (IidEquals(it->first, iid)) {
      replaced = std::move(it->second);
      offered_.erase(it);
      break;
    }
  }
  if (service) offered_.emplace_back(iid, std::move(service));
}

}  // namespace host
}  // namespace kvx
