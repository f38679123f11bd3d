// host_context_test.cc: what the host context answers, what it withholds,
// offered services, and that it leaves nothing behind.
#include "host/objects/host_context.h"

#include <gtest/gtest.h>

#include "host/objects/buffer.h"
#include "tests/support/host_census.h"

namespace kvx {
namespace host {
namespace {

using HostContextTest = HostTest;

// One row for each service the tests switch off: the id to query and the flag that controls it.
// The name serves the trace output.
struct Service {
  const char* name;
  const Iid* iid;
  // A pointer to member, so that one loop can clear a different flag in each round through
  // features.*withheld.feature.
  bool HostFeatures::*feature;
};
const Service kServices[] = {
    {"IObjectFactory", &kIidObjectFactory, &HostFeatures::objectFactory},
    {"IErrorMessages", &kIidErrorMessages, &HostFeatures::errorMessages},
    {"IUpgradeRequests", &kIidUpgradeRequests, &HostFeatures::upgradeRequests},
};

// Gives the address a query for iid must return. The cast goes through the named interface first,
// since that decides which IUnknown is meant. An id other than the first two falls through to the
// upgrade requests, so a new row in kServices needs its own branch here.
IUnknown* Expected(HostContext& context, const Iid& iid) {
  if (IidEquals(iid, kIidObjectFactory)) return static_cast<IObjectFactory*>(&context.factory());
  if (IidEquals(iid, kIidErrorMessages)) return static_cast<IErrorMessages*>(&context.errors());
  return static_cast<IUpgradeRequests*>(&context.upgrades());
}

// Runs all nine pairs: each round withholds one service and checks that it is refused while the
// other two still answer.
TEST_F(HostContextTest, EachServiceIsAnsweredOrWithheld) {
  for (const Service& withheld : kServices) {
    HostFeatures features;
    features.*withheld.feature = false;
    ComRef<HostContext> context = HostContext::Create(features);
    for (const Service& s : kServices) {
      SCOPED_TRACE(::testing::Message() << s.name << " with " << withheld.name << " withheld");
      void* out = reinterpret_cast<void*>(0x1);  // junk the call must clear
      Result rc = context->QueryInterface(*s.iid, &out);
      // Both loops walk kServices by reference, so equal addresses mean the same row.
      if (&s == &withheld) {
        EXPECT_EQ(kNoInterface, rc);
        EXPECT_EQ(nullptr, out);
      } else {
        ASSERT_EQ(kOk, rc);
        EXPECT_EQ(Expected(*context.Get(), *s.iid), out);
        // The answer arrived as a raw pointer with a reference of its own, which no ComRef will
        // give back.
        static_cast<IUnknown*>(out)->Release();
      }
    }
  }
}

TEST_F(HostContextTest, IdentityAndUnknownInterfaces) {
  ComRef<HostContext> context = HostContext::Create();
  ComRef<IUnknown> unknown;
  ASSERT_EQ(kOk, context->QueryInterface(kIidUnknown, unknown.PutVoid()));
  EXPECT_EQ(static_cast<IUnknown*>(context.Get()), unknown.Get());
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(kNoInterface, context->QueryInterface(kIidRenderer, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(kInvalidArg, context->QueryInterface(kIidObjectFactory, nullptr));
}

TEST_F(HostContextTest, FeaturesCanChangeLater) {
  // The braces fill the flags in order of declaration, so false lands on the first one; the next
  // line shows that this is the factory's.
  ComRef<HostContext> context = HostContext::Create(HostFeatures{false, true, true});
  EXPECT_FALSE(QueryAs<IObjectFactory>(context.Get(), kIidObjectFactory));
  // Default features offer the factory again, and the existing context follows without being
  // rebuilt.
  context->SetFeatures(HostFeatures{});
  EXPECT_TRUE(QueryAs<IObjectFactory>(context.Get(), kIidObjectFactory));
}

TEST_F(HostContextTest, OfferedServiceStandsInFrontAndCanBeWithdrawn) {
  ComRef<HostContext> context = HostContext::Create();
  ComRef<Buffer> fake = Buffer::Create();  // any host object serves as a service
  // Retain takes a separate reference for the offer, so fake keeps its own and can be counted at
  // the end.
  context->Offer(kIidRenderer, ComRef<IUnknown>::Retain(fake.Get()));
  ComRef<IUnknown> got;
  ASSERT_EQ(kOk, context->QueryInterface(kIidRenderer, got.PutVoid()));
  EXPECT_EQ(static_cast<IUnknown*>(fake.Get()), got.Get());
  got.Reset();

  // In front of the context's own factory.
  context->Offer(kIidObjectFactory, ComRef<IUnknown>::Retain(fake.Get()));
  ASSERT_EQ(kOk, context->QueryInterface(kIidObjectFactory, got.PutVoid()));
  EXPECT_EQ(static_cast<IUnknown*>(fake.Get()), got.Get());
  got.Reset();

  // An empty reference withdraws the offer. The context's own factory then answers again, whereas
  // the renderer id, withdrawn below, has nothing behind it and goes unanswered.
  context->Offer(kIidObjectFactory, {});
  ASSERT_EQ(kOk, context->QueryInterface(kIidObjectFactory, got.PutVoid()));
  EXPECT_EQ(static_cast<IUnknown*>(static_cast<IObjectFactory*>(&context->factory())), got.Get());
  got.Reset();
  context->Offer(kIidRenderer, {});
  EXPECT_FALSE(QueryAs<IUnknown>(context.Get(), kIidRenderer));
  // The one reference left is the test's own.
  EXPECT_EQ(1, fake->ReferenceCount()) << "withdrawn offers are released";
}

// The fixture's census check is the assertion: a context with everything
// handed out and given back leaves no object behind, so its sub-objects do
// not hold it in a cycle.
TEST_F(HostContextTest, ReleasingTheContextFreesEverything) {
  ComRef<HostContext> context = HostContext::Create();
  ComRef<IObjectFactory> factory = QueryAs<IObjectFactory>(context.Get(), kIidObjectFactory);
  ComRef<IErrorMessages> errors = QueryAs<IErrorMessages>(context.Get(), kIidErrorMessages);
  ASSERT_TRUE(factory && errors);
  EXPECT_EQ(kOk, errors->Report(7, 0, 5, "text", nullptr));
  // The services are given back before the context, so this does not cover a service that outlives
  // its context.
  factory.Reset();
  errors.Reset();
  context.Reset();
}

}  // namespace
}  // namespace host
}  // namespace kvx
