// upgrade_requests.cc: recording the plug-in's component requests.
#include "host/objects/upgrade_requests.h"

#include <new>

#include "host/objects/buffer.h"
#include "host/com/interface_table.h"

namespace kvx {
namespace host {

UpgradeRequests::UpgradeRequests() : HostObject("UpgradeRequests") {}

ComRef<UpgradeRequests> UpgradeRequests::Create() {
  return ComRef<UpgradeRequests>::Retain(new (std::nothrow) UpgradeRequests);
}

Result UpgradeRequests::QueryInterface(const Iid& iid, void** out) {
  const InterfaceRow rows[] = {
      {&kIidUnknown, Row<IUpgradeRequests>(this)},
      {&kIidUpgradeRequests, Row<IUpgradeRequests>(this)},
  };
  return AnswerQuery("UpgradeRequests", rows, iid, out);
}

Result UpgradeRequests::AddRequest(uint32_t kind, IBuffer* identifier, uint32_t flags,
                                   uint32_t extra) {
  if (identifier == nullptr) return kInvalidArg;
  // The buffer is read while the record is being built, before Add is entered. Contents that are
  // not a proper text are still recorded, with `identifierIsText` false.
  requests_.Add(UpgradeRequest{kind, BufferText(identifier), HoldsText(identifier), flags, extra});
  // The request is kept even when the scripted answer is a failure. Relaxed order is enough
  // because no other data is published through this value.
  return result_.load(std::memory_order_relaxed);
}

std::vector<UpgradeRequest> UpgradeRequests::Requests() const { return requests_.All(); }

std::vector<std::string> UpgradeRequests::Identifiers() const {
  std::vector<std::string> identifiers;
  // Keeps the order of the records, with repeated identifiers listed again.
  for (const UpgradeRequest& r : requests_.All()) identifiers.push_back(r.identifier);
  return identifiers;
}

// Drops the records only; the result set with SetResult stays in force.
void UpgradeRequests::Clear() { requests_.Clear(); }

void UpgradeRequests::SetResult(Result rc) { result_.store(rc, std::memory_order_relaxed); }

}  // namespace host
}  // namespace kvx
