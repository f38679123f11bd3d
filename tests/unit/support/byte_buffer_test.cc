// byte_buffer_test.cc: ByteBuffer's forms, its growth and shrink rules, its
// refusals and its identity.
#include "plugin/support/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kvx {
namespace {

// Bytes no two positions of which are equal, so a shifted or stale copy shows.
std::vector<uint8_t> Pattern(uint32_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i + 1);
  return bytes;
}

std::vector<uint8_t> Contents(IBuffer* buffer) {
  return std::vector<uint8_t>(buffer->Data(), buffer->Data() + buffer->Size());
}

// A buffer the test holds with the one reference; released at the end.
class ByteBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raw_ = ByteBuffer::New();
    ASSERT_NE(nullptr, raw_);
    buffer_ = ComRef<IBuffer>::Retain(raw_);
  }
  void TearDown() override {
    // The test's reference is the last one.
    if (raw_ != nullptr) {
      EXPECT_EQ(0u, buffer_.Detach()->Release());
    }
  }
  // True when Data() points into the object itself (inline form).
  bool DataInsideObject() {
    const auto* object = reinterpret_cast<const uint8_t*>(raw_);
    return buffer_->Data() >= object && buffer_->Data() < object + sizeof(ByteBuffer);
  }

  ByteBuffer* raw_ = nullptr;
  ComRef<IBuffer> buffer_;
};

TEST_F(ByteBufferTest, NewBufferIsEmptyAndInline) {
  EXPECT_EQ(0u, buffer_->Size());
  ASSERT_NE(nullptr, buffer_->Data());
  EXPECT_TRUE(DataInsideObject());
  uint8_t* data = reinterpret_cast<uint8_t*>(0x1);
  uint32_t size = 77;
  EXPECT_EQ(kOk, buffer_->DataAndSize(&data, &size));
  EXPECT_EQ(buffer_->Data(), data);
  EXPECT_EQ(0u, size);
  EXPECT_EQ(kInvalidArg, buffer_->DataAndSize(nullptr, &size));
}

TEST_F(ByteBufferTest, NewCountStartsAtZeroAndCreateHoldsOne) {
  ByteBuffer* fresh = ByteBuffer::New();
  ASSERT_NE(nullptr, fresh);
  EXPECT_EQ(0, fresh->RefCountForTesting());
  EXPECT_EQ(1u, fresh->AddRef());
  EXPECT_EQ(0u, fresh->Release());

  ComRef<IBuffer> created = ByteBuffer::Create();
  ASSERT_TRUE(created);
  EXPECT_EQ(2u, created->AddRef());
  EXPECT_EQ(1u, created->Release());
}

// One buffer filled with Assign(pattern, first), then resized through
// `resizes`; afterwards its first `kept` bytes are still the pattern's.
struct FormCase {
  const char* what;
  uint32_t first;
  std::vector<uint32_t> resizes;
  bool inlineAfter;
  uint32_t capacityAfter;
  uint32_t kept;
};

const FormCase kFormCases[] = {
    {"15 bytes stay inside the object", 15, {}, true, 0, 15},
    {"16 bytes move to a heap block of exactly 16", 16, {}, false, 16, 16},
    {"inline 10 grown to 40 keeps its 10 bytes in an exact block", 10, {40}, false, 40, 10},
    {"heap growth past the capacity is exact and keeps the old bytes", 20, {41}, false, 41, 20},
    {"shrinking keeps the heap block", 20, {10}, false, 20, 10},
    {"shrinking to 0 keeps the heap block", 20, {0}, false, 20, 0},
    {"16 shrunk to 15 stays on the heap", 16, {15}, false, 16, 15},
    // The two bytes past the shrunk size come from the block, not from
    // whatever the inline area held.
    {"a shrunk heap buffer regrown to 12 goes inline with the block's first 12 bytes", 20,
     {10, 12}, true, 0, 12},
    {"a shrunk heap buffer regrown within its capacity keeps the block", 40, {20, 30}, false,
     40, 30},
    {"inline shrink then regrow leaves the bytes as they were", 10, {3, 12}, true, 0, 10},
    {"back inline, then over 15 again, allocates anew", 20, {10, 12, 16}, false, 16, 12},
};

