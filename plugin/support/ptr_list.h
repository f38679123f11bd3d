// ptr_list.h: PtrList, a doubly linked list of untyped pointers.
//
// The list owns its nodes, never the values: removing a node or destroying
// the list frees nodes only, and whoever put a value in frees it. The format
// object keeps its packet queue in one (append at the tail, read the head,
// remove the head); the list takes no lock and is used by one thread at a
// time under its owner's rules.
//
// The virtual operations keep a fixed slot order: destructor, IsValid,
// RemoveAll, RemoveAt, InsertBefore, InsertAfter, Find, the iterator forms
// of RemoveAt, InsertBefore and InsertAfter, then FreeExtra.
#ifndef KVX_PLUGIN_SUPPORT_PTR_LIST_H_
#define KVX_PLUGIN_SUPPORT_PTR_LIST_H_

#include <cstdint>

namespace kvx {

class PtrList {
 public:
  struct Node {
    Node* previous;
    Node* next;
    void* value;  // not owned
  };

  // A position in the list for the iterator forms; a null node stands for
  // "no position" (the end, or an empty list).
  class Iterator {
   public:
    explicit Iterator(Node* node = nullptr) : node_(node) {}
    Node* node() const { return node_; }
    void* value() const { return node_ != nullptr ? node_->value : nullptr; }
    bool AtEnd() const { return node_ == nullptr; }
    Iterator& operator++() {
      if (node_ != nullptr) node_ = node_->next;
      return *this;
    }

   private:
    Node* node_;
  };

  PtrList() = default;
  virtual ~PtrList();
  PtrList(const PtrList&) = delete;
  PtrList& operator=(const PtrList&) = delete;

  // True when the links agree with each other and with the count: every
  // node's neighbours point back at it, the walk from head ends at tail and
  // meets exactly Count() nodes.
  virtual bool IsValid() const;
  // Frees every node; the list is then empty.
  virtual void RemoveAll();
  // Unlinks and frees `node` (not its value) and returns the node that
  // followed it, or the one before it when it was the tail (null once the
  // list is empty). A null node changes nothing and gives null.
  virtual Node* RemoveAt(Node* node);
  // Inserts `value` before `position`, or at the head when there is none.
  // Returns the new node, or null when no node could be allocated (the list
  // is unchanged).
  virtual Node* InsertBefore(Node* position, void* value);
  // Inserts `value` after `position`, or at the tail when there is none (so
  // InsertAfter(nullptr, v) appends). Returns the new node, or null when no
  // node could be allocated (the list is unchanged).
  virtual Node* InsertAfter(Node* position, void* value);
  // The first node holding `value`, searching from `start` (from the head
  // when there is none); null when none does.
  virtual Node* Find(void* value, Node* start = nullptr) const;
  // The same operations on iterators.
  virtual Iterator RemoveAt(Iterator position);
  virtual Iterator InsertBefore(Iterator position, void* value);
  virtual Iterator InsertAfter(Iterator position, void* value);
  // Nodes are freed as soon as they are removed, so there is never spare
  // storage to give back; kept so that the operation exists for every list.
  virtual void FreeExtra();

  int32_t Count() const { return count_; }
  Node* Head() const { return head_; }
  Node* Tail() const { return tail_; }
  Iterator Begin() const { return Iterator(head_); }

 private:
  // Links a new node holding `value` between two neighbours (null at either
  // end of the list); null when no node could be allocated.
  Node* InsertBetween(Node* previous, Node* next, void* value);

  int32_t count_ = 0;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

}  // namespace kvx

#endif  // KVX_PLUGIN_SUPPORT_PTR_LIST_H_
