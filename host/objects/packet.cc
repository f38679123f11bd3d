// packet.cc: the host's stream packet.
#include "host/objects/packet.h"

#include <new>
#include <utility>

#include "host/com/interface_table.h"

namespace kvx {
namespace host {

Packet::Packet(ComRef<Buffer> payload, uint32_t timeMs, uint8_t flags, uint16_t key, bool lost)
    : HostObject("Packet"),
      payload_(std::move(payload)),
      timeMs_(timeMs),
      flags_(flags),
      key_(key),
      lost_(lost) {}

ComRef<Packet> Packet::Create(const uint8_t* data, uint32_t size, uint32_t timeMs, uint8_t flags,
                              uint16_t key, bool lost) {
  ComRef<Buffer> payload;
  // Null `data`, not a zero `size`, is what makes a packet without payload. An empty `payload`
  // after this block therefore means just that, because a failed copy has already returned.
  if (data != nullptr) {
    payload = Buffer::CreateFrom(data, size);
    if (!payload) return {};
  }
  return ComRef<Packet>::Retain(
      new (std::nothrow) Packet(std::move(payload), timeMs, flags, key, lost));
}

ComRef<Packet> Packet::Create(const std::vector<uint8_t>& payload, uint32_t timeMs, uint8_t flags,
                              uint16_t key, bool lost) {
  // A vector's data() may be null when it is empty: an empty payload is
  // still a payload.
  static const uint8_t kNothing = 0;
  const uint8_t* data = payload.empty() ? &kNothing : payload.data();
  return Create(data, static_cast<uint32_t>(payload.size()), timeMs, flags, key, lost);
}

ComRef<Packet> Packet::Create(std::vector<uint8_t>&& payload, uint32_t timeMs, uint8_t flags,
                              uint16_t key, bool lost) {
  // The vector goes straight to the buffer with no look at data(), so an empty one isn't mistaken
  // for a missing payload here.
  ComRef<Buffer> buffer = Buffer::Adopt(std::move(payload));
  if (!buffer) return {};
  return ComRef<Packet>::Retain(
      new (std::nothrow) Packet(std::move(buffer), timeMs, flags, key, lost));
}

Result Packet::QueryInterface(const Iid& iid, void** out) {
  const InterfaceRow rows[] = {
      {&kIidUnknown, Row<IPacket>(this)},
      {&kIidPacket, Row<IPacket>(this)},
  };
  return AnswerQuery("Packet", rows, iid, out);
}

IBuffer* Packet::GetBuffer() {
  if (!payload_) return nullptr;
  // Retain adds a reference for the caller and Detach keeps the temporary from dropping it again.
  // The packet's own reference is untouched, so the buffer can outlive the packet.
  return ComRef<IBuffer>::Retain(payload_.Get()).Detach();
}

}  // namespace host
}  // namespace kvx
