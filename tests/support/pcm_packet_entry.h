// pcm_packet_entry.h: the queued entry of a format whose packets already
// hold the PCM it plays (the tests' scripted format, the benchmarks' format
// that costs nothing): the entry keeps the packet's buffer, with no copy of
// the payload, and its time.
#ifndef KVX_TESTS_SUPPORT_PCM_PACKET_ENTRY_H_
#define KVX_TESTS_SUPPORT_PCM_PACKET_ENTRY_H_

#include <new>

#include "plugin/format/audio_format.h"

namespace kvx::testing {

// A new entry holding the reference to the payload that GetBuffer gives;
// null for a packet without payload or on out of memory.
inline PacketEntry* PcmPacketEntry(IPacket* packet) {
  IBuffer* buffer = packet->GetBuffer();
  if (buffer == nullptr) return nullptr;
  auto* entry = new (std::nothrow) PacketEntry();
  if (entry == nullptr) {
    buffer->Release();
    return nullptr;
  }
  entry->buffer = buffer;  // the reference GetBuffer gave now belongs to the entry
  entry->flags = kEntryOwnsBufferRef;
  entry->data = buffer->Data();
  entry->size = buffer->Size();
  entry->queuedSize = entry->size;
  entry->time = packet->GetTime();
  return entry;
}

}  // namespace kvx::testing

#endif  // KVX_TESTS_SUPPORT_PCM_PACKET_ENTRY_H_
