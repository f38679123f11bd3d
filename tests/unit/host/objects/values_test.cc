// values_test.cc: the host property set: kinds of property, strings as
// buffers, failure injection, and aggregation into an outer object the way
// the renderer aggregates its own set.
#include "host/objects/values.h"

#include <gtest/gtest.h>

#include "contract/interface_table.h"
#include "host/objects/object_factory.h"
#include "tests/support/host_census.h"

namespace kvx {
namespace host {
namespace {

using ValuesTest = HostTest;

// A property is readable only through the getter for its kind, and strings count as buffers. A
// wrong kind and an absent name give the same kFail, so a caller cannot tell them apart by the
// result.
TEST_F(ValuesTest, EachKindIsReadOnlyAsItself) {
  ComRef<Values> values = Values::Create();
  values->SetUInt32("Delay", 3000);
  values->SetString("SrcCodec", "codec");
  values->SetBuffer("OpaqueData", {1, 2, 3});

  struct Case {
    const char* name;
    bool asNumber;  // GetUInt32Property, else GetBufferProperty
    Result expected;
  };
  const Case kCases[] = {
      {"Delay", true, kOk},        {"Delay", false, kFail},       // a number has no buffer
      {"SrcCodec", true, kFail},   {"SrcCodec", false, kOk},      // a string is a buffer
      {"OpaqueData", true, kFail}, {"OpaqueData", false, kOk},
      {"Preroll", true, kFail},    {"Preroll", false, kFail},     // absent
      {"delay", true, kFail},                                      // names are exact
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.name << (c.asNumber ? " as number" : " as buffer"));
    if (c.asNumber) {
      // A marker value, so that a failed get which wrote even a zero would be noticed.
      uint32_t value = 0xDEADBEEF;
      EXPECT_EQ(c.expected, values->GetUInt32Property(c.name, &value));
      if (Failed(c.expected)) {
        EXPECT_EQ(0xDEADBEEFu, value) << "a failed get must not write";
      }
    } else {
      ComRef<IBuffer> buffer;
      EXPECT_EQ(c.expected, values->GetBufferProperty(c.name, buffer.Put()));
      // The buffer must be set exactly when the call succeeds; a failed get leaves nothing to
      // release.
      EXPECT_EQ(Succeeded(c.expected), static_cast<bool>(buffer));
    }
  }
}

// The stored bytes include the terminating NUL, so "Windows" takes eight bytes, while GetString
// gives the text back without it.
TEST_F(ValuesTest, StringPropertyIsABufferHoldingTextAndNul) {
  ComRef<Values> values = Values::Create();
  ComRef<Buffer> text = Buffer::CreateText("Windows");
  ASSERT_EQ(kOk, values->SetStringProperty("SrcCodec", text.Get()));
  // One reference is the test's own `text`; a set that kept the caller's buffer would make it two.
  EXPECT_EQ(1, text->ReferenceCount()) << "the set keeps a copy, not the caller's buffer";

  ComRef<IBuffer> stored;
  ASSERT_EQ(kOk, values->GetBufferProperty("SrcCodec", stored.Put()));
  EXPECT_EQ((std::vector<uint8_t>{'W', 'i', 'n', 'd', 'o', 'w', 's', 0}), BufferBytes(stored.Get()));
  // Handed out shared: the property cannot be changed through it.
  const uint8_t other[] = {'x', 0};
  EXPECT_EQ(kWrongState, stored->Assign(other, sizeof other));
  EXPECT_EQ("Windows", values->GetString("SrcCodec").value_or("<absent>"));
}

// A text needs exactly one NUL, as its last byte. The three samples are empty, unterminated, and
// terminated but with another NUL inside, where a reader of C strings would stop after "a". A
// refused call also creates no property.
TEST_F(ValuesTest, StringPropertyWithoutItsNulIsRefused) {
  ComRef<Values> values = Values::Create();
  const std::vector<std::vector<uint8_t>> kNotTexts = {{}, {'a', 'b'}, {'a', 0, 'b', 0}};
  for (const std::vector<uint8_t>& bytes : kNotTexts) {
    ComRef<Buffer> buffer = Buffer::CreateFrom(bytes);
    EXPECT_EQ(kInvalidArg, values->SetStringProperty("Name", buffer.Get()));
  }
  EXPECT_EQ(kInvalidArg, values->SetStringProperty("Name", nullptr));
  EXPECT_FALSE(values->Has("Name"));
}

// One name holds one property, whatever its kind: storing the number drops the text instead of
// keeping both. Remove reports whether there was something to remove, so the second call gives
// false.
TEST_F(ValuesTest, ValueReplacesAnyKindUnderTheSameName) {
  ComRef<Values> values = Values::Create();
  values->SetString("Preroll", "text");
  ASSERT_EQ(kOk, values->SetUInt32Property("Preroll", 2000));
  EXPECT_EQ(2000u, values->GetUInt32("Preroll").value_or(0));
  EXPECT_FALSE(values->GetString("Preroll").has_value());
  EXPECT_TRUE(values->Remove("Preroll"));
  EXPECT_FALSE(values->Remove("Preroll"));
  EXPECT_FALSE(values->Has("Preroll"));
}

TEST_F(ValuesTest, InjectedFailureChangesNothing) {
  ComRef<Values> values = Values::Create();
  values->SetUInt32("Preroll", 100);
  // Failures are set per kind of call and last until ClearFailures. The reads through GetUInt32
  // and the SetString below are not affected.
  values->FailCalls(ValuesCall::kSetUInt32, kOutOfMemory);
  values->FailCalls(ValuesCall::kGetBuffer, kFail);
  EXPECT_EQ(kOutOfMemory, values->SetUInt32Property("Preroll", 7500));
  EXPECT_EQ(100u, values->GetUInt32("Preroll").value_or(0));
  // The property has to exist, or the kFail below could simply mean that the name is absent.
  values->SetString("Name", "n");
  IBuffer* junk = reinterpret_cast<IBuffer*>(0x1);
  EXPECT_EQ(kFail, values->GetBufferProperty("Name", &junk));
  EXPECT_EQ(nullptr, junk);
  values->ClearFailures();
  EXPECT_EQ(kOk, values->SetUInt32Property("Preroll", 7500));
}

// ---------------------------------------------------------------------------
// Aggregation.

// An outer object that aggregates a property set exactly as the renderer
// does: it creates the inner part through the factory with itself as the
// outer, forwards every interface it does not know to the inner IUnknown,
// and releases that IUnknown in its destructor.
class Outer final : public IUnknown {
 public:
  // The count starts at 0, so the outer takes its first reference before the inner part is
  // created. Otherwise a passing AddRef and Release on the outer during creation would bring the
  // count back to 0 and delete it half built. The caller receives that one reference.
  static Outer* Create(ObjectFactory& factory) {
    Outer* outer = new Outer;
    outer->AddRef();
    EXPECT_EQ(kOk, factory.CreateAggregated(kClsidValues, outer->inner_.Put(), outer));
    return outer;
  }
  // The outer answers IUnknown itself, which keeps its identity distinct from the inner part's.
  // Anything else goes to the inner IUnknown, if there is one yet, and a reference obtained that
  // way on IValues is counted on the outer.
  Result QueryInterface(const Iid& iid, void** out) override {
    const InterfaceEntry table[] = {{&kIidUnknown, this}};
    Result rc = FindInterface(table, iid, out);
    if (rc == kNoInterface && inner_) return inner_->QueryInterface(iid, out);
    return rc;
  }
  uint32_t AddRef() override { return ++count_; }
  uint32_t Release() override {
    // Kept in a local because count_ is gone once the object has deleted itself.
    uint32_t left = --count_;
    if (left == 0) delete this;
    return left;
  }
  IUnknown* inner() const { return inner_.Get(); }
  uint32_t count() const { return count_; }
  static int live;