TEST_F(ByteBufferTest, FormChangesFollowTheSizeRules) {
  const std::vector<uint8_t> pattern = Pattern(64, 0);
  for (const FormCase& c : kFormCases) {
    SCOPED_TRACE(c.what);
    ComRef<IBuffer> buffer = ByteBuffer::Create();
    auto* raw = static_cast<ByteBuffer*>(buffer.Get());
    ASSERT_EQ(kOk, buffer->Assign(pattern.data(), c.first));
    uint32_t size = c.first;
    for (uint32_t resize : c.resizes) {
      ASSERT_EQ(kOk, buffer->Resize(resize));
      size = resize;
    }
    EXPECT_EQ(size, buffer->Size());
    EXPECT_EQ(c.inlineAfter, raw->IsInlineForTesting());
    EXPECT_EQ(c.capacityAfter, raw->CapacityForTesting());
    EXPECT_EQ(0, std::memcmp(pattern.data(), buffer->Data(), c.kept));
  }
}

TEST_F(ByteBufferTest, ShrinkAndRegrowWithinCapacityDoNotReallocate) {
  const std::vector<uint8_t> pattern = Pattern(40, 3);
  ASSERT_EQ(kOk, buffer_->Assign(pattern.data(), 40));
  uint8_t* block = buffer_->Data();
  EXPECT_FALSE(DataInsideObject());
  ASSERT_EQ(kOk, buffer_->Resize(16));
  EXPECT_EQ(block, buffer_->Data());
  ASSERT_EQ(kOk, buffer_->Resize(40));
  EXPECT_EQ(block, buffer_->Data());
  ASSERT_EQ(kOk, buffer_->Resize(12));  // shrinking: still the block
  EXPECT_EQ(block, buffer_->Data());
  ASSERT_EQ(kOk, buffer_->Resize(10));
  ASSERT_EQ(kOk, buffer_->Resize(12));  // growing to 15 or fewer: back inside the object
  EXPECT_TRUE(DataInsideObject());
}

struct AssignCase {
  uint32_t before;  // size held before the Assign
  uint32_t size;    // size assigned
};

TEST_F(ByteBufferTest, AssignReplacesTheContentsInEveryForm) {
  constexpr AssignCase kCases[] = {
      {0, 0}, {0, 15}, {0, 16}, {5, 3}, {5, 40}, {20, 0}, {20, 12}, {20, 18}, {20, 60},
  };
  for (const AssignCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.before << " bytes, then Assign of " << c.size);
    ComRef<IBuffer> buffer = ByteBuffer::Create();
    const std::vector<uint8_t> old = Pattern(c.before, 100);
    const std::vector<uint8_t> source = Pattern(c.size, 50);
    ASSERT_EQ(kOk, buffer->Assign(old.data(), c.before));
    ASSERT_EQ(kOk, buffer->Assign(source.data(), c.size));
    EXPECT_EQ(source, Contents(buffer.Get()));
  }
}

TEST_F(ByteBufferTest, AssignFromItsOwnStorage) {
  const std::vector<uint8_t> pattern = Pattern(40, 9);

  // A shrunk heap buffer handed part of its own block goes back inline: the
  // source must be read before the block is freed.
  ASSERT_EQ(kOk, buffer_->Assign(pattern.data(), 20));
  ASSERT_EQ(kOk, buffer_->Resize(5));
  ASSERT_EQ(kOk, buffer_->Assign(buffer_->Data() + 1, 12));
  EXPECT_TRUE(raw_->IsInlineForTesting());
  EXPECT_EQ(std::vector<uint8_t>(pattern.begin() + 1, pattern.begin() + 13), Contents(buffer_.Get()));

  // Within the capacity the copy overlaps itself.
  ASSERT_EQ(kOk, buffer_->Assign(pattern.data(), 40));
  ASSERT_EQ(kOk, buffer_->Resize(20));
  ASSERT_EQ(kOk, buffer_->Assign(buffer_->Data() + 2, 30));
  EXPECT_EQ(std::vector<uint8_t>(pattern.begin() + 2, pattern.begin() + 32), Contents(buffer_.Get()));
}

