// object_factory.cc: the host factory's class table and scripted failures.
#include "host/objects/object_factory.h"

#include <new>
#include <string>
#include <utility>

#include "host/objects/buffer.h"
#include "host/com/interface_table.h"
#include "host/com/trace.h"
#include "host/objects/values.h"

namespace kvx {
namespace host {
namespace {

// Traces "CreateInstance(IBuffer) -> kOk"; the name is built only when
// tracing is on.
void TraceFactoryCall(const char* call, const Iid& classId, Result rc) {
  if (!HostTraceEnabled()) return;
  const char* name = IidName(classId);
  std::string text = std::string(call) + "(" + (name != nullptr ? name : "unknown class") + ")";
  TraceCall("ObjectFactory", text.c_str(), rc);
}

// The cast to IBuffer comes before the pointer becomes a void*, because the caller will read *out
// back as that interface and no conversion can happen after that. Detach gives the local reference
// up without releasing it, so the caller ends up with exactly one reference.
Result MakeBuffer(void** out) {
  ComRef<Buffer> buffer = Buffer::Create();
  if (!buffer) return kOutOfMemory;
  *out = static_cast<IBuffer*>(buffer.Detach());
  return kOk;
}

Result MakeValues(void** out) {
  ComRef<Values> values = Values::Create();
  if (!values) return kOutOfMemory;
  *out = static_cast<IValues*>(values.Detach());
  return kOk;
}

}  // namespace

ObjectFactory::ObjectFactory() : HostObject("ObjectFactory") {}

ComRef<ObjectFactory> ObjectFactory::Create() {
  ComRef<ObjectFactory> factory = ComRef<ObjectFactory>::Retain(new (std::nothrow) ObjectFactory);
  if (!factory) return {};
  // Register grows a vector and builds a std::function, both of which can throw bad_alloc.
  // Catching it here keeps Create to its rule of an empty result on out of memory, and the
  // half-filled factory goes away with its ComRef.
  try {
    factory->Register(kClsidBuffer, MakeBuffer);
    factory->Register(kClsidValues, MakeValues);
  } catch (const std::bad_alloc&) {
    return {};
  }
  return factory;
}

Result ObjectFactory::QueryInterface(const Iid& iid, void** out) {
  const InterfaceRow rows[] = {
      {&kIidUnknown, Row<IObjectFactory>(this)},
      {&kIidObjectFactory, Row<IObjectFactory>(this)},
  };
  return AnswerQuery("ObjectFactory", rows, iid, out);
}

// Walks the whole list even after a failure is found, since each entry that matches the class must
// count this call. The earliest scripted entry supplies the result. With {1, A} and {2, B}, the
// first call returns A and lowers B to 1, and the second returns B. With {1, A} and {1, B}, a
// single call uses up both and returns A.
std::optional<Result> ObjectFactory::DueFailure_Locked(const Iid& classId) {
  std::optional<Result> due;
  for (auto it = failures_.begin(); it != failures_.end();) {
    if (it->classId && !IidEquals(*it->classId, classId)) {
      ++it;
      continue;
    }
    if (it->remaining == 0) {  // every call
      if (!due) due = it->rc;
      ++it;
    } else if (--it->remaining == 0) {
      if (!due) due = it->rc;
      it = failures_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

Result ObjectFactory::CreateInstance(const Iid& classId, void** out) {
  if (out == nullptr) return kInvalidArg;
  *out = nullptr;
  ClassMaker maker;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Counted and recorded before the scripted failures are looked at, so failed calls show up
    // too. A call with a null `out` has already returned and leaves no mark.
    ++instanceRequestCount_;
    if (recordRequests_) instanceRequests_.push_back(classId);
    if (std::optional<Result> rc = DueFailure_Locked(classId)) {
      TraceFactoryCall("CreateInstance", classId, *rc);
      return *rc;
    }
    for (const ClassEntry& entry : classes_) {
      // Copies the maker, so a Register that replaces it once the lock is gone can't disturb the
      // one about to run.
      if (IidEquals(entry.classId, classId)) maker = entry.maker;
    }
  }
  // The maker runs without the lock: it may be anyone's code, and may
  // itself use this factory.
  Result rc = maker ? maker(out) : kFail;
  if (Succeeded(rc) && *out == nullptr) rc = kFail;  // a maker that made nothing
  // A maker that fails may still have written to *out. The pointer is only cleared here, not
  // released.
  if (Failed(rc)) *out = nullptr;
  TraceFactoryCall("CreateInstance", classId, rc);
  return rc;
}

Result ObjectFactory::CreateAggregated(const Iid& classId, IUnknown** out, IUnknown* outer) {
  if (out == nullptr) return kInvalidArg;
  *out = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++aggregatedRequests_;
    if (aggregatedFailure_) return *aggregatedFailure_;
  }
  // Runs after the lock's scope has ended, as the makers do in CreateInstance.
  Result rc = IidEquals(classId, kClsidValues) ? Values::CreateAggregated(outer, out) : kFail;
  TraceFactoryCall("CreateAggregated", classId, rc);
  return rc;
}

void ObjectFactory::Register(const Iid& classId, ClassMaker maker) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Replacing in place keeps one entry per class id, which is why the lookup in CreateInstance
  // needs no rule for duplicates.
  for (ClassEntry& entry : classes_) {
    if (IidEquals(entry.classId, classId)) {
      entry.maker = std::move(maker);
      return;
    }
  }
  classes_.push_back(ClassEntry{classId, std::move(maker)});
}

void ObjectFactory::FailNthCreateInstance(int nth, Result rc, std::optional<Iid> classId) {
  // Zero must not get through: in a Failure it means every call, so it would turn a single failure
  // into a lasting one.
  if (nth < 1) return;
  std::lock_guard<std::mutex> guard(mutex_);
  failures_.push_back(Failure{nth, rc, classId});
}

void ObjectFactory::FailEveryCreateInstance(Result rc, std::optional<Iid> classId) {
  std::lock_guard<std::mutex> guard(mutex_);
  failures_.push_back(Failure{0, rc, classId});
}

// Unlike a counted CreateInstance failure, this one isn't used up by a call; it holds until
// ClearFailures.
void ObjectFactory::FailCreateAggregated(Result rc) {
  std::lock_guard<std::mutex> guard(mutex_);
  aggregatedFailure_ = rc;
}

// Drops only the scripted failures; the request counts and the recorded class ids stay.
void ObjectFactory::ClearFailures() {
  std::lock_guard<std::mutex> guard(mutex_);
  failures_.clear();
  aggregatedFailure_.reset();
}

void ObjectFactory::SetRecording(bool record) {
  std::lock_guard<std::mutex> guard(mutex_);
  recordRequests_ = record;
}

std::vector<Iid> ObjectFactory::InstanceRequests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return instanceRequests_;
}

int ObjectFactory::InstanceRequestCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return instanceRequestCount_;
}

int ObjectFactory::AggregatedRequests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return aggregatedRequests_;
}

}  // namespace host
}  // namespace kvx