 private:
  Outer() { ++live; }
  ~Outer() {
    // This releases the inner part's own IUnknown, which has a separate count, so it does not call
    // back into the outer's Release during destruction.
    inner_.Reset();
    --live;
  }
  uint32_t count_ = 0;
  ComRef<IUnknown> inner_;
};
int Outer::live = 0;

class ValuesAggregation : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    factory_ = ObjectFactory::Create();
    outer_ = Outer::Create(*factory_.Get());
    ASSERT_NE(nullptr, outer_->inner());
    // From gives the concrete set behind the IUnknown without adding a reference, so the tests can
    // read its count undisturbed.
    inner_ = Values::From(outer_->inner());
    ASSERT_NE(nullptr, inner_);
  }
  void TearDown() override {
    // Null when a test has already given up the creator's reference itself.
    if (outer_ != nullptr) outer_->Release();
    factory_.Reset();
    EXPECT_EQ(0, Outer::live);
    HostTest::TearDown();
  }
  ComRef<ObjectFactory> factory_;
  Outer* outer_ = nullptr;  // the test's one reference; released in TearDown
  Values* inner_ = nullptr;  // borrowed: lives as long as the outer
};

// An aggregated set has two faces. Its inner IUnknown, held by the outer alone, counts and answers
// for the set itself; its IValues, handed to clients, passes both on to the outer.
TEST_F(ValuesAggregation, InnerUnknownIsItsOwnIdentity) {
  IUnknown* innerUnknown = outer_->inner();
  ComRef<IUnknown> again;
  ASSERT_EQ(kOk, innerUnknown->QueryInterface(kIidUnknown, again.PutVoid()));
  EXPECT_EQ(innerUnknown, again.Get()) << "the inner IUnknown answers IUnknown with itself";
  EXPECT_NE(static_cast<IUnknown*>(outer_), again.Get());
  // One reference is the outer's inner_, the other is `again`.
  EXPECT_EQ(2, inner_->ReferenceCount()) << "its count is the set's own";
  EXPECT_EQ(1u, outer_->count()) << "and leaves the outer alone";
}

