// values.h: the reference host's property set (IValues): named unsigned
// 32-bit values, buffers and strings. The stream header is one; the
// renderer's own property set is one aggregated into the renderer.
//
// A string is stored as a buffer holding the text and its NUL: the
// GetBufferProperty of a string property hands out that buffer. Every value
// the set keeps is the host's own copy, so nothing the plug-in made stays
// referenced here once its call returns. Names are compared exactly.
// Thread-safe: the host, the renderer and the tests may call from any
// thread; the set never calls out while it holds its lock.
//
// Aggregation. Created with CreateAggregated, a Values is the inner part of
// an outer object (the renderer): the pointer handed out is the inner
// object's own, non-delegating IUnknown, which the outer keeps and releases
// in its destructor. Its QueryInterface answers IValues with an IValues
// whose QueryInterface, AddRef and Release go to the outer object, so
// whoever holds that IValues holds the outer object alive. The outer is not
// referenced by the inner part (that would be a cycle): the outer's
// lifetime governs, and it must outlive every IValues handed out.
#ifndef KVX_HOST_OBJECTS_VALUES_H_
#define KVX_HOST_OBJECTS_VALUES_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/com_ref.h"
#include "host/com/accounting.h"
#include "host/objects/buffer.h"

namespace kvx {
namespace host {

// The calls of IValues that a test can make fail.
enum class ValuesCall { kSetUInt32, kGetUInt32, kGetBuffer, kSetString };

class Values final : public HostObject<IValues> {
 public:
  // A property set of its own, empty; empty on out of memory.
  static ComRef<Values> Create();
  // The inner part of `outer`: *inner receives its non-delegating IUnknown
  // with one reference. kInvalidArg without outer or inner, kOutOfMemory.
  [[nodiscard]] static Result CreateAggregated(IUnknown* outer, IUnknown** inner);

  // IUnknown. In an aggregate these go to the outer object.
  Result QueryInterface(const Iid& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // IValues. Get succeeds only for a present property of that kind; a
  // string property is a buffer property. SetStringProperty wants a buffer
  // holding a text with its NUL (kInvalidArg otherwise) and stores a copy.
  Result SetUInt32Property(const char* name, uint32_t value) override;
  Result GetUInt32Property(const char* name, uint32_t* value) override;
  Result GetBufferProperty(const char* name, IBuffer** buffer) override;
  Result SetStringProperty(const char* name, IBuffer* text) override;

  // Host-only: the front end fills stream headers, tests read what the
  // plug-in wrote. A value replaces whatever the name held, of any kind.
  void SetUInt32(const std::string& name, uint32_t value);
  void SetBuffer(const std::string& name, const std::vector<uint8_t>& bytes);
  void SetString(const std::string& name, std::string_view text);
  std::optional<uint32_t> GetUInt32(const std::string& name) const;
  std::optional<std::vector<uint8_t>> GetBytes(const std::string& name) const;
  // The text of a buffer property (up to its NUL).
  std::optional<std::string> GetString(const std::string& name) const;
  bool Has(const std::string& name) const;
  // Whether the name was there.
  bool Remove(const std::string& name);
  std::vector<std::string> Names() const;

  // Failure injection: every call of `call` from now on returns `rc` and
  // changes nothing, until ClearFailures.
  void FailCalls(ValuesCall call, Result rc);
  void ClearFailures();

  // The Values behind a host pointer: its IValues (also one handed out by
  // an outer object), or the inner IUnknown that CreateAggregated gave. For
  // tests that read what the plug-in stored in its own set. Null for any
  // other object. Borrowed: valid while the caller's reference lives.
  static Values* From(IUnknown* object);

 private:
  // The inner object's own IUnknown: counts the Values itself.
  class InnerUnknown final : public IUnknown {
   public:
    explicit InnerUnknown(Values* owner) : owner_(owner) {}
    Result QueryInterface(const Iid& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    Values* owner() const { return owner_; }

   private:
    Values* const owner_;
  };

  struct Property {
    std::optional<uint32_t> number;  // a uint32 property
    ComRef<Buffer> buffer;           // a buffer or string property
  };

  explicit Values(IUnknown* outer);
  ~Values() override = default;

  Result OwnQueryInterface(const Iid& iid, void** out);
  // The injected failure of `call`, or kOk.
  Result InjectedFailure(ValuesCall call) const;

  // Not owned: in an aggregate the outer object owns this one; null for a
  // set of its own.
  IUnknown* const outer_;
  InnerUnknown inner_;

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  std::map<std::string, Property> properties_;
  std::map<ValuesCall, Result> failures_;
  // End of what `mutex_` guards.
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_OBJECTS_VALUES_H_
