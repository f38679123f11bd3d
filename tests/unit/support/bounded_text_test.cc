// bounded_text_test.cc: the fixed-buffer text functions never write past
// `size`, always terminate and cut where they should.
#include "plugin/support/bounded_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kvx {
namespace {

// A 16-byte area pre-filled with '#', of which a call may use the first
// `size` bytes: whatever lies behind them must still be '#' afterwards.
class BoundedText : public ::testing::Test {
 protected:
  static constexpr size_t kArea = 16;
  // '#' everywhere, then `text` with its NUL at the start (if given).
  void Fill(const char* text) {
    memset(area_, '#', kArea);
    if (text != nullptr) memcpy(area_, text, strlen(text) + 1);
  }
  std::string Bytes(size_t count) const { return std::string(area_, count); }
  void ExpectUntouchedFrom(size_t start) const {
    EXPECT_EQ(std::string(kArea - start, '#'), std::string(area_ + start, kArea - start));
  }
  char area_[kArea];
};

TEST_F(BoundedText, FormatCutsLongTextAndReturnsFullLength) {
  struct Case {
    size_t size;
    const char* argument;
    const char* stored;
    int returned;
  };
  const Case kCases[] = {
      {8, "abcdefghij", "<abcdef", 12},  // "<abcdefghij>" is 12 characters
      {14, "abcdefghij", "<abcdefghij>", 12},
      {13, "abcdefghij", "<abcdefghij>", 12},  // exactly fits with its NUL
      {12, "abcdefghij", "<abcdefghij", 12},
      {1, "abc", "", 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " text " << c.argument);
    Fill(nullptr);
    EXPECT_EQ(c.returned, FormatBounded(area_, c.size, "<%s>", c.argument));
    EXPECT_STREQ(c.stored, area_);
    ExpectUntouchedFrom(c.size);
  }
}

TEST_F(BoundedText, FormatWithSomethingMissingTouchesNothing) {
  Fill(nullptr);
  EXPECT_EQ(0, FormatBounded(nullptr, 8, "%s", "abc"));
  EXPECT_EQ(0, FormatBounded(area_, 0, "%s", "abc"));
  EXPECT_EQ(0, FormatBounded(area_, 8, nullptr));
  ExpectUntouchedFrom(0);
}

TEST_F(BoundedText, CopyNulFillsAndTerminates) {
  struct Case {
    const char* source;
    size_t size;
    const char* bytes;  // the first `size` bytes afterwards
    size_t byteCount;
  };
  const Case kCases[] = {
      {"abc", 6, "abc\0\0\0", 6},   // the rest is NUL-filled as strncpy does
      {"abcdef", 4, "abc\0", 4},   // at most size - 1 characters arrive
      {"abc", 4, "abc\0", 4},
      {"abc", 1, "\0", 1},         // only the NUL
      {"", 3, "\0\0\0", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "copy " << c.source << " into " << c.size);
    Fill(nullptr);
    EXPECT_EQ(area_, CopyBounded(area_, c.source, c.size));
    EXPECT_EQ(std::string(c.bytes, c.byteCount), Bytes(c.size));
    ExpectUntouchedFrom(c.size);
  }
}

TEST_F(BoundedText, AppendCutsToTheRoomLeft) {
  struct Case {
    const char* initial;
    const char* source;
    size_t size;  // the whole buffer's size
    const char* result;
  };
  const Case kCases[] = {
      {"ab", "cd", 8, "abcd"},
      {"ab", "cdefghij", 8, "abcdefg"},
      {"", "xyz", 3, "xy"},
      {"abcdefg", "z", 8, "abcdefg"},  // already holds size - 1 characters
      {"abc", "", 8, "abc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.initial << " + " << c.source << " in " << c.size);
    Fill(c.initial);
    EXPECT_EQ(area_, AppendBounded(area_, c.source, c.size));
    EXPECT_STREQ(c.result, area_);
    ExpectUntouchedFrom(c.size);
  }
}

TEST_F(BoundedText, AppendToUnterminatedBufferWritesNothing) {
  Fill(nullptr);  // no NUL anywhere in the first 8 bytes
  AppendBounded(area_, "abc", 8);
  ExpectUntouchedFrom(0);
}

}  // namespace
}  // namespace kvx