TEST_F(ValuesAggregation, ValuesInterfaceDelegatesCountingAndQueriesToOuter) {
  ComRef<IValues> values;
  ASSERT_EQ(kOk, outer_->inner()->QueryInterface(kIidValues, values.PutVoid()));
  // The creator's reference plus `values`. The set's own count stays at 1, held by inner_.
  EXPECT_EQ(2u, outer_->count()) << "the reference on IValues is the outer's";
  EXPECT_EQ(1, inner_->ReferenceCount());

  values->AddRef();
  EXPECT_EQ(3u, outer_->count());
  values->Release();
  EXPECT_EQ(2u, outer_->count());

  ComRef<IUnknown> identity;
  // A client that compares objects by their IUnknown must see one object, whichever interface it
  // started from. This query adds a reference to the outer too, dropped again by the Reset below.
  ASSERT_EQ(kOk, values->QueryInterface(kIidUnknown, identity.PutVoid()));
  EXPECT_EQ(static_cast<IUnknown*>(outer_), identity.Get()) << "IValues gives the outer's identity";
  identity.Reset();

  // Works as a property set all the same.
  ASSERT_EQ(kOk, values->SetUInt32Property("SrcBitRate", 128000));
  EXPECT_EQ(128000u, inner_->GetUInt32("SrcBitRate").value_or(0));
}

// The outer's table lacks IValues, so the query falls through to the inner part and returns the
// set's own interface, not a wrapper. An interface neither part knows gives kNoInterface and a
// null pointer.
TEST_F(ValuesAggregation, OuterAnswersValuesThroughTheInnerPart) {
  ComRef<IValues> values;
  ASSERT_EQ(kOk, outer_->QueryInterface(kIidValues, values.PutVoid()));
  EXPECT_EQ(static_cast<IValues*>(inner_), values.Get());
  EXPECT_EQ(2u, outer_->count());
  void* junk = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(kNoInterface, outer_->QueryInterface(kIidBuffer, &junk));
  EXPECT_EQ(nullptr, junk);
}

// Clients holding only IValues must keep the whole aggregate alive, since the set is destroyed
// together with its outer.
TEST_F(ValuesAggregation, HeldValuesKeepsOuterAliveUntilItsLastRelease) {
  IValues* values = nullptr;
  ASSERT_EQ(kOk, outer_->QueryInterface(kIidValues, reinterpret_cast<void**>(&values)));
  outer_->Release();  // the creator's own reference goes
  // Cleared so that TearDown does not release the same reference again.
  outer_ = nullptr;
  EXPECT_EQ(1, Outer::live) << "the IValues reference holds the outer";
  EXPECT_EQ(kOk, values->SetUInt32Property("Preroll", 1));
  // Passed on to the outer, whose count goes from 1 to 0: it deletes itself and, with it, the set.
  // `values` and inner_ both dangle from here on.
  EXPECT_EQ(0u, values->Release());
  EXPECT_EQ(0, Outer::live);  // and the inner part went with it: the census says so
}

// Aggregation needs an outer, and a class that supports it: the factory makes buffers on their own
// but not as an inner part. Both refusals overwrite the junk pointer with null, so a caller never
// releases garbage.
TEST_F(ValuesAggregation, NoOuterIsRefused) {
  IUnknown* inner = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(kInvalidArg, factory_->CreateAggregated(kClsidValues, &inner, nullptr));
  EXPECT_EQ(nullptr, inner);
  inner = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(kFail, factory_->CreateAggregated(kClsidBuffer, &inner, outer_));
  EXPECT_EQ(nullptr, inner);
}

}  // namespace
}  // namespace host
}  // namespace kvx
