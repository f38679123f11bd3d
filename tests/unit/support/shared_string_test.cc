// shared_string_test.cc: SharedString construction, copy on write, growth and
// the substring operations.
#include "plugin/support/shared_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kvx {
namespace {

// The expected capacity is the length asked for plus one for the terminator: "abc" gives 4, and
// "ab" with n = 5 gives 6 although its length is 2. Where nothing is copied, from a null text, an
// n of 0 or less, or a text whose first byte is a NUL, no block is expected, even with n = 3.
TEST(SharedString, ConstructionFromBytes) {
  struct Case {
    const char* text;
    int32_t n;  // -100: construct from the whole C text
    const char* expected;
    int32_t capacity;  // 0: no block
  };
  const Case kCases[] = {
      {nullptr, -100, "", 0},
      {"", -100, "", 0},
      {"abc", -100, "abc", 4},
      {nullptr, 3, "", 0},
      {"abcdef", 3, "abc", 4},
      {"ab", 5, "ab", 6},  // capacity follows n, the length what was copied
      {"abc", 0, "", 0},
      {"abc", -1, "", 0},
      {"\0bc", 3, "", 0},
      {"a\0c", 3, "a", 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << (c.text ? c.text : "(null)") << " n=" << c.n);
    // The marker -100 picks the one-argument constructor, which leaves -1 free to be tested as a
    // real negative length.
    SharedString s = c.n == -100 ? SharedString(c.text) : SharedString(c.text, c.n);
    EXPECT_STREQ(c.expected, s.Text());
    EXPECT_EQ(static_cast<int32_t>(strlen(c.expected)), s.Length());
    EXPECT_EQ(c.capacity, s.CapacityForTesting());
  }
}

TEST(SharedString, CopySharesUntilOneSideChanges) {
  SharedString original("abc");
  SharedString copy(original);
  SharedString assigned;
  assigned = original;
  // Three strings hold one block: the original, the copy constructed from it and the one assigned
  // from it.
  EXPECT_EQ(3, original.ShareCountForTesting());
  EXPECT_EQ(original.Text(), copy.Text());  // the very same characters

  original.Append("def");
  EXPECT_STREQ("abcdef", original.Text());
  EXPECT_STREQ("abc", copy.Text());
  EXPECT_STREQ("abc", assigned.Text());
  // The append gives the original a block of its own, so its count is 1 and the count of the block
  // it left drops from 3 to 2.
  EXPECT_EQ(1, original.ShareCountForTesting());
  EXPECT_EQ(2, copy.ShareCountForTesting());

  copy = "xyz";
  EXPECT_STREQ("xyz", copy.Text());
  EXPECT_STREQ("abc", assigned.Text());
}

TEST(SharedString, EveryChangeLeavesCopiesAlone) {
  // Each operation that changes a string, applied to one of two sharers.
  struct Case {
    const char* what;
    // A lambda without captures converts to a plain function pointer, so each row can carry its
    // own operation.
    void (*change)(SharedString&);
    const char* changed;
  };
  const Case kCases[] = {
      {"assign", [](SharedString& s) { s = "q"; }, "q"},
      {"assign longer", [](SharedString& s) { s = "longer text"; }, "longer text"},
      {"append bytes", [](SharedString& s) { s.Append("xyz", 2); }, "hellxy"},
      {"append text", [](SharedString& s) { s += "!"; }, "hell!"},
      {"append number", [](SharedString& s) { s.AppendNumber(7); }, "hell7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SharedString first("hell");
    SharedString second(first);
    c.change(first);
    EXPECT_STREQ(c.changed, first.Text());
    EXPECT_STREQ("hell", second.Text());
    // A count of 1 shows that the changed string gave up its hold on the shared block; comparing
    // the texts alone would miss a hold that was kept.
    EXPECT_EQ(1, second.ShareCountForTesting());
  }
}

TEST(SharedString, SelfAssignmentChangesNothing) {
  SharedString s("abc");
  SharedString& alias = s;
  // Going through a reference makes source and target the same object without the warning a plain
  // s = s can draw. An assignment that released the old block before taking the new one would lose
  // the text here.
  s = alias;
  EXPECT_STREQ("abc", s.Text());
  EXPECT_EQ(1, s.ShareCountForTesting());
}

TEST(SharedString, AssignKeepsBlockAndGrowsOnlyWhenNeeded) {
  SharedString s("abcdef");
  s = "xy";
  EXPECT_STREQ("xy", s.Text());
  EXPECT_EQ(7, s.CapacityForTesting());  // room is kept
  s = "0123456789";
  EXPECT_STREQ("0123456789", s.Text());
  // Ten characters and the terminator do not fit in the 7 kept from "abcdef", so the block grows
  // to exactly 11.
  EXPECT_EQ(11, s.CapacityForTesting());
  s = static_cast<const char*>(nullptr);
  EXPECT_STREQ("", s.Text());
  EXPECT_EQ(0, s.Length());
  // Assigning null empties the text but keeps the block, just as a shorter text does.
  EXPECT_EQ(11, s.CapacityForTesting());

  SharedString empty;
  empty = "";
  EXPECT_EQ(0, empty.CapacityForTesting());  // nothing made from nothing
}

TEST(SharedString, AssignFromItsOwnText) {
  SharedString s("abcdef");
  // The source lies inside the string's own characters, so the copy to the front has to cope with
  // overlap: from offset 2, "cdef" replaces "abcdef".
  s = s.Text() + 2;
  EXPECT_STREQ("cdef", s.Text());
  EXPECT_EQ(4, s.Length());
}

TEST(SharedString, AppendGrowsToExactlyWhatIsNeeded) {
  SharedString s;
  s.Append("");
  EXPECT_EQ(0, s.CapacityForTesting());  // "" changes nothing
  s.Append("ab");
  EXPECT_STREQ("ab", s.Text());
  EXPECT_EQ(3, s.CapacityForTesting());
  s.Append("cde", 2);
  EXPECT_STREQ("abcd", s.Text());
  EXPECT_EQ(4, s.Length());
  // Two characters, two more and the terminator make 5, with no spare room added for later
  // appends.
  EXPECT_EQ(5, s.CapacityForTesting());
  s.Append(static_cast<const char*>(nullptr));
  s.Append("zzz", 0);
  EXPECT_STREQ("abcd", s.Text());
  EXPECT_EQ(5, s.CapacityForTesting());
}

TEST(SharedString, AppendItself) {
  SharedString s("abc");
  s += s;
  EXPECT_STREQ("abcabc", s.Text());
  // Offset 4 of "abcabc" is "bc". If growing moves the text, the old characters must stay alive
  // until these two have been copied.
  s.Append(s.Text() + 4, 2);  // a source inside the characters being replaced
  EXPECT_STREQ("abcabcbc", s.Text());
  EXPECT_EQ(8, s.Length());
}

TEST(SharedString, AppendNumber) {
  // Zero must still produce one digit, and 4294967295 is the largest uint32_t, with ten digits.
  const uint32_t kValues[] = {0, 42, 4294967295u};
  for (uint32_t value : kValues) {
    SharedString s("n=");
    s.AppendNumber(value);
    EXPECT_EQ("n=" + std::to_string(value), s.Text());
  }
}

TEST(SharedString, ConcatenationLeavesOperandsAlone) {
  SharedString left("ab");
  SharedString right("cd");
  SharedString joined = left + right;
  SharedString withText = left + "xyz";
  EXPECT_STREQ("abcd", joined.Text());
  EXPECT_STREQ("abxyz", withText.Text());
  EXPECT_STREQ("ab", left.Text());
  EXPECT_STREQ("cd", right.Text());
  // The left operand is empty and has no block. Both temporaries live until the end of the full
  // expression, so the pointer from Text() is still valid during the comparison.
  EXPECT_STREQ("cd", (SharedString() + right).Text());
}

TEST(SharedString, Find) {
  struct Case {
    const char* text;
    char c;
    int32_t index;
  };
  const Case kCases[] = {
      {"abcabc", 'b', 1}, {"abc", 'a', 0}, {"abc", 'c', 2}, {"abc", 'x', -1}, {"", 'a', -1},
      {"abc", '\0', -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.text << " find " << c.c);
    // A search for '\0' is expected to give -1, unlike strchr, which would find the terminator.
    EXPECT_EQ(c.index, SharedString(c.text).Find(c.c));
  }
}

TEST(SharedString, LeftAndRight) {
  struct Case {
    const char* text;
    int32_t n;
    const char* left;
    const char* right;
  };
  const Case kCases[] = {
      {"abcdef", 3, "abc", "def"},
      {"abcdef", 10, "abcdef", "abcdef"},
      {"abcdef", 6, "abcdef", "abcdef"},
      {"abcdef", 0, "", ""},
      {"abcdef", -2, "", ""},
      {"", 3, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.text << " n=" << c.n);
    SharedString s(c.text);
    // An n beyond the length yields the whole text and a negative n yields an empty one, so
    // callers need not clamp it first.
    EXPECT_STREQ(c.left, s.Left(c.n).Text());
    EXPECT_STREQ(c.right, s.Right(c.n).Text());
    EXPECT_STREQ(c.text, s.Text());
  }
}

TEST(SharedString, MoveHandsTheBlockOver) {
  SharedString source("abc");
  SharedString kept(source);
  SharedString moved(static_cast<SharedString&&>(source));
  EXPECT_STREQ("abc", moved.Text());
  EXPECT_STREQ("", source.Text());
  // The holders are now kept and moved. The count stays at 2 because the move passes on the
  // source's hold; a copy would have raised it to 3.
  EXPECT_EQ(2, kept.ShareCountForTesting());
}

TEST(SharedString, ProcessWideEmptyString) {
  EXPECT_STREQ("", EmptyString().Text());
  EXPECT_EQ(0, EmptyString().Length());
  EXPECT_EQ(0, EmptyString().CapacityForTesting());
  // Equal addresses show that each call returns the same object instead of building a new one.
  EXPECT_EQ(&EmptyString(), &EmptyString());
}

}  // namespace
}  // namespace kvx
