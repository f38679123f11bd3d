// buffer_test.cc: the host buffer's refusals while shared, its Data() at
// size 0, assignment from its own bytes, and the text readers.
#include "host/objects/buffer.h"

#include <gtest/gtest.h>

#include "tests/support/host_census.h"

namespace kvx {
namespace host {
namespace {

using BufferTest = HostTest;

// One extra ComRef is enough to make the buffer shared, and both ways of changing it then fail
// with kWrongState instead of altering bytes another owner may be reading. The same two calls
// succeed once that owner lets go.
TEST_F(BufferTest, RefusesToChangeWhileShared) {
  ComRef<Buffer> buffer = Buffer::CreateText("abc");
  ComRef<Buffer> second = buffer;  // shared: two owners
  const uint8_t other[] = {'x', 'y'};
  EXPECT_EQ(kWrongState, buffer->Assign(other, sizeof other));
  EXPECT_EQ(kWrongState, buffer->Resize(1));
  // CreateText stores the closing NUL as well, so three letters make four bytes.
  EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 'c', 0}), buffer->Bytes()) << "contents untouched";

  second.Reset();  // one owner again
  EXPECT_EQ(kOk, buffer->Assign(other, sizeof other));
  EXPECT_EQ(kOk, buffer->Resize(1));
  EXPECT_EQ((std::vector<uint8_t>{'x'}), buffer->Bytes());
}

TEST_F(BufferTest, DataIsNeverNullAndDataAndSizeAgrees) {
  ComRef<Buffer> buffer = Buffer::Create();
  EXPECT_NE(nullptr, buffer->Data());
  uint8_t* data = nullptr;
  // Starts at 99 so that the 0 checked below must have been written by the call.
  uint32_t size = 99;
  ASSERT_EQ(kOk, buffer->DataAndSize(&data, &size));
  EXPECT_EQ(buffer->Data(), data);
  EXPECT_EQ(0u, size);
  EXPECT_EQ(kInvalidArg, buffer->DataAndSize(nullptr, &size));
  EXPECT_EQ(kInvalidArg, buffer->DataAndSize(&data, nullptr));

  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_EQ(kOk, buffer->Assign(bytes, 3));
  ASSERT_EQ(kOk, buffer->Resize(0));
  EXPECT_NE(nullptr, buffer->Data()) << "also after shrinking to nothing";
  // A null source is refused when the count promises a byte to read, and accepted when the count
  // is 0.
  EXPECT_EQ(kInvalidArg, buffer->Assign(nullptr, 1));
  EXPECT_EQ(kOk, buffer->Assign(nullptr, 0));
}

// The source range lies inside the storage being replaced, so Assign must not free or overwrite
// those bytes before it has copied them. Offset 4 with count 4 leaves 5, 6, 7, 8.
TEST_F(BufferTest, AssignFromItsOwnBytes) {
  ComRef<Buffer> buffer = Buffer::CreateFrom({1, 2, 3, 4, 5, 6, 7, 8});
  // The tail of the buffer becomes the whole of it.
  ASSERT_EQ(kOk, buffer->Assign(buffer->Data() + 4, 4));
  EXPECT_EQ((std::vector<uint8_t>{5, 6, 7, 8}), buffer->Bytes());
}

// Growth from 3 to 40 bytes must carry the old bytes over. What bytes 3 to 39 hold is not checked
// here, so callers should not rely on it.
TEST_F(BufferTest, ResizeKeepsThePrefix) {
  ComRef<Buffer> buffer = Buffer::CreateFrom({9, 8, 7});
  ASSERT_EQ(kOk, buffer->Resize(40));
  EXPECT_EQ(40u, buffer->Size());
  EXPECT_EQ(9, buffer->Data()[0]);
  EXPECT_EQ(7, buffer->Data()[2]);
}

TEST_F(BufferTest, TextReaders) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
    bool holdsText;
  };
  const Case kCases[] = {
      {{'a', 'b', 0}, "ab", true},
      {{0}, "", true},                   // the empty text
      {{}, "", false},                   // no NUL at all
      {{'a', 'b'}, "ab", false},         // text without its NUL
      {{'a', 0, 'b', 0}, "a", false},    // a NUL inside
  };
  // BufferText stops at the first NUL or at the end of the bytes, while HoldsText accepts just one
  // NUL, in last place. So 'a', 0, 'b', 0 reads as "a" yet does not count as text.
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "text " << c.text << ", " << c.bytes.size() << " bytes");
    ComRef<Buffer> buffer = Buffer::CreateFrom(c.bytes);
    EXPECT_EQ(c.text, BufferText(buffer.Get()));
    EXPECT_EQ(c.holdsText, HoldsText(buffer.Get()));
  }
  EXPECT_EQ("", BufferText(nullptr));
  EXPECT_FALSE(HoldsText(nullptr));
}

TEST_F(BufferTest, AnswersBufferAndUnknownOnly) {
  ComRef<Buffer> buffer = Buffer::Create();
  ComRef<IUnknown> unknown;
  ComRef<IBuffer> asBuffer;
  ASSERT_EQ(kOk, buffer->QueryInterface(kIidUnknown, unknown.PutVoid()));
  ASSERT_EQ(kOk, buffer->QueryInterface(kIidBuffer, asBuffer.PutVoid()));
  EXPECT_EQ(static_cast<IUnknown*>(asBuffer.Get()), unknown.Get());
  // The three owners are buffer, unknown and asBuffer: each successful query added one reference.
  EXPECT_EQ(3, buffer->ReferenceCount());
  void* junk = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(kNoInterface, buffer->QueryInterface(kIidValues, &junk));
  EXPECT_EQ(nullptr, junk);
}

}  // namespace
}  // namespace host
}  // namespace kvx
