// packet_loss.cc: losing packets on purpose.
#include "host/source/packet_loss.h"

namespace kvx {
namespace host {

// Pulls each packet from the inner source and blanks it when a random draw falls below the share.
PacketLoss::PacketLoss(StreamSource& inner, double percent, uint32_t seed)
    : SourceFilter(inner), share_(percent / 100.0), random_(seed) {}

Result PacketLoss::NextPacket(SourcePacket* packet, bool* end) {
  Result rc = inner_.NextPacket(packet, end);
  // Failures and the end use up no draw, so the seeded sequence follows delivered packets.
  if (Failed(rc) || *end || share_ <= 0) return rc;
  // Draws stay below 1, so 100 percent loses every packet.
  if (draw_(random_) < share_) {
    packet->lost = true;
    packet->payload.clear();
    ++lost_;
  }
  return rc;
}

}  // namespace host
}  // namespace kvx
