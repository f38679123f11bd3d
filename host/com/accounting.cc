// accounting.cc: the census counters and the list of live host objects.
#include "host/com/accounting.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace kvx {
namespace host {
namespace {

// Constant-initialised, so objects made during static initialisation of
// another file are counted correctly too.
std::atomic<int32_t> gLiveObjects{0};
std::atomic<int32_t> gReferences{0};
std::atomic<int32_t> gOverReleases{0};
std::atomic<bool> gCounting{true};

// The list of live entries exists only for DescribeLiveObjects. A function
// static so that it is constructed before the first entry joins it.
struct LiveList {
  std::mutex mutex;
  CensusEntry* head = nullptr;  // everything below is accessed under `mutex`
};

LiveList& Live() {
  static LiveList* list = new LiveList;  // never destroyed: objects may outlive static teardown
  return *list;
}

}  // namespace

Census CurrentCensus() {
  return Census{gLiveObjects.load(std::memory_order_acquire),
                gReferences.load(std::memory_order_acquire)};
}

void SetCensusCounting(bool counting) { gCounting.store(counting, std::memory_order_relaxed); }

bool CensusCounting() { return gCounting.load(std::memory_order_relaxed); }

int32_t OverReleaseCount() { return gOverReleases.load(std::memory_order_acquire); }

std::string DescribeLiveObjects() {
  struct Tally {
    int objects = 0;
    int32_t references = 0;
  };
  std::map<std::string, Tally> byName;
  {
    LiveList& live = Live();
    std::lock_guard<std::mutex> guard(live.mutex);
    for (CensusEntry* e = live.head; e != nullptr; e = e->next_) {
      Tally& t = byName[e->name()];
      t.objects += 1;
      int32_t refs = e->references();
      // A dying object's guard reference is not an outstanding one.
      if (e->dying_.load(std::memory_order_relaxed) && refs > 0) refs -= 1;
      t.references += refs;
    }
  }
  if (byName.empty()) return "none";
  std::string text;
  for (const auto& [name, tally] : byName) {
    if (!text.empty()) text += ", ";
    text += name + " x" + std::to_string(tally.objects) + " (refs " +
            std::to_string(tally.references) + ")";
  }
  return text;
}

CensusEntry::CensusEntry(const char* name)
    : name_(name != nullptr ? name : "unnamed"), counted_(CensusCounting()) {
  if (!counted_) return;
  LiveList& live = Live();
  std::lock_guard<std::mutex> guard(live.mutex);
  next_ = live.head;
  if (next_ != nullptr) next_->previous_ = this;
  live.head = this;
  gLiveObjects.fetch_add(1, std::memory_order_acq_rel);
}

CensusEntry::~CensusEntry() {
  if (!counted_) return;
  // References still counted on an object destroyed other than by its last
  // Release (a creation that failed before anyone held it) leave with it.
  int32_t counted = count_.load(std::memory_order_acquire);
  if (dying_.load(std::memory_order_acquire)) counted -= 1;
  if (counted > 0) gReferences.fetch_sub(counted, std::memory_order_acq_rel);

  LiveList& live = Live();
  std::lock_guard<std::mutex> guard(live.mutex);
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  } else {
    live.head = next_;
  }
  if (next_ != nullptr) next_->previous_ = previous_;
  gLiveObjects.fetch_sub(1, std::memory_order_acq_rel);
}

// Taking a new reference needs no ordering: the caller already holds one
// that keeps the object alive. The census counter is only read by tests
// after their threads have finished.
uint32_t CensusEntry::Increment() {
  if (counted_) gReferences.fetch_add(1, std::memory_order_relaxed);
  return static_cast<uint32_t>(count_.fetch_add(1, std::memory_order_relaxed) + 1);
}

// The decrement has release order so that every write made through this
// reference happens before the count is seen to fall; the thread that
// reaches 0 loads the count with acquire order before destroying, so it
// sees them all.
// A compare-and-swap loop, not a plain subtraction, so that a duplicate
// release can be refused without the count ever going below 0.
uint32_t CensusEntry::Decrement(bool* destroy) {
  *destroy = false;
  // Read before the count falls: once it has, another thread's release may
  // destroy the object at any moment.
  const bool counted = counted_;
  int32_t before = count_.load(std::memory_order_relaxed);
  do {
    if (before <= 0) {
      gOverReleases.fetch_add(1, std::memory_order_acq_rel);
      std::fprintf(stderr, "host: %s released more often than it was referenced\n", name_);
      return 0;
    }
  } while (!count_.compare_exchange_weak(before, before - 1, std::memory_order_release,
                                         std::memory_order_relaxed));
  if (counted) gReferences.fetch_sub(1, std::memory_order_release);
  if (before != 1) return static_cast<uint32_t>(before - 1);

  // An acquire load of the count rather than a fence: every release
  // decrement's release sequence reaches it, and ThreadSanitizer, which
  // cannot see fences, sees this.
  (void)count_.load(std::memory_order_acquire);
  dying_.store(true, std::memory_order_relaxed);
  count_.store(1, std::memory_order_relaxed);  // guard against re-entrant destruction
  *destroy = true;
  return 0;
}

}  // namespace host
}  // namespace kvx
