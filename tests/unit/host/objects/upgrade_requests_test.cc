// upgrade_requests_test.cc: the component-request sink's record.
#include "host/objects/upgrade_requests.h"

#include <gtest/gtest.h>

#include "host/objects/buffer.h"
#include "tests/support/host_census.h"

namespace kvx {
namespace host {
namespace {

using UpgradeRequestsTest = HostTest;

// Files one request with a NUL-terminated identifier and one without, then reads both back in call
// order. The missing NUL is noted in identifierIsText rather than refused, so the sink still
// returns kOk and keeps the three bytes as "wma".
TEST_F(UpgradeRequestsTest, RecordsTheIdentifierAndWhetherItWasAText) {
  ComRef<UpgradeRequests> upgrades = UpgradeRequests::Create();
  ComRef<Buffer> text = Buffer::CreateText("audio/x-kv-wma");
  ComRef<Buffer> bare = Buffer::CreateFrom({'w', 'm', 'a'});  // no NUL: a fault of the caller
  EXPECT_EQ(kOk, upgrades->AddRequest(0, text.Get(), 0, 0));
  EXPECT_EQ(kOk, upgrades->AddRequest(3, bare.Get(), 4, 5));
  // A null identifier is refused and leaves no record, which is why two requests are expected
  // below, not three.
  EXPECT_EQ(kInvalidArg, upgrades->AddRequest(0, nullptr, 0, 0));

  std::vector<UpgradeRequest> requests = upgrades->Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("audio/x-kv-wma", requests[0].identifier);
  EXPECT_TRUE(requests[0].identifierIsText);
  EXPECT_EQ("wma", requests[1].identifier);
  EXPECT_FALSE(requests[1].identifierIsText);
  EXPECT_EQ(3u, requests[1].kind);
  EXPECT_EQ(4u, requests[1].flags);
  EXPECT_EQ(5u, requests[1].extra);
  // The one reference left is the test's own, so the recorded identifier must be a copy.
  EXPECT_EQ(1, text->ReferenceCount()) << "the identifier buffer is not kept";
}

TEST_F(UpgradeRequestsTest, ScriptedResultIsAnsweredAndTheRequestStillRecorded) {
  ComRef<UpgradeRequests> upgrades = UpgradeRequests::Create();
  // The scripted result replaces only the answer: a failing AddRequest still adds its record.
  upgrades->SetResult(kFail);
  ComRef<Buffer> text = Buffer::CreateText("wma9");
  EXPECT_EQ(kFail, upgrades->AddRequest(0, text.Get(), 0, 0));
  EXPECT_EQ(std::vector<std::string>{"wma9"}, upgrades->Identifiers());
}

}  // namespace
}  // namespace host
}  // namespace kvx
