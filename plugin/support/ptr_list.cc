// ptr_list.cc: the doubly linked list of untyped pointers.
#include "plugin/support/ptr_list.h"

#include <new>

namespace kvx {

PtrList::~PtrList() { RemoveAll(); }

bool PtrList::IsValid() const {
  // An empty list has both ends null, any other list neither. Passing this test also makes
  // tail_->next readable in the next one.
  if ((head_ == nullptr) != (tail_ == nullptr)) return false;
  if (head_ != nullptr && (head_->previous != nullptr || tail_->next != nullptr)) return false;
  int32_t seen = 0;
  const Node* last = nullptr;
  for (const Node* node = head_; node != nullptr; node = node->next) {
    if (node->previous != last) return false;
    // With count_ at 3, reaching a fourth node ends the walk.
    if (++seen > count_) return false;  // also stops a walk round a cycle
    last = node;
  }
  return last == tail_ && seen == count_;
}

void PtrList::RemoveAll() {
  Node* node = head_;
  while (node != nullptr) {
    // The link must be read before its node is freed.
    Node* next = node->next;
    delete node;
    node = next;
  }
  head_ = nullptr;
  tail_ = nullptr;
  count_ = 0;
}

PtrList::Node* PtrList::RemoveAt(Node* node) {
  if (node == nullptr) return nullptr;
  // Picked while the links are intact: in A, B, C, removing B gives C and removing C gives B.
  Node* following = node->next != nullptr ? node->next : node->previous;
  // A node without a neighbour on one side was that end of the list, so head_ or tail_ moves
  // instead of a link.
  if (node->previous != nullptr) {
    node->previous->next = node->next;
  } else {
    head_ = node->next;
  }
  if (node->next != nullptr) {
    node->next->previous = node->previous;
  } else {
    tail_ = node->previous;
  }
  delete node;
  --count_;
  return following;
}

PtrList::Node* PtrList::InsertBetween(Node* previous, Node* next, void* value) {
  // Allocation comes before any link is touched, so a failure needs no undoing. The two neighbours
  // must be adjacent, or the nodes between them would be lost.
  Node* node = new (std::nothrow) Node{previous, next, value};
  if (node == nullptr) return nullptr;
  if (previous != nullptr) {
    previous->next = node;
  } else {
    head_ = node;
  }
  if (next != nullptr) {
    next->previous = node;
  } else {
    tail_ = node;
  }
  ++count_;
  return node;
}

PtrList::Node* PtrList::InsertBefore(Node* position, void* value) {
  // Without a position the old head becomes `next` and its null `previous` makes the new node the
  // head. In an empty list both neighbours are null, and the node becomes head and tail.
  Node* next = position != nullptr ? position : head_;
  return InsertBetween(next != nullptr ? next->previous : nullptr, next, value);
}

PtrList::Node* PtrList::InsertAfter(Node* position, void* value) {
  Node* previous = position != nullptr ? position : tail_;
  return InsertBetween(previous, previous != nullptr ? previous->next : nullptr, value);
}

PtrList::Node* PtrList::Find(void* value, Node* start) const {
  // `start` itself is tested too. Resuming after the tail passes null, which searches from the
  // head again.
  for (Node* node = start != nullptr ? start : head_; node != nullptr; node = node->next) {
    if (node->value == value) return node;
  }
  return nullptr;
}

PtrList::Iterator PtrList::RemoveAt(Iterator position) {
  // After the tail is removed the iterator stands on the node before it, so AtEnd() stays false
  // until the list is empty.
  return Iterator(RemoveAt(position.node()));
}

PtrList::Iterator PtrList::InsertBefore(Iterator position, void* value) {
  return Iterator(InsertBefore(position.node(), value));
}

PtrList::Iterator PtrList::InsertAfter(Iterator position, void* value) {
  return Iterator(InsertAfter(position.node(), value));
}

void PtrList::FreeExtra() {}

}  // namespace kvx
