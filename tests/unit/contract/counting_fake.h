// counting_fake.h: CountingFake, a test object that tallies AddRef, Release
// and destruction, so that a holder or a walker that takes or drops one
// reference too many shows as unequal counts.
#ifndef KVX_TESTS_UNIT_CONTRACT_COUNTING_FAKE_H_
#define KVX_TESTS_UNIT_CONTRACT_COUNTING_FAKE_H_

#include <cstdint>

#include "contract/interface_table.h"
#include "contract/interfaces.h"

namespace kvx::testing {

struct Tally {
  int addRefs = 0;
  int releases = 0;
  int destroyed = 0;
};

// Starts with one reference (the test's). Answers IUnknown and IBuffer's
// identifier through the shared walker; a QueryInterface told to fail
// leaves `junk` in the out-parameter, as a careless callee would.
class CountingFake final : public IUnknown {
 public:
  explicit CountingFake(Tally* tally) : tally_(tally) {}

  Result QueryInterface(const Iid& iid, void** out) override {
    if (failWithJunk != nullptr) {
      *out = failWithJunk;
      return kFail;
    }
    const InterfaceEntry table[] = {{&kIidUnknown, this}, {&kIidBuffer, this}};
    return FindInterface(table, iid, out);
  }
  uint32_t AddRef() override {
    ++tally_->addRefs;
    return static_cast<uint32_t>(++count_);
  }
  // Out of line, so that the compiler does not follow the delete into the
  // callers and take a later, legitimate use for a use after free.
  __attribute__((noinline)) uint32_t Release() override {
    ++tally_->releases;
    const int32_t left = --count_;
    if (left == 0) {
      ++tally_->destroyed;
      delete this;
    }
    return static_cast<uint32_t>(left);
  }

  void* failWithJunk = nullptr;

 private:
  ~CountingFake() = default;
  Tally* tally_;
  int32_t count_ = 1;
};

}  // namespace kvx::testing

#endif  // KVX_TESTS_UNIT_CONTRACT_COUNTING_FAKE_H_
