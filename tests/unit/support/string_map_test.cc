// string_map_test.cc: StringMap hashing, insertion order, replacement and
// growth past the first allocations.
#include "plugin/support/string_map.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kvx {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Collects the pairs in iteration order, so a comparison with the result checks order as well as
// content. GetNext moves the position on, and 0 marks the end; a refused position also ends the
// walk.
Pairs Contents(const StringMap& map) {
  Pairs pairs;
  SharedString key;
  SharedString value;
  for (StringMap::Position at = map.StartPosition(); at != 0;) {
    if (!map.GetNext(at, key, value)) break;
    pairs.emplace_back(key.Text(), value.Text());
  }
  return pairs;
}

std::string ValueOf(const StringMap& map, const char* key) {
  // If Lookup reported success without writing the value, "untouched" would turn up in the
  // comparison. "(absent)" keeps a missing key distinct from one stored with an empty value.
  SharedString value("untouched");
  return map.Lookup(key, value) ? value.Text() : "(absent)";
}

// The first byte of a group is the lowest, so "ab" gives 0x6261, and a short last group is filled
// with zeros above. In "abcde" the lone 'e', 0x65, is xored into the first group; in "abcdabcd"
// the equal groups cancel to 0. Sign-extended bytes would spoil the result for "\xff\xfe".
TEST(StringMap, HashXorsLittleEndianGroupsOfFour) {
  struct Case {
    const char* key;
    uint32_t hash;
  };
  const Case kCases[] = {
      {"", 0},
      {"a", 0x61},
      {"ab", 0x6261},
      {"abcd", 0x64636261},
      {"abcde", 0x64636261 ^ 0x65},
      {"abcdefgh", 0x64636261 ^ 0x68676665},
      {"abcdabcd", 0},
      {"\xff\xfe", 0xfeff},  // bytes read unsigned
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.hash, StringMap::HashKey(c.key));
  }
}

TEST(StringMap, NeverWrittenMapFindsNothing) {
  StringMap map;
  SharedString value("untouched");
  EXPECT_FALSE(map.Lookup("x", value));
  // A failed lookup must leave the caller's value as it was.
  EXPECT_STREQ("untouched", value.Text());
  EXPECT_EQ(nullptr, map.FindValue("x"));
  EXPECT_EQ(0u, map.StartPosition());
  EXPECT_TRUE(Contents(map).empty());
}

TEST(StringMap, KeysCompareByteForByte) {
  StringMap map;
  // SetAt returns the entry's position, counted from 1, which leaves 0 free to mean none.
  EXPECT_EQ(1u, map.SetAt("A", "upper"));
  EXPECT_EQ(2u, map.SetAt("a", "lower"));
  EXPECT_EQ("upper", ValueOf(map, "A"));
  EXPECT_EQ("lower", ValueOf(map, "a"));
  EXPECT_EQ("(absent)", ValueOf(map, "A "));
  EXPECT_EQ(2, map.Count());
}

TEST(StringMap, IterationFollowsFirstAddition) {
  StringMap map;
  map.SetAt("x", "1");
  map.SetAt("y", "2");
  map.SetAt("z", "3");
  EXPECT_EQ(2u, map.SetAt("y", "two"));  // replaced in place
  EXPECT_EQ((Pairs{{"x", "1"}, {"y", "two"}, {"z", "3"}}), Contents(map));
}

TEST(StringMap, EmptyAndNullKeysAndValues) {
  StringMap map;
  map.SetAt("", "empty key");
  map.SetAt("k", nullptr);
  // A null key is looked up as the empty key, so it finds the entry stored under "".
  EXPECT_EQ("empty key", ValueOf(map, nullptr));
  EXPECT_EQ("", ValueOf(map, "k"));
  EXPECT_EQ((Pairs{{"", "empty key"}, {"k", ""}}), Contents(map));
}

TEST(StringMap, GrowsPastFirstAllocations) {
  // 200 keys take the element array through 16, 32, ..., 256 entries. Every
  // key of the form XXXXYYYY with equal halves hashes to 0, so twelve of
  // them pile into one bucket whose index list must grow twice.
  StringMap map;
  Pairs expected;
  for (int i = 0; i < 12; ++i) {
    // For i = 0 the key is "aaaaaaaa": two equal groups of four, which xor to 0.
    std::string half(4, static_cast<char>('a' + i));
    expected.emplace_back(half + half, "same bucket " + std::to_string(i));
  }
  for (int i = 0; i < 188; ++i) expected.emplace_back("key" + std::to_string(i), std::to_string(i));
  for (const auto& pair : expected) {
    ASSERT_NE(0u, map.SetAt(pair.first.c_str(), pair.second.c_str())) << pair.first;
  }
  // Checks the premise on the last of the twelve: if these keys stopped hashing to 0, the test
  // would still pass without crowding one bucket.
  ASSERT_EQ(0u, StringMap::HashKey(expected[11].first.c_str()));
  EXPECT_EQ(expected, Contents(map));
  for (const auto& pair : expected) EXPECT_EQ(pair.second, ValueOf(map, pair.first.c_str()));
}

TEST(StringMap, GetNextRefusesPositionsOutsideTheMap) {
  StringMap map;
  map.SetAt("only", "1");
  SharedString key("k");
  SharedString value("v");
  // With a single entry only position 1 is valid; 0 is the end mark and 2 lies just past the last
  // entry.
  const StringMap::Position kBad[] = {0, 2, 1000};
  for (StringMap::Position bad : kBad) {
    // GetNext writes to the position it is given, so each try uses a copy.
    StringMap::Position at = bad;
    EXPECT_FALSE(map.GetNext(at, key, value)) << bad;
    EXPECT_EQ(0u, at);
    EXPECT_STREQ("k", key.Text());
  }
}

TEST(StringMap, ValueForAddsAnEmptyValueOnce) {
  StringMap map;
  map.SetAt("a", "1");
  SharedString& added = map.ValueFor("b");
  EXPECT_STREQ("", added.Text());
  added = "2";
  // For a key already present, the reference leads to the stored value, so this replaces "1" and
  // adds no entry.
  map.ValueFor("a") = "one";
  EXPECT_EQ((Pairs{{"a", "one"}, {"b", "2"}}), Contents(map));
}

TEST(StringMap, LookedUpValueIsACopy) {
  StringMap map;
  map.SetAt("k", "stored");
  SharedString value;
  ASSERT_TRUE(map.Lookup("k", value));
  // The append must detach this string from any block it shares with the map's entry.
  value.Append("+changed");
  EXPECT_EQ("stored", ValueOf(map, "k"));
}

TEST(StringMap, RemoveAllLeavesAFreshMap) {
  StringMap map;
  map.SetAt("a", "1");
  map.SetAt("b", "2");
  map.RemoveAll();
  EXPECT_EQ("(absent)", ValueOf(map, "a"));
  EXPECT_EQ(0u, map.StartPosition());
  // "b" held position 2 before; getting 1 now shows that numbering starts afresh.
  EXPECT_EQ(1u, map.SetAt("b", "again"));
  EXPECT_EQ((Pairs{{"b", "again"}}), Contents(map));
}

}  // namespace
}  // namespace kvx
