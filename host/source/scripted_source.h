// scripted_source.h: ScriptedSource, a stream source that plays back a list
// of packets a test wrote: each with its time, payload, substream key and
// whether it arrives lost. It seeks as a file reader does (to the packet
// holding the time, or the last one before it) and can be told to fail.
//
// Owned by the test, used from the one thread the session reads its source
// on (stream_source.h); the test reads its record once the session is over.
#ifndef KVX_HOST_SOURCE_SCRIPTED_SOURCE_H_
#define KVX_HOST_SOURCE_SCRIPTED_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/source/stream_source.h"

namespace kvx {
namespace host {

class ScriptedSource final : public StreamSource {
 public:
  // `packets` in the order they are delivered (their times should rise).
  // An empty `header` makes a source the session refuses to start.
  ScriptedSource(ComRef<Values> header, std::vector<SourcePacket> packets);

  ComRef<Values> Header() override { return header_; }
  Result NextPacket(SourcePacket* packet, bool* end) override;
  Result Seek(uint32_t ms) override;
  std::optional<uint32_t> LeadMs() const override { return lead_; }

  // Scripting: the read position's packet after which NextPacket fails with
  // `rc` (every call from then on); how far ahead the session reads.
  void FailAfter(size_t packets, Result rc = kFail);
  void SetLeadMs(std::optional<uint32_t> lead) { lead_ = lead; }

  // The record: the index of every packet handed out, in order, and every
  // seek target.
  const std::vector<size_t>& delivered() const { return delivered_; }
  const std::vector<uint32_t>& seeks() const { return seeks_; }

 private:
  const ComRef<Values> header_;
  const std::vector<SourcePacket> packets_;
  size_t next_ = 0;  // index of the packet NextPacket gives next
  std::optional<size_t> failAfter_;
  Result failResult_ = kFail;
  std::optional<uint32_t> lead_;
  std::vector<size_t> delivered_;
  std::vector<uint32_t> seeks_;
};

// `count` packets of interleaved 16-bit PCM with `channels` channels at
// `rate`, for the test renderers that take packets as PCM: packet i starts
// at startMs + i * packetMs and holds packetMs of samples that count frames
// from the first packet (channel c adds 0x4000 * c, and the count wraps at
// 16 bits), so a recording can be checked sample by sample.
std::vector<SourcePacket> CountingPcmPackets(uint32_t channels, uint32_t rate, uint32_t startMs,
                                             uint32_t packetMs, uint32_t count);
// The sample CountingPcmPackets puts at `frame` (counted from the first
// packet) in `channel`.
int16_t CountingSample(int64_t frame, uint32_t channel);
// A stream header for 16-bit PCM, as the test renderers read it:
// "Channels", "BitsPerSample", "SamplesPerSecond", and "Preroll" when given.
ComRef<Values> PcmHeader(uint32_t channels, uint32_t rate,
                         std::optional<uint32_t> prerollMs = std::nullopt);

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SOURCE_SCRIPTED_SOURCE_H_
