// ref_count.h: the reference count of the plug-in's own objects, written once.
//
// A count starts at 0 at construction; the creator takes the first
// reference. AddRef is a relaxed increment: taking a new reference needs no
// ordering, since the caller already holds one that keeps the object alive.
// Release decrements with release order so that every write made through
// this reference happens before the count is seen to fall; the thread that
// reaches 0 takes an acquire fence before deleting, so it sees all of them.
// At 0 the count is set back to 1 before destruction, so a destructor that
// briefly takes and drops a reference to its own object cannot delete it a
// second time.
#ifndef KVX_CONTRACT_REF_COUNT_H_
#define KVX_CONTRACT_REF_COUNT_H_

#include <atomic>
#include <cassert>
#include <cstdint>

namespace kvx {

class RefCount {
 public:
  uint32_t Increment() {
    return static_cast<uint32_t>(count_.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  // Returns the count after the decrement; 0 means the caller must destroy.
  uint32_t Decrement() {
    int32_t before = count_.fetch_sub(1, std::memory_order_release);
    assert(before > 0 && "Release on an object whose count is already 0: a duplicate release");
    if (before == 1) {
      // Acquire before destroying, so every write made through the other
      // references happens before it: an acquire load of the count, which
      // every earlier release decrement's release sequence reaches, where a
      // stand-alone fence would do the same but ThreadSanitizer cannot see
      // fences and would report the destruction as a race.
      (void)count_.load(std::memory_order_acquire);
      count_.store(1, std::memory_order_relaxed);  // guard against re-entrant deletion
      return 0;
    }
    return static_cast<uint32_t>(before - 1);
  }
  int32_t Value() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> count_{0};
};

// AddRef and Release for an object that implements `Interfaces...`, in that
// base order (the first is the primary interface). One override serves every
// interface's slots. The destructor is virtual and protected: objects die
// only through Release.
template <class... Interfaces>
class RefCounted : public Interfaces... {
 public:
  uint32_t AddRef() override { return refCount_.Increment(); }
  uint32_t Release() override {
    uint32_t remaining = refCount_.Decrement();
    if (remaining == 0) delete this;
    return remaining;
  }
  int32_t RefCountForTesting() const { return refCount_.Value(); }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;
  // The count as it stands, for objects whose rules depend on being shared
  // (a buffer refuses to change while more than one owner holds it).
  int32_t ReferenceCount() const { return refCount_.Value(); }
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

 private:
  RefCount refCount_;
};

}  // namespace kvx

#endif  // KVX_CONTRACT_REF_COUNT_H_
