// pcm_packet_entry.h: the queued entry of a format whose packets already
// hold the PCM it plays (the tests' scripted format, the benchmarks' format
// that costs nothing): the entry keeps the packet's buffer, with no copy of
// the payload, and its time.
#ifndef KVX_TESTS_SUPPORT_PCM_PACKET_ENTRY_H_
#define KVX_TESTS_SUPPORT_PCM_PACKET_ENTRY_H_

#include <memory>

#include "plugin/format/audio_format.h"

namespace kvx::testing {

// A new entry holding the reference to the payload that GetBuffer gives;
// null for a packet without payload or on out of memory.
inline std::unique_ptr<PacketEntry> PcmPacketEntry(IPacket* packet) {
  return PacketEntry::ForPayload(ComRef<IBuffer>::Adopt(packet->GetBuffer()), packet->GetTime());
}


}  // namespace kvx::testing

#endif  // KVX_TESTS_SUPPORT_PCM_PACKET_ENTRY_H_
