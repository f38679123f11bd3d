// packet_entry.cc: the queued entry and the queue that owns them.
#include "plugin/format/packet_entry.h"

#include <new>

namespace kvx {

std::unique_ptr<PacketEntry> PacketEntry::ForPayload(ComRef<IBuffer> payload, uint32_t time) {
  if (!payload) return nullptr;
  std::unique_ptr<PacketEntry> entry(new (std::nothrow) PacketEntry());
  if (!entry) return nullptr;
  entry->data = payload->Data();
  entry->size = payload->Size();
  // Stays at the full payload size while `size` shrinks: with 30 of 100 bytes consumed, `size` is
  // 70 and this is still 100.
  entry->queuedSize = entry->size;
  entry->time = time;
  // Moved last, because the lines above still read through `payload`.
  entry->buffer = std::move(payload);
  return entry;
}

bool PacketQueue::Push(std::unique_ptr<PacketEntry> entry) {
  if (!entry) return false;
  // The raw pointer goes in first, so if no node is made `entry` still owns the object and frees
  // it on return.
  if (list_.InsertAfter(nullptr, entry.get()) == nullptr) return false;
  (void)entry.release();  // the queue's node holds it now
  return true;
}

PacketEntry* PacketQueue::Peek() const {
  return list_.Head() != nullptr ? static_cast<PacketEntry*>(list_.Head()->value) : nullptr;
}

std::unique_ptr<PacketEntry> PacketQueue::Pop() {
  if (list_.Head() == nullptr) return nullptr;
  // Takes ownership while the node still exists, since the pointer is read from it.
  std::unique_ptr<PacketEntry> entry(static_cast<PacketEntry*>(list_.Head()->value));
  list_.RemoveAt(list_.Head());
  return entry;
}

void PacketQueue::Flush() {
  while (list_.Head() != nullptr) DropFront();
}

}  // namespace kvx
