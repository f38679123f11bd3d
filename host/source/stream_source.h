// stream_source.h: StreamSource, where the session driver gets the stream it
// plays: one stream header and then the stream's packets in order, with a
// seek. A scripted source (host/source/scripted_source.h) serves the tests; a file
// reader serves the player.
//
// A source has one owner (the session, or the test that hands it to one).
// A session uses it from one thread at a time: its caller's during the
// set-up, then its packet thread alone (on the virtual clock the caller's
// throughout). Seeks asked for on other threads (a key, a script) are
// posted to that thread, which makes them between two reads: a source need
// not be thread-safe, and a read that blocks (a network source waiting for
// data) holds up nothing but the packets.
#ifndef KVX_HOST_SOURCE_STREAM_SOURCE_H_
#define KVX_HOST_SOURCE_STREAM_SOURCE_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "contract/com_ref.h"
#include "host/objects/values.h"

namespace kvx {
namespace host {

// One packet as a source gives it; the session turns it into a host Packet.
struct SourcePacket {
  std::vector<uint8_t> payload;
  uint32_t timeMs = 0;
  uint8_t flags = 0;
  uint16_t key = 0;   // the substream key
  bool lost = false;  // delivered with IsLost set
};

class StreamSource {
 public:
  virtual ~StreamSource() = default;

  // The stream header, the same set on every call: the renderer writes its
  // effective "Preroll" back into it. Empty when the source has none, which
  // ends the session before it starts.
  virtual ComRef<Values> Header() = 0;

  // The next packet into `packet`: kOk with *end false for a packet, kOk
  // with *end true once there are no more; a failure for a source that
  // cannot go on (the session then ends the stream as at its end, and says
  // why in its result).
  [[nodiscard]] virtual Result NextPacket(SourcePacket* packet, bool* end) = 0;

  // Moves the read position so that the next packet is the one holding
  // `ms`, or the last one before it (the first packet when none is before).
  // A failure leaves the position as it was.
  [[nodiscard]] virtual Result Seek(uint32_t ms) = 0;

  // How far ahead of the play position the source delivers packets, in ms.
  // None: the preroll plus one second, as a source reading ahead would.
  virtual std::optional<uint32_t> LeadMs() const { return std::nullopt; }

  // From any thread: whether the source is waiting for data that is late
  // (a server that has sent nothing for a while), so that the packets the
  // host holds run out while more are expected. Sources that never wait say
  // false.
  virtual bool Starved() const { return false; }

  // From any thread, when the session ends: a read blocked in the source
  // (a server that sends nothing) returns soon after, and the source
  // delivers nothing more. Sources that never block ignore it.
  virtual void Interrupt() {}
};

// A source between the session and another source that changes only what
// NextPacket delivers: everything else is the inner source's, so a wrapper
// never hides a wait, a lead or an interrupt of the source it wraps.
class SourceFilter : public StreamSource {
 public:
  explicit SourceFilter(StreamSource& inner) : inner_(inner) {}

  ComRef<Values> Header() override { return inner_.Header(); }
  [[nodiscard]] Result Seek(uint32_t ms) override { return inner_.Seek(ms); }
  std::optional<uint32_t> LeadMs() const override { return inner_.LeadMs(); }
  bool Starved() const override { return inner_.Starved(); }
  void Interrupt() override { inner_.Interrupt(); }

 protected:
  StreamSource& inner_;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SOURCE_STREAM_SOURCE_H_
