// host_objects_test.cc: obtaining buffers, property sets and component
// requests from the host, on every failure path with no reference left
// behind (the census of HostTest checks each test).
#include "plugin/support/host_objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/objects/buffer.h"
#include "host/objects/host_context.h"
#include "host/objects/values.h"
#include "tests/support/host_census.h"

namespace kvx {
namespace {

using host::Buffer;
using host::BufferBytes;
using host::HostContext;
using host::HostFeatures;

// A host buffer holding "old", as the caller's in/out holder has it.
ComRef<IBuffer> HeldBuffer() {
  ComRef<Buffer> held = Buffer::CreateText("old");
  // Retain adds a reference of its own, so when the local one goes at the return, the caller's
  // holder is left with the sole reference.
  return ComRef<IBuffer>::Retain(held.Get());
}

// The bytes a text buffer must hold: the characters plus the closing NUL, so "WMA" gives 4 bytes
// and the empty text gives 1.
std::vector<uint8_t> TextBytes(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

class HostObjectsTest : public host::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    context_ = HostContext::Create();
    ASSERT_TRUE(context_);
    context_->factory().SetRecording(true);  // the tests read the requests
  }
  void TearDown() override {
    // The context must go before the base TearDown, whose census would otherwise still count it as
    // a live object.
    context_.Reset();
    HostTest::TearDown();
  }
  IUnknown* context() { return context_.Get(); }
  // Makes every buffer the factory hands out one that a second holder (the
  // test) also keeps, so its Assign is refused.
  ComRef<Buffer> HandOutSharedBuffers() {
    ComRef<Buffer> shared = Buffer::Create();
    Buffer* raw = shared.Get();
    // The lambda holds a plain pointer and no reference, so the returned reference must live as
    // long as the factory may be asked for a buffer. QueryInterface adds the receiver's reference,
    // which brings the count to 2 and makes Assign answer kWrongState.
    context_->factory().Register(kClsidBuffer, [raw](void** out) {
      return raw->QueryInterface(kIidBuffer, out);
    });
    return shared;
  }

  ComRef<HostContext> context_;
};

TEST_F(HostObjectsTest, CreateHostBufferReplacesTheHeldBuffer) {
  // The test's own reference keeps the old buffer alive through the swap: its address cannot be
  // reused for the new buffer, and its count can still be read afterwards.
  ComRef<Buffer> old = Buffer::CreateText("old");
  ComRef<IBuffer> buffer = ComRef<IBuffer>::Retain(old.Get());
  ASSERT_EQ(kOk, CreateHostBuffer(buffer, context()));
  ASSERT_TRUE(buffer);
  EXPECT_NE(static_cast<IBuffer*>(old.Get()), buffer.Get());
  EXPECT_EQ(1, old->ReferenceCount());  // the holder's reference was released
  EXPECT_EQ(0u, buffer->Size());
  const std::vector<Iid> requests = context_->factory().InstanceRequests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_TRUE(IidEquals(kClsidBuffer, requests[0]));
}

// The held buffer survives as long as the factory has not been reached. Once the factory is asked,
// the holder has already been emptied, so a failure from there on leaves it empty.
TEST_F(HostObjectsTest, CreateHostBufferFailures) {
  ComRef<IBuffer> buffer = HeldBuffer();
  IBuffer* old = buffer.Get();

  // No context, or no factory: the held buffer is left alone.
  EXPECT_EQ(kFail, CreateHostBuffer(buffer, nullptr));
  EXPECT_EQ(old, buffer.Get());
  // The first flag takes the factory away; the default features set further down bring it back.
  context_->SetFeatures(HostFeatures{false, true, true});
  EXPECT_EQ(kNoInterface, CreateHostBuffer(buffer, context()));
  EXPECT_EQ(old, buffer.Get());

  // The factory's own failure comes back unchanged, after the held buffer
  // was given up.
  context_->SetFeatures(HostFeatures{});
  context_->factory().FailNthCreateInstance(1, kWrongState);
  EXPECT_EQ(kWrongState, CreateHostBuffer(buffer, context()));
  EXPECT_FALSE(buffer);

  // A factory that claims success without an object.
  context_->factory().Register(kClsidBuffer, [](void** out) {
    *out = nullptr;
    return kOk;
  });
  // A success code with a null object must not pass as kOk, or the caller would go on to use an
  // empty holder.
  EXPECT_EQ(kFail, CreateHostBuffer(buffer, context()));
  EXPECT_FALSE(buffer);
}

TEST_F(HostObjectsTest, CreateHostBufferFromCopiesTheBytes) {
  // The zero in the middle shows that the length decides how much is copied: a copy made as text
  // would stop after 3 bytes.
  const uint8_t bytes[] = {1, 2, 3, 0, 5};
  ComRef<IBuffer> buffer;
  ASSERT_EQ(kOk, CreateHostBufferFrom(buffer, bytes, sizeof bytes, context()));
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof bytes), BufferBytes(buffer.Get()));

  EXPECT_EQ(kFail, CreateHostBufferFrom(buffer, nullptr, 5, context()));
  EXPECT_EQ(kFail, CreateHostBufferFrom(buffer, bytes, 0, context()));
  EXPECT_TRUE(buffer);  // refused before anything was asked of the host
  // The count starts at this call, not at the factory's first request: a buffer was already made
  // above, and 1 still means the next one. With no result named, the failure is kOutOfMemory.
  context_->factory().FailNthCreateInstance(1);
  EXPECT_EQ(kOutOfMemory, CreateHostBufferFrom(buffer, bytes, sizeof bytes, context()));
}

