// packet_loss.h: PacketLoss, a source that loses a share of the packets of
// another, as a lossy network does: a lost packet still arrives, marked lost
// and without its payload, so the renderer sees the gap.
//
// The losses are drawn from a seeded generator, so a session with the same
// seed loses the same packets. It wraps another source (not owned, which
// must outlive it) and is used as every source is: by one thread at a
// time (stream_source.h).
#ifndef KVX_HOST_SOURCE_PACKET_LOSS_H_
#define KVX_HOST_SOURCE_PACKET_LOSS_H_

#include <cstdint>
#include <random>

#include "host/source/stream_source.h"

namespace kvx {
namespace host {

class PacketLoss final : public SourceFilter {
 public:
  PacketLoss(StreamSource& inner, double percent, uint32_t seed);

  [[nodiscard]] Result NextPacket(SourcePacket* packet, bool* end) override;

  uint32_t lost() const { return lost_; }

 private:
  const double share_;  // 0 to 1
  std::mt19937 random_;
  std::uniform_real_distribution<double> draw_{0.0, 1.0};
  uint32_t lost_ = 0;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SOURCE_PACKET_LOSS_H_
