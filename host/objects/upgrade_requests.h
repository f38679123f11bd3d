// upgrade_requests.h: the host's component-request sink (IUpgradeRequests),
// which records every component the plug-in asks for: a newer renderer for
// a MIME type, or a decoder it could not find.
//
// Owned by the host context; thread-safe (a RecordList). The
// identifier buffer is read before the lock is taken: it may be the
// plug-in's own object.
#ifndef KVX_HOST_OBJECTS_UPGRADE_REQUESTS_H_
#define KVX_HOST_OBJECTS_UPGRADE_REQUESTS_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "contract/com_ref.h"
#include "host/com/accounting.h"
#include "host/com/record_list.h"

namespace kvx {
namespace host {

// One AddRequest call.
struct UpgradeRequest {
  uint32_t kind;
  std::string identifier;  // the buffer's text, up to its NUL
  bool identifierIsText;   // the buffer held exactly a text and its NUL
  uint32_t flags;
  uint32_t extra;
};

class UpgradeRequests final : public HostObject<IUpgradeRequests> {
 public:
  static ComRef<UpgradeRequests> Create();

  // IUnknown: IUnknown and IUpgradeRequests.
  Result QueryInterface(const Iid& iid, void** out) override;
  // Records the request and answers the scripted result (kOk unless set).
  // A null identifier is kInvalidArg and records nothing.
  Result AddRequest(uint32_t kind, IBuffer* identifier, uint32_t flags, uint32_t extra) override;

  // Host-only.
  std::vector<UpgradeRequest> Requests() const;
  // Just the identifiers, in order.
  std::vector<std::string> Identifiers() const;
  void Clear();
  // What AddRequest answers from now on.
  void SetResult(Result rc);

 private:
  UpgradeRequests();
  ~UpgradeRequests() override = default;

  RecordList<UpgradeRequest> requests_;
  std::atomic<Result> result_{kOk};
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_OBJECTS_UPGRADE_REQUESTS_H_
