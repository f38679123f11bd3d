// object_factory_test.cc: the host factory's classes, registration and
// scripted failures.
#include "host/objects/object_factory.h"

#include <gtest/gtest.h>

#include "host/objects/buffer.h"
#include "tests/support/host_census.h"

namespace kvx {
namespace host {
namespace {

using ObjectFactoryTest = HostTest;

TEST_F(ObjectFactoryTest, MakesBuffersAndValuesWithOneReference) {
  ComRef<ObjectFactory> factory = ObjectFactory::Create();
  struct Case {
    const Iid* classId;
    const Iid* answers;  // the interface the made object must also answer
  };
  const Case kCases[] = {{&kClsidBuffer, &kIidBuffer}, {&kClsidValues, &kIidValues}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(IidName(*c.classId));
    const Census before = CurrentCensus();
    ComRef<IUnknown> made;
    ASSERT_EQ(kOk, factory->CreateInstance(*c.classId, made.PutVoid()));
    EXPECT_EQ(before.references + 1, CurrentCensus().references) << "exactly one reference";
    // The pointer is the named interface: asking it for that interface
    // gives the same pointer back.
    ComRef<IUnknown> same;
    ASSERT_EQ(kOk, made->QueryInterface(*c.answers, same.PutVoid()));
    EXPECT_EQ(made.Get(), same.Get());
  }
}

TEST_F(ObjectFactoryTest, UnknownClassIsRefusedWithNullOut) {
  ComRef<ObjectFactory> factory = ObjectFactory::Create();
  void* junk = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(kFail, factory->CreateInstance(kClsidDllAccess, &junk));
  EXPECT_EQ(nullptr, junk);
  EXPECT_EQ(kInvalidArg, factory->CreateInstance(kClsidBuffer, nullptr));
}

TEST_F(ObjectFactoryTest, RegisteredClassIsMadeWithoutTheFactoryLock) {
  ComRef<ObjectFactory> factory = ObjectFactory::Create();
  ObjectFactory* self = factory.Get();
  // A maker that uses the factory itself: it would deadlock if the factory
  // called it with its lock held.
  factory->Register(kClsidDllAccess, [self](void** out) {
    return self->CreateInstance(kClsidBuffer, out);
  });
  ComRef<IBuffer> made;
  ASSERT_EQ(kOk, factory->CreateInstance(kClsidDllAccess, made.PutVoid()));
  EXPECT_TRUE(made);
  // A maker that claims success but makes nothing is a failure.
  factory->Register(kClsidDllAccess, [](void**) { return kOk; });
  void* junk = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(kFail, factory->CreateInstance(kClsidDllAccess, &junk));
  EXPECT_EQ(nullptr, junk);
}

TEST_F(ObjectFactoryTest, ScriptedFailures) {
  ComRef<ObjectFactory> factory = ObjectFactory::Create();
  // The second buffer from now fails; values calls do not count.
  factory->FailNthCreateInstance(2, kOutOfMemory, kClsidBuffer);
  struct Step {
    const Iid* classId;
    Result expected;
  };
  const Step kSteps[] = {
      {&kClsidBuffer, kOk}, {&kClsidValues, kOk}, {&kClsidBuffer, kOutOfMemory},
      {&kClsidBuffer, kOk},  // only the one call fails
  };
  for (const Step& s : kSteps) {
    ComRef<IUnknown> made;
    EXPECT_EQ(s.expected, factory->CreateInstance(*s.classId, made.PutVoid()));
    EXPECT_EQ(Succeeded(s.expected), static_cast<bool>(made));
  }
  EXPECT_EQ(4, factory->InstanceRequestCount()) << "failed calls are counted too";
  EXPECT_TRUE(factory->InstanceRequests().empty()) << "no record unless asked for";

  factory->FailEveryCreateInstance(kFail);
  for (int i = 0; i < 3; ++i) {
    ComRef<IUnknown> made;
    EXPECT_EQ(kFail, factory->CreateInstance(kClsidValues, made.PutVoid()));
  }
  factory->FailCreateAggregated(kOutOfMemory);
  IUnknown* inner = nullptr;
  EXPECT_EQ(kOutOfMemory, factory->CreateAggregated(kClsidValues, &inner, factory.Get()));
  EXPECT_EQ(nullptr, inner);

  factory->ClearFailures();
  ComRef<IUnknown> made;
  EXPECT_EQ(kOk, factory->CreateInstance(kClsidValues, made.PutVoid()));
}

}  // namespace
}  // namespace host
}  // namespace kvx