TEST_F(ByteBufferTest, AssignWithoutSourceIsRefusedUnlessEmpty) {
  const std::vector<uint8_t> pattern = Pattern(8, 1);
  ASSERT_EQ(kOk, buffer_->Assign(pattern.data(), 8));
  EXPECT_EQ(kInvalidArg, buffer_->Assign(nullptr, 4));
  EXPECT_EQ(pattern, Contents(buffer_.Get()));
  EXPECT_EQ(kOk, buffer_->Assign(nullptr, 0));
  EXPECT_EQ(0u, buffer_->Size());
}

TEST_F(ByteBufferTest, SharedBufferRefusesEveryChange) {
  for (uint32_t held : {10u, 30u}) {  // one inline, one on the heap
    SCOPED_TRACE(::testing::Message() << held << " bytes held");
    const std::vector<uint8_t> pattern = Pattern(held, 4);
    const std::vector<uint8_t> other = Pattern(50, 70);
    ASSERT_EQ(kOk, buffer_->Assign(pattern.data(), held));
    ComRef<IBuffer> second = buffer_;  // a second holder
    EXPECT_EQ(kWrongState, buffer_->Assign(other.data(), 5));
    EXPECT_EQ(kWrongState, buffer_->Assign(other.data(), 50));
    EXPECT_EQ(kWrongState, buffer_->Resize(0));
    EXPECT_EQ(kWrongState, buffer_->Resize(60));
    EXPECT_EQ(pattern, Contents(buffer_.Get()));
    second.Reset();
    EXPECT_EQ(kOk, buffer_->Resize(2));  // one holder again
  }
}

TEST_F(ByteBufferTest, OutOfMemoryLeavesTheBufferUnchanged) {
  // Inline to heap.
  const std::vector<uint8_t> pattern = Pattern(40, 5);
  ASSERT_EQ(kOk, buffer_->Assign(pattern.data(), 10));
  ByteBuffer::FailNextAllocationForTesting();
  EXPECT_EQ(kOutOfMemory, buffer_->Resize(16));
  EXPECT_TRUE(raw_->IsInlineForTesting());
  EXPECT_EQ(std::vector<uint8_t>(pattern.begin(), pattern.begin() + 10), Contents(buffer_.Get()));

  // Heap to a larger heap block, through Assign and through Resize.
  ASSERT_EQ(kOk, buffer_->Assign(pattern.data(), 20));
  uint8_t* block = buffer_->Data();
  const std::vector<uint8_t> other = Pattern(40, 90);
  ByteBuffer::FailNextAllocationForTesting();
  EXPECT_EQ(kOutOfMemory, buffer_->Assign(other.data(), 40));
  ByteBuffer::FailNextAllocationForTesting();
  EXPECT_EQ(kOutOfMemory, buffer_->Resize(21));
  EXPECT_EQ(block, buffer_->Data());
  EXPECT_EQ(20u, raw_->CapacityForTesting());
  EXPECT_EQ(std::vector<uint8_t>(pattern.begin(), pattern.begin() + 20), Contents(buffer_.Get()));

  // The failure was one-off: the next growth works.
  EXPECT_EQ(kOk, buffer_->Resize(21));
}

TEST_F(ByteBufferTest, AnswersUnknownAndBufferWithItself) {
  for (const Iid* iid : {&kIidUnknown, &kIidBuffer}) {
    void* out = reinterpret_cast<void*>(0x1);
    ASSERT_EQ(kOk, buffer_->QueryInterface(*iid, &out));
    EXPECT_EQ(static_cast<IUnknown*>(buffer_.Get()), out);
    EXPECT_EQ(2, raw_->RefCountForTesting());
    static_cast<IUnknown*>(out)->Release();
  }
}

TEST_F(ByteBufferTest, RefusesOtherInterfaces) {
  Iid almostBuffer = kIidBuffer;  // differs in the last byte only
  almostBuffer.data4[7] ^= 1;
  const Iid* const refused[] = {&kIidValues, &kIidObjectFactory, &almostBuffer};
  for (const Iid* iid : refused) {
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(kNoInterface, buffer_->QueryInterface(*iid, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(1, raw_->RefCountForTesting());
  }
}

}  // namespace
}  // namespace kvx
