// host_census.h: HostTest, the fixture base of every test that uses host
// objects: it ends the test by checking that the host's census is back
// where it was when the test began, so a reference the plug-in (or the
// test) failed to release fails the test, with the leftovers named.
#ifndef KVX_TESTS_SUPPORT_HOST_CENSUS_H_
#define KVX_TESTS_SUPPORT_HOST_CENSUS_H_

#include <gtest/gtest.h>

#include <optional>

#include "host/com/accounting.h"
#include "tests/support/host_rig.h"

namespace kvx {
namespace host {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Fails the test when live objects or references differ from SetUp, or
  // when a host object was released more often than referenced.
  void TearDown() override;

  // The census at SetUp.
  const Census& censusAtStart() const { return mark_->start(); }

 private:
  std::optional<testing_support::CensusMark> mark_;  // from SetUp on
};

// Expects the census to equal `expected`, naming what lives otherwise.
::testing::AssertionResult CensusIs(const Census& expected);

}  // namespace host
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_HOST_CENSUS_H_
