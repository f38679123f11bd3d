// ref_count_test.cc: the shared reference count: the count each AddRef and
// Release returns, destruction exactly once at zero, a destructor that takes
// and drops a reference to its own object, and counting from many threads.
#include "contract/ref_count.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "contract/interface_table.h"
#include "contract/interfaces.h"

namespace kvx {
namespace {

class Counted final : public RefCounted<IUnknown> {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  Result QueryInterface(const Iid& iid, void** out) override {
    const InterfaceEntry table[] = {{&kIidUnknown, this}};
    return FindInterface(table, iid, out);
  }

 private:
  ~Counted() override {
    // A destructor that briefly takes and drops a reference to itself must
    // not delete the object a second time.
    AddRef();
    Release();
    ++*destroyed_;
  }
  int* destroyed_;
};

TEST(RefCount, CountsUpAndDownAndDestroysOnceAtZero) {
  int destroyed = 0;
  auto* object = new Counted(&destroyed);
  EXPECT_EQ(0, object->RefCountForTesting()) << "the creator takes the first reference";
  EXPECT_EQ(1u, object->AddRef());
  EXPECT_EQ(2u, object->AddRef());
  EXPECT_EQ(1u, object->Release());
  EXPECT_EQ(0, destroyed);
  EXPECT_EQ(0u, object->Release());
  EXPECT_EQ(1, destroyed) << "destroyed once, its own take-and-drop included";
}

TEST(RefCount, ManyThreadsTakingAndDroppingLeaveOneDestruction) {
  int destroyed = 0;
  auto* object = new Counted(&destroyed);
  (void)object->AddRef();
  constexpr int kThreads = 8;
  constexpr int kRounds = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([object] {
      for (int i = 0; i < kRounds; ++i) {
        (void)object->AddRef();
        (void)object->Release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(1, object->RefCountForTesting());
  EXPECT_EQ(0, destroyed);
  EXPECT_EQ(0u, object->Release());
  EXPECT_EQ(1, destroyed);
}

TEST(RefCountDeathTest, ReleaseAtZeroIsReportedAsADuplicateRelease) {
#ifdef NDEBUG
  GTEST_SKIP() << "the assertion is compiled out of this build";
#else
  RefCount count;
  EXPECT_DEATH((void)count.Decrement(), "duplicate release");
#endif
}

}  // namespace
}  // namespace kvx
