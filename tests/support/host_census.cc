// host_census.cc: the census check at the end of every host test.
#include "tests/support/host_census.h"

namespace kvx {
namespace host {

::testing::AssertionResult CensusIs(const Census& expected) {
  Census now = CurrentCensus();
  // Both counts matter: one extra reference to an object already alive leaves liveObjects equal
  // and shows only in references.
  if (now.liveObjects == expected.liveObjects && now.references == expected.references) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "host census: " << now.liveObjects << " live objects with " << now.references
         << " references, expected " << expected.liveObjects << " with " << expected.references
         << "; alive: " << DescribeLiveObjects();
}

// A fixture overriding SetUp must still call this before making host objects, since TearDown
// dereferences the mark.
void HostTest::SetUp() { mark_.emplace(); }

void HostTest::TearDown() {
  // Host objects held by a derived fixture must be released before this runs, or they count as
  // leftovers.
  EXPECT_TRUE(CensusIs(mark_->start())) << "something was not released";
  EXPECT_TRUE(mark_->NoOverRelease())
      << "a host object was released more often than it was referenced";
}

}  // namespace host
}  // namespace kvx
