// substream_selector.h: SubstreamSelector, a source that passes on the
// packets of one sub-stream at a time, as a multi-rate network source does:
// it starts with one sub-stream and, from a given time on, sends another's.
//
// It wraps another source (not owned, which must outlive it) and is used on
// the session's one thread.
#ifndef KVX_HOST_SOURCE_SUBSTREAM_SELECTOR_H_
#define KVX_HOST_SOURCE_SUBSTREAM_SELECTOR_H_

#include <cstdint>
#include <optional>

#include "host/source/stream_source.h"

namespace kvx {
namespace host {

class SubstreamSelector final : public StreamSource {
 public:
  // Passes the packets whose key is `startKey`; from the first packet at or
  // after `switchAtMs` on, those of `switchKey` instead.
  SubstreamSelector(StreamSource& inner, uint16_t startKey,
                    std::optional<uint32_t> switchAtMs = std::nullopt, uint16_t switchKey = 0);

  ComRef<Values> Header() override { return inner_.Header(); }
  [[nodiscard]] Result NextPacket(SourcePacket* packet, bool* end) override;
  [[nodiscard]] Result Seek(uint32_t ms) override;
  std::optional<uint32_t> LeadMs() const override { return inner_.LeadMs(); }

 private:
  uint16_t KeyAt(uint32_t ms) const;

  StreamSource& inner_;
  const uint16_t startKey_;
  const std::optional<uint32_t> switchAtMs_;
  const uint16_t switchKey_;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SOURCE_SUBSTREAM_SELECTOR_H_
