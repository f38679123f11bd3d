// byte_order_test.cc: the bounded big- and little-endian readers.
#include "plugin/support/byte_order.h"

#include <gtest/gtest.h>

namespace kvx {
namespace {

// All five values differ, so a wrong order or offset gives a different number. The fifth byte is
// what remains after a 32-bit take in the cursor test.
constexpr uint8_t kBytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
// Preset into out values before a call that must fail, so that even a stray write of 0 would show.
constexpr uint32_t kUntouched32 = 0xDEADBEEF;
constexpr uint16_t kUntouched16 = 0xBEEF;

TEST(ByteOrder, ReadersTakeTheirByteOrder) {
  uint32_t value32 = 0;
  uint16_t value16 = 0;
  ASSERT_EQ(kOk, ReadBigEndian32(kBytes, 4, &value32));
  EXPECT_EQ(0x12345678u, value32);
  ASSERT_EQ(kOk, ReadLittleEndian32(kBytes, 4, &value32));
  EXPECT_EQ(0x78563412u, value32);
  ASSERT_EQ(kOk, ReadBigEndian16(kBytes, 2, &value16));
  EXPECT_EQ(0x1234u, value16);
  ASSERT_EQ(kOk, ReadLittleEndian16(kBytes, 2, &value16));
  EXPECT_EQ(0x3412u, value16);
  // The high bit of every byte survives (no sign extension).
  constexpr uint8_t kHigh[] = {0xFF, 0x80, 0x81, 0xFE};
  // Worked through: 0xFE << 24, 0x81 << 16, 0x80 << 8 and 0xFF combine to 0xFE8180FF. A byte
  // widened as signed would instead flood the bits above it with ones.
  ASSERT_EQ(kOk, ReadLittleEndian32(kHigh, 4, &value32));
  EXPECT_EQ(0xFE8180FFu, value32);
  // Four bytes are offered for a two-byte read: a surplus is accepted and the first two are used.
  ASSERT_EQ(kOk, ReadBigEndian16(kHigh, 4, &value16));
  EXPECT_EQ(0xFF80u, value16);
}

// Too few bytes or a missing pointer: kFail and the out value untouched.
TEST(ByteOrder, ReadersRefuseShortInputWithoutWriting) {
  struct Case {
    const uint8_t* bytes;
    uint32_t available32;
    uint32_t available16;
  };
  // The counts are one short of each width (3 of 4, 1 of 2), then zero. The last row offers full
  // counts, so the null pointer is the sole reason to refuse.
  constexpr Case kCases[] = {{kBytes, 3, 1}, {kBytes, 0, 0}, {nullptr, 4, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << (c.bytes ? "bytes" : "no bytes") << ", "
                                      << c.available32 << "/" << c.available16 << " available");
    uint32_t value32 = kUntouched32;
    uint16_t value16 = kUntouched16;
    EXPECT_EQ(kFail, ReadBigEndian32(c.bytes, c.available32, &value32));
    EXPECT_EQ(kFail, ReadLittleEndian32(c.bytes, c.available32, &value32));
    EXPECT_EQ(kFail, ReadBigEndian16(c.bytes, c.available16, &value16));
    EXPECT_EQ(kFail, ReadLittleEndian16(c.bytes, c.available16, &value16));
    EXPECT_EQ(kUntouched32, value32);
    EXPECT_EQ(kUntouched16, value16);
  }
  // Here the bytes suffice and the out pointer alone is missing.
  EXPECT_EQ(kFail, ReadBigEndian32(kBytes, 4, nullptr));
  EXPECT_EQ(kFail, ReadLittleEndian16(kBytes, 2, nullptr));
}

TEST(ByteOrder, TakesMoveTheCursorOnlyOnSuccess) {
  const uint8_t* cursor = kBytes;
  uint32_t remaining = sizeof kBytes;
  uint32_t value32 = 0;
  uint16_t value16 = kUntouched16;
  // Cursor and count are both in/out: taking 4 of 5 bytes leaves the cursor at offset 4 and the
  // count at 1.
  ASSERT_EQ(kOk, TakeLittleEndian32(&cursor, &remaining, &value32));
  EXPECT_EQ(0x78563412u, value32);
  EXPECT_EQ(kBytes + 4, cursor);
  EXPECT_EQ(1u, remaining);

  // One byte left: neither take reads it, and nothing moves.
  EXPECT_EQ(kFail, TakeLittleEndian16(&cursor, &remaining, &value16));
  // The variable still holds the first take's result, so it is reset to make a write by the
  // refused take visible.
  value32 = kUntouched32;
  EXPECT_EQ(kFail, TakeLittleEndian32(&cursor, &remaining, &value32));
  EXPECT_EQ(kBytes + 4, cursor);
  EXPECT_EQ(1u, remaining);
  EXPECT_EQ(kUntouched16, value16);
  EXPECT_EQ(kUntouched32, value32);

  // Set by hand to the last two bytes, 0x78 and 0x9A. A take that uses up the input exactly must
  // succeed, leaving the cursor one past the end.
  cursor = kBytes + 3;
  remaining = 2;
  ASSERT_EQ(kOk, TakeLittleEndian16(&cursor, &remaining, &value16));
  EXPECT_EQ(0x9A78u, value16);
  EXPECT_EQ(kBytes + 5, cursor);
  EXPECT_EQ(0u, remaining);
}

TEST(ByteOrder, TakesRefuseMissingCursorOrCount) {
  const uint8_t* cursor = kBytes;
  // A cursor that exists but points at nothing, as distinct from a null cursor address.
  const uint8_t* noBytes = nullptr;
  uint32_t remaining = 4;
  uint32_t value32 = kUntouched32;
  uint16_t value16 = kUntouched16;
  EXPECT_EQ(kFail, TakeLittleEndian32(nullptr, &remaining, &value32));
  EXPECT_EQ(kFail, TakeLittleEndian32(&cursor, nullptr, &value32));
  EXPECT_EQ(kFail, TakeLittleEndian16(&noBytes, &remaining, &value16));
  EXPECT_EQ(kFail, TakeLittleEndian16(&cursor, &remaining, nullptr));
  // The four refusals share this cursor and count, so one check at the end shows that none of them
  // moved either.
  EXPECT_EQ(kBytes, cursor);
  EXPECT_EQ(4u, remaining);
  EXPECT_EQ(kUntouched32, value32);
  EXPECT_EQ(kUntouched16, value16);
}

}  // namespace
}  // namespace kvx