// Creation succeeds and Assign is then refused, because the test is a second holder. The new
// buffer stays in the caller's holder although the call failed, so a filled holder is no sign of
// success.
TEST_F(HostObjectsTest, CreateHostBufferFromKeepsTheBufferWhenAssignFails) {
  ComRef<Buffer> shared = HandOutSharedBuffers();
  const uint8_t bytes[] = {9, 8, 7};
  ComRef<IBuffer> buffer;
  EXPECT_EQ(kWrongState, CreateHostBufferFrom(buffer, bytes, sizeof bytes, context()));
  EXPECT_EQ(static_cast<IBuffer*>(shared.Get()), buffer.Get());
}

TEST_F(HostObjectsTest, CreateHostValues) {
  ComRef<IValues> values;
  ASSERT_EQ(kOk, CreateHostValues(values, context()));
  ASSERT_TRUE(values);
  EXPECT_EQ(kOk, values->SetUInt32Property("Channels", 2));

  EXPECT_EQ(kFail, CreateHostValues(values, nullptr));
  EXPECT_TRUE(values);
  // The class argument ties the failure to requests for property sets. As with buffers, the holder
  // is emptied before the factory answers, while the null context above left it alone.
  context_->factory().FailNthCreateInstance(1, kOutOfMemory, kClsidValues);
  EXPECT_EQ(kOutOfMemory, CreateHostValues(values, context()));
  EXPECT_FALSE(values);
}

TEST_F(HostObjectsTest, CreateHostTextBufferHoldsTheTextAndItsNul) {
  // These texts need 1, 4 and 33 bytes with their NUL. The holder starts out with "old" each time,
  // so each round also checks a replacement.
  for (const char* text : {"", "WMA", "a longer text than fifteen bytes"}) {
    SCOPED_TRACE(text);
    ComRef<IBuffer> buffer = HeldBuffer();
    ASSERT_EQ(kOk, CreateHostTextBuffer(buffer, text, context()));
    EXPECT_EQ(TextBytes(text), BufferBytes(buffer.Get()));
  }
}

// Unlike CreateHostBuffer, the text form works on a local reference and hands it over after Assign
// has succeeded, so the caller keeps the old buffer on each failure here.
TEST_F(HostObjectsTest, CreateHostTextBufferFailureLeavesTheHeldBuffer) {
  ComRef<IBuffer> buffer = HeldBuffer();
  IBuffer* old = buffer.Get();
  EXPECT_EQ(kFail, CreateHostTextBuffer(buffer, nullptr, context()));
  EXPECT_EQ(kFail, CreateHostTextBuffer(buffer, "text", nullptr));
  context_->factory().FailNthCreateInstance(1);
  EXPECT_EQ(kOutOfMemory, CreateHostTextBuffer(buffer, "text", context()));
  EXPECT_EQ(old, buffer.Get());
  {
    // The failure armed above is used up by now, so this request reaches the registered maker.
    // That maker's pointer dangles once this block ends, so no buffer may be requested after it.
    ComRef<Buffer> shared = HandOutSharedBuffers();
    EXPECT_EQ(kWrongState, CreateHostTextBuffer(buffer, "text", context()));
    EXPECT_EQ(old, buffer.Get());
    EXPECT_EQ(1, shared->ReferenceCount());  // the local reference was released
  }
  EXPECT_EQ(TextBytes("old"), BufferBytes(buffer.Get()));
}

