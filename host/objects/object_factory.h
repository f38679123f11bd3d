// object_factory.h: the host's object factory (IObjectFactory): makes
// buffers and property sets for the plug-in, and any class another part of
// the host registers (the library-access object, for one).
//
// Owned by the host context (or by an audio stream, for its output
// buffers); it holds nothing of theirs. The renderer and its format call it
// from the host's packet and time-sync threads and from the audio stream's
// thread, so everything here is thread-safe; a registered maker is called
// with no factory lock held.
#ifndef KVX_HOST_OBJECTS_OBJECT_FACTORY_H_
#define KVX_HOST_OBJECTS_OBJECT_FACTORY_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "contract/com_ref.h"
#include "host/com/accounting.h"

namespace kvx {
namespace host {

class ObjectFactory final : public HostObject<IObjectFactory> {
 public:
  // Makes one object of a class: *out receives the interface the class id
  // names, carrying one reference.
  using ClassMaker = std::function<Result(void** out)>;

  // A factory that knows kClsidBuffer (an IBuffer) and kClsidValues (an
  // IValues); empty on out of memory.
  static ComRef<ObjectFactory> Create();

  // IUnknown: IUnknown and IObjectFactory.
  Result QueryInterface(const Iid& iid, void** out) override;

  // IObjectFactory. An unknown class id: kFail with *out null.
  // CreateAggregated knows kClsidValues only: *out receives the inner
  // property set's own IUnknown (see host/objects/values.h).
  Result CreateInstance(const Iid& classId, void** out) override;
  Result CreateAggregated(const Iid& classId, IUnknown** out, IUnknown* outer) override;

  // Host-only: adds a class, or replaces the maker of one already known.
  void Register(const Iid& classId, ClassMaker maker);

  // Failure injection. The nth CreateInstance from now (1: the next one)
  // fails with `rc` and makes nothing; with `classId`, only calls for that
  // class count. FailEveryCreateInstance makes every call (for that class)
  // fail until ClearFailures.
  void FailNthCreateInstance(int nth, Result rc = kOutOfMemory,
                             std::optional<Iid> classId = std::nullopt);
  void FailEveryCreateInstance(Result rc = kOutOfMemory,
                               std::optional<Iid> classId = std::nullopt);
  void FailCreateAggregated(Result rc = kOutOfMemory);
  void ClearFailures();

  // The class ids of every CreateInstance call so far, in order, failed
  // ones included, while recording is on.
  std::vector<Iid> InstanceRequests() const;
  // How many CreateInstance calls were made, failed ones included: always
  // counted, so a long stream costs nothing.
  int InstanceRequestCount() const;
  // Whether CreateInstance requests are recorded: off by default, on where
  // a test reads them.
  void SetRecording(bool record);
  // How many CreateAggregated calls were made.
  int AggregatedRequests() const;

 private:
  struct ClassEntry {
    Iid classId;
    ClassMaker maker;
  };
  // One scripted failure. `remaining` counts down to the failing call;
  // 0 means every call fails.
  struct Failure {
    int remaining;
    Result rc;
    std::optional<Iid> classId;
  };

  ObjectFactory();
  ~ObjectFactory() override = default;

  // Takes the scripted failure due for this call, if any (under `mutex_`).
  std::optional<Result> DueFailure_Locked(const Iid& classId);

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  std::vector<ClassEntry> classes_;
  std::vector<Failure> failures_;
  std::optional<Result> aggregatedFailure_;
  std::vector<Iid> instanceRequests_;
  bool recordRequests_ = false;
  int instanceRequestCount_ = 0;
  int aggregatedRequests_ = 0;
  // End of what `mutex_` guards.
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_OBJECTS_OBJECT_FACTORY_H_
