// packet_entry.h: PacketEntry, one packet's payload waiting to be decoded,
// and PacketQueue, the queue of them that the format owns.
//
// An entry holds the reference to the payload buffer that the packet gave
// (the payload is not copied) and frees it when it is destroyed. The queue
// owns its entries: popping one hands it over, dropping or flushing one
// destroys it. Both live inside the format and run under the renderer's
// lock, like the format itself.
#ifndef KVX_PLUGIN_FORMAT_PACKET_ENTRY_H_
#define KVX_PLUGIN_FORMAT_PACKET_ENTRY_H_

#include <cstdint>
#include <memory>
#include <new>

#include "contract/com_ref.h"
#include "contract/interfaces.h"
#include "plugin/support/ptr_list.h"

namespace kvx {

struct PacketEntry {
  // A new entry over the whole of `payload`, or null for no payload or when
  // memory runs out (the payload is then released).
  static std::unique_ptr<PacketEntry> ForPayload(ComRef<IBuffer>&& payload, uint32_t time);

  ComRef<IBuffer> buffer;         // the payload; `data` points into it
  const uint8_t* data = nullptr;  // first payload byte not yet consumed
  uint32_t size = 0;              // payload bytes not yet consumed
  uint32_t queuedSize = 0;        // the payload size when the entry was made
  uint32_t time = 0;              // the packet's time, ms
  uint16_t key = 0;               // the packet's substream key
  uint8_t packetFlags = 0;        // the packet's own flags
  bool discontinuity = false;     // data before this entry is missing
};

class PacketQueue {
 public:
  PacketQueue() = default;
  ~PacketQueue() { Flush(); }
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Appends `entry`; false (and the entry freed) when no node could be made.
  bool Push(std::unique_ptr<PacketEntry> entry) {
    if (!entry || list_.InsertAfter(nullptr, entry.get()) == nullptr) return false;
    (void)entry.release();  // the queue's node holds it now
    return true;
  }
  // The oldest entry, still queued; null when the queue is empty.
  PacketEntry* Peek() const {
    return list_.Head() != nullptr ? static_cast<PacketEntry*>(list_.Head()->value) : nullptr;
  }
  // Takes the oldest entry out of the queue.
  std::unique_ptr<PacketEntry> Pop() {
    std::unique_ptr<PacketEntry> entry(Peek());
    if (entry) list_.RemoveAt(list_.Head());
    return entry;
  }
  // Frees the oldest entry.
  void DropFront() { (void)Pop(); }
  void Flush() {
    while (list_.Head() != nullptr) DropFront();
  }
  int32_t Count() const { return list_.Count(); }

 private:
  PtrList list_;  // of PacketEntry*, each owned by the queue; oldest first
};

inline std::unique_ptr<PacketEntry> PacketEntry::ForPayload(ComRef<IBuffer>&& payload,
                                                            uint32_t time) {
  if (!payload) return nullptr;
  std::unique_ptr<PacketEntry> entry(new (std::nothrow) PacketEntry());
  if (!entry) return nullptr;
  entry->data = payload->Data();
  entry->size = payload->Size();
  entry->queuedSize = entry->size;
  entry->time = time;
  entry->buffer = std::move(payload);
  return entry;
}

}  // namespace kvx

#endif  // KVX_PLUGIN_FORMAT_PACKET_ENTRY_H_