TEST_F(HostObjectsTest, SetTextPropertyStoresAString) {
  ComRef<host::Values> values = host::Values::Create();
  ASSERT_EQ(kOk, SetTextProperty(values.Get(), "SrcCodec", "Codec 9", context()));
  EXPECT_EQ("Codec 9", values->GetString("SrcCodec").value_or("<none>"));
}

TEST_F(HostObjectsTest, SetTextPropertyFailures) {
  ComRef<host::Values> values = host::Values::Create();
  EXPECT_EQ(kFail, SetTextProperty(nullptr, "SrcCodec", "WMA", context()));
  EXPECT_EQ(kFail, SetTextProperty(values.Get(), nullptr, "WMA", context()));
  EXPECT_EQ(kFail, SetTextProperty(values.Get(), "SrcCodec", nullptr, context()));
  // The arguments are checked before a buffer is requested, so the recording factory has seen
  // nothing.
  EXPECT_TRUE(context_->factory().InstanceRequests().empty());

  context_->factory().FailNthCreateInstance(1, kWrongState);
  EXPECT_EQ(kWrongState, SetTextProperty(values.Get(), "SrcCodec", "WMA", context()));
  // The setter's refusal comes back, and the buffer made for it is released.
  values->FailCalls(host::ValuesCall::kSetString, kInvalidArg);
  EXPECT_EQ(kInvalidArg, SetTextProperty(values.Get(), "SrcCodec", "WMA", context()));
  EXPECT_FALSE(values->Has("SrcCodec"));
}

// RequestUpgrade on each road where the host cannot take the request.
struct UpgradeFailureCase {
  const char* what;
  const char* text;
  // When false, RequestUpgrade gets a null context.
  bool withContext;
  HostFeatures features;
  // When true, the next object creation fails with kOutOfMemory.
  bool factoryFails;
};

TEST_F(HostObjectsTest, RequestUpgradeFailures) {
  const UpgradeFailureCase kCases[] = {
      {"no text", nullptr, true, {}, false},
      {"empty text", "", true, {}, false},
      {"no context", "audio/x-kv-wma", false, {}, false},
      {"no request interface", "audio/x-kv-wma", true, {true, true, false}, false},
      {"no factory", "audio/x-kv-wma", true, {false, true, true}, false},
      {"no buffer", "audio/x-kv-wma", true, {}, true},
  };
  for (const UpgradeFailureCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // One context serves all cases, so the features are set anew each round; an empty set restores
    // what the case before took away.
    context_->SetFeatures(c.features);
    if (c.factoryFails) context_->factory().FailNthCreateInstance(1, kOutOfMemory);
    // The factory's kOutOfMemory also comes back as kFail here, whereas SetTextProperty passes the
    // factory's own result on.
    EXPECT_EQ(kFail, RequestUpgrade(c.text, c.withContext ? context() : nullptr));
    EXPECT_TRUE(context_->upgrades().Requests().empty());
    // A failure left armed would otherwise spill over into the next case.
    context_->factory().ClearFailures();
  }
}

TEST_F(HostObjectsTest, RequestUpgradeSendsTheTextAndPassesTheAnswerOn) {
  ASSERT_EQ(kOk, RequestUpgrade("wma9", context()));
  // The host's refusal is an answer to a request that did arrive, so both calls appear in the
  // record below.
  context_->upgrades().SetResult(kWrongState);
  EXPECT_EQ(kWrongState, RequestUpgrade("audio/x-kv-wma", context()));

  const std::vector<host::UpgradeRequest> requests = context_->upgrades().Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("wma9", requests[0].identifier);
  EXPECT_TRUE(requests[0].identifierIsText);
  EXPECT_EQ(0u, requests[0].kind);
  EXPECT_EQ(0u, requests[0].flags);
  EXPECT_EQ(0u, requests[0].extra);
  EXPECT_EQ("audio/x-kv-wma", requests[1].identifier);
}

TEST_F(HostObjectsTest, RequestUpgradeReturnsARefusedAssign) {
  ComRef<Buffer> shared = HandOutSharedBuffers();
  // A refused Assign keeps its own code, unlike a failed creation, which RequestUpgrade turns into
  // kFail. Nothing is sent, and the count of 1 shows that the buffer's local reference was given
  // back.
  EXPECT_EQ(kWrongState, RequestUpgrade("wma9", context()));
  EXPECT_TRUE(context_->upgrades().Requests().empty());
  EXPECT_EQ(1, shared->ReferenceCount());
}

}  // namespace
}  // namespace kvx
