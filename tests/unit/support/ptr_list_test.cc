// ptr_list_test.cc: PtrList links, counts and what RemoveAt hands back.
#include "plugin/support/ptr_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvx {
namespace {

// A list over the addresses of a few ints, read back as their values.
class PtrListTest : public ::testing::Test {
 protected:
  std::vector<int> Values() const {
    std::vector<int> values;
    for (PtrList::Node* node = list_.Head(); node != nullptr; node = node->next) {
      values.push_back(*static_cast<int*>(node->value));
    }
    return values;
  }
  // The same walk from the tail, so the back links are checked too.
  std::vector<int> ValuesBackwards() const {
    std::vector<int> values;
    for (PtrList::Node* node = list_.Tail(); node != nullptr; node = node->previous) {
      values.insert(values.begin(), *static_cast<int*>(node->value));
    }
    return values;
  }
  void Append(int count) {
    for (int i = 0; i < count; ++i) ASSERT_NE(nullptr, list_.InsertAfter(nullptr, &ints_[i]));
  }
  void ExpectList(const std::vector<int>& expected) {
    EXPECT_EQ(expected, Values());
    EXPECT_EQ(expected, ValuesBackwards());
    EXPECT_EQ(static_cast<int32_t>(expected.size()), list_.Count());
    EXPECT_TRUE(list_.IsValid());
  }

  int ints_[5] = {0, 1, 2, 3, 4};
  PtrList list_;
};

TEST_F(PtrListTest, UsedAsQueueKeepsArrivalOrder) {
  Append(3);
  ExpectList({0, 1, 2});
  PtrList::Node* next = list_.RemoveAt(list_.Head());
  EXPECT_EQ(list_.Head(), next);
  ExpectList({1, 2});
  ASSERT_NE(nullptr, list_.InsertAfter(nullptr, &ints_[3]));
  ExpectList({1, 2, 3});
}

TEST_F(PtrListTest, RemoveAtReturnsFollowerElsePredecessor) {
  struct Case {
    int length;
    int removed;  // index of the node removed
    int returned;  // value of the node returned, -1 for null
    std::vector<int> left;
  };
  const Case kCases[] = {
      {1, 0, -1, {}},          // the only node: the list is empty
      {3, 2, 1, {0, 1}},       // the tail: the new tail
      {3, 1, 2, {0, 2}},       // a middle node: its follower
      {3, 0, 1, {1, 2}},       // the head: the new head
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "remove " << c.removed << " of " << c.length);
    list_.RemoveAll();
    Append(c.length);
    PtrList::Node* node = list_.Head();
    for (int i = 0; i < c.removed; ++i) node = node->next;
    PtrList::Node* returned = list_.RemoveAt(node);
    if (c.returned < 0) {
      EXPECT_EQ(nullptr, returned);
      EXPECT_EQ(nullptr, list_.Head());
      EXPECT_EQ(nullptr, list_.Tail());
    } else {
      ASSERT_NE(nullptr, returned);
      EXPECT_EQ(c.returned, *static_cast<int*>(returned->value));
    }
    ExpectList(c.left);
  }
}

TEST_F(PtrListTest, InsertAtEachPosition) {
  PtrList::Node* first = list_.InsertBefore(nullptr, &ints_[1]);  // empty list
  ExpectList({1});
  list_.InsertBefore(nullptr, &ints_[0]);  // no position: at the head
  list_.InsertAfter(first, &ints_[3]);     // after the last: new tail
  list_.InsertAfter(first, &ints_[2]);     // between two nodes
  ExpectList({0, 1, 2, 3});
  list_.InsertBefore(list_.Tail(), &ints_[4]);
  ExpectList({0, 1, 2, 4, 3});
}

TEST_F(PtrListTest, FindFromAStartNode) {
  Append(3);
  list_.InsertAfter(nullptr, &ints_[1]);  // 0 1 2 1
  PtrList::Node* firstOne = list_.Find(&ints_[1]);
  ASSERT_NE(nullptr, firstOne);
  EXPECT_EQ(list_.Head()->next, firstOne);
  EXPECT_EQ(list_.Tail(), list_.Find(&ints_[1], firstOne->next));
  EXPECT_EQ(nullptr, list_.Find(&ints_[4]));
}

TEST_F(PtrListTest, IteratorFormsMatchNodeForms) {
  PtrList::Iterator at = list_.InsertAfter(PtrList::Iterator(), &ints_[0]);
  list_.InsertAfter(at, &ints_[2]);
  list_.InsertBefore(PtrList::Iterator(list_.Tail()), &ints_[1]);
  ExpectList({0, 1, 2});
  std::vector<int> seen;
  for (PtrList::Iterator it = list_.Begin(); !it.AtEnd(); ++it) {
    seen.push_back(*static_cast<int*>(it.value()));
  }
  EXPECT_EQ((std::vector<int>{0, 1, 2}), seen);
  PtrList::Iterator after = list_.RemoveAt(list_.Begin());
  EXPECT_EQ(list_.Head(), after.node());
  ExpectList({1, 2});
}

TEST_F(PtrListTest, RemoveAllEmptiesAndListStaysUsable) {
  Append(4);
  list_.RemoveAll();
  ExpectList({});
  EXPECT_EQ(nullptr, list_.Head());
  EXPECT_EQ(nullptr, list_.Tail());
  Append(2);
  ExpectList({0, 1});
}

TEST_F(PtrListTest, IsValidNoticesBrokenLinks) {
  Append(3);
  PtrList::Node* middle = list_.Head()->next;
  PtrList::Node* saved = middle->previous;
  middle->previous = middle;  // a back link that points the wrong way
  EXPECT_FALSE(list_.IsValid());
  middle->previous = saved;
  EXPECT_TRUE(list_.IsValid());
}

}  // namespace
}  // namespace kvx
