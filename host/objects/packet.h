// packet.h: one stream packet as the host hands it to the renderer
// (IPacket): a payload buffer, a time, flags, the sub-stream key and
// whether the packet was lost.
//
// Made by the host's source (or a test), given to OnStreamPacket, released
// after the call. Immutable after creation, so any thread may read it.
#ifndef KVX_HOST_OBJECTS_PACKET_H_
#define KVX_HOST_OBJECTS_PACKET_H_

#include <cstdint>
#include <vector>

#include "contract/com_ref.h"
#include "host/com/accounting.h"
#include "host/objects/buffer.h"

namespace kvx {
namespace host {

class Packet final : public HostObject<IPacket> {
 public:
  // A packet with a copy of `size` bytes at `data` as its payload; with a
  // null `data`, a packet without payload. Empty on out of memory.
  static ComRef<Packet> Create(const uint8_t* data, uint32_t size, uint32_t timeMs, uint8_t flags,
                               uint16_t key, bool lost);
  static ComRef<Packet> Create(const std::vector<uint8_t>& payload, uint32_t timeMs,
                               uint8_t flags = 0, uint16_t key = 0, bool lost = false);
  // A packet whose payload buffer takes `payload` over, without a copy: the
  // bytes a source wrote are the ones the renderer reads.
  static ComRef<Packet> Create(std::vector<uint8_t>&& payload, uint32_t timeMs, uint8_t flags = 0,
                               uint16_t key = 0, bool lost = false);

  // IUnknown: IUnknown and IPacket.
  Result QueryInterface(const Iid& iid, void** out) override;

  // IPacket. GetBuffer hands out one reference to the payload (the caller
  // releases it), or nullptr for a packet without payload.
  IBuffer* GetBuffer() override;
  uint32_t GetTime() override { return timeMs_; }
  uint8_t GetFlags() override { return flags_; }
  uint16_t GetSubstreamKey() override { return key_; }
  uint32_t IsLost() override { return lost_ ? 1 : 0; }

 private:
  Packet(ComRef<Buffer> payload, uint32_t timeMs, uint8_t flags, uint16_t key, bool lost);
  ~Packet() override = default;

  const ComRef<Buffer> payload_;  // empty for a packet without payload
  const uint32_t timeMs_;
  const uint8_t flags_;
  const uint16_t key_;
  const bool lost_;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_OBJECTS_PACKET_H_
