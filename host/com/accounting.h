// accounting.h: the reference host's census of its own objects, and
// HostObject, the base that gives every host object its AddRef and Release.
//
// Every host object counts itself while it lives and counts every reference
// taken on it, process-wide, so that a test can end by asserting that the
// plug-in released everything it was given or created: one missing Release
// leaves the census above where it started. A player that is not a test may
// switch the census off (SetCensusCounting): its objects then keep only
// their own reference counts, which is all that AddRef and Release need. The census is thread-safe: the
// counters are atomics and the list of live objects (kept only so that a
// failing test can say what leaked) sits under its own mutex. Any thread may
// create, reference and release host objects.
#ifndef KVX_HOST_COM_ACCOUNTING_H_
#define KVX_HOST_COM_ACCOUNTING_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "contract/interfaces.h"

namespace kvx {
namespace host {

// What the census counts right now, over every host object in the process.
struct Census {
  int32_t liveObjects;  // host objects constructed and not yet destroyed
  int32_t references;   // references outstanding on them, summed
};

Census CurrentCensus();

// Whether host objects made from now on join the census (on from the start).
// An object keeps what it was made with: one made while counting leaves the
// census when it dies, one made while not counting never joins it. Tests
// leave it on; a player that does not read the census back switches it off
// before it makes its first host object and saves a shared counter update on
// every AddRef and Release and a locked list update for every object.
void SetCensusCounting(bool counting);
bool CensusCounting();

// The live host objects grouped by name, for a failing test's message:
// "Values x1 (refs 2), Buffer x3 (refs 3)"; "none" when nothing lives.
std::string DescribeLiveObjects();

// How many times, since the process started, a host object was released
// while its count was already 0: a duplicate release by the caller. Such a
// release is refused (the object is not destroyed a second time) and
// counted here; tests assert that it did not grow.
int32_t OverReleaseCount();

// One live object's entry in the census. It joins the census at
// construction and leaves it at destruction; in between, Increment and
// Decrement keep its own count and the process-wide one in step.
class CensusEntry {
 public:
  explicit CensusEntry(const char* name);
  ~CensusEntry();
  CensusEntry(const CensusEntry&) = delete;
  CensusEntry& operator=(const CensusEntry&) = delete;

  // Adds one reference; returns the new count.
  uint32_t Increment();
  // Drops one reference; returns the count after it. 0 means the caller
  // must destroy the object. At 0 the count is set back to 1 (and no longer
  // counted in the census), so a destructor that briefly takes and drops a
  // reference to its own object cannot destroy it a second time. A release
  // at 0 is refused, counted in OverReleaseCount() and answered with 0
  // without asking for destruction: the caller sees its mistake in the
  // census, not as a double free.
  uint32_t Decrement(bool* destroy);

  const char* name() const { return name_; }
  int32_t references() const { return count_.load(std::memory_order_relaxed); }

 private:
  friend std::string DescribeLiveObjects();

  const char* const name_;  // static text naming the kind of object
  const bool counted_;      // whether it joined the census (CensusCounting)
  std::atomic<int32_t> count_{0};
  // Set once the count has reached 0 and destruction began: the guard
  // reference it then carries is not an outstanding one.
  std::atomic<bool> dying_{false};
  // The intrusive list of live entries, under the census mutex.
  CensusEntry* previous_ = nullptr;
  CensusEntry* next_ = nullptr;
};

// AddRef and Release for a host object that implements `Interfaces...` (the
// first is its primary interface), counted in the census under `name`.
// QueryInterface is the derived class's: it lists what the object answers.
// The count starts at 0; whoever creates the object takes the first
// reference (the Create functions hand out a ComRef that holds it). Objects
// die only through Release, so the destructor is protected.
template <class... Interfaces>
class HostObject : public Interfaces... {
 public:
  uint32_t AddRef() override { return entry_.Increment(); }
  uint32_t Release() override {
    bool destroy = false;
    uint32_t remaining = entry_.Decrement(&destroy);
    if (destroy) delete this;
    return remaining;
  }

  // References outstanding on this object, for tests and for objects whose
  // rules depend on being shared (a buffer refuses to change while shared).
  int32_t ReferenceCount() const { return entry_.references(); }

  HostObject(const HostObject&) = delete;
  HostObject& operator=(const HostObject&) = delete;

 protected:
  explicit HostObject(const char* name) : entry_(name) {}
  virtual ~HostObject() = default;

 private:
  CensusEntry entry_;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_COM_ACCOUNTING_H_
