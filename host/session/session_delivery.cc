// session_delivery.cc: the session's packets, from the source to the
// renderer, up to the play position plus the source's lead.
#include "host/session/session_core.h"

#include <utility>

#include "host/objects/packet.h"

namespace kvx {
namespace host {
namespace {

// Whether interface time `a` lies before `b`, across the 2^32 ms wrap.
bool TimeBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

bool SessionCore::Stalled() const {
  std::lock_guard<SessionMutex> guard(stateMutex_);
  return Stalled_Locked();
}

void SessionCore::DeliverDue() {
  while (DeliverOne(DeliveryLimit(), true)) {
  }
}

// The source reads ahead of the play position by its lead. While the
// renderer rebuffers the play position stands still but the source goes on
// delivering at the rate of the clock, as a network stream does: the
// renderer decodes what arrives, and a rebuffer whose audio lies beyond the
// lead still ends (or the source reaches its end, and OnPacketsEnd ends it).
uint32_t SessionCore::DeliveryLimit() const {
  uint64_t beyond = 0;
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    if (rebuffer_.rebuffering()) beyond = clock_.NowMs() - rebuffer_.sinceMs();
  }
  return static_cast<uint32_t>(position_.Ms() + lead_ + beyond);
}

bool SessionCore::FetchPending_Delivery() {
  if (pending_) return true;
  if (sourceEnded_) return false;
  SourcePacket packet;
  bool end = false;
  if (Result rc = source_.NextPacket(&packet, &end); Failed(rc)) {
    // The stream ends here as at the end of the source; the result says why.
    std::lock_guard<SessionMutex> guard(recordMutex_);
    if (result_.error.empty()) {
      result_.result = rc;
      result_.error = std::string("the source failed to read a packet: ") + ResultName(rc);
    }
    sourceEnded_ = true;
    return false;
  }
  if (end) {
    sourceEnded_ = true;
    return false;
  }
  pending_ = std::move(packet);
  return true;
}

bool SessionCore::DeliverOne(uint32_t limit, bool mayEnd) {
  std::lock_guard<SessionMutex> delivery(deliveryMutex_);
  if (Done()) return false;
  if (!FetchPending_Delivery()) {
    bool sendEnd = false;
    {
      std::lock_guard<SessionMutex> guard(stateMutex_);
      sendEnd = mayEnd && !packetsEndSent_;
    }
    if (sendEnd) {
      (void)driver_.PacketsEnd();
      {
        std::lock_guard<SessionMutex> guard(stateMutex_);
        packetsEndSent_ = true;
      }
      Wake();
    }
    return false;
  }
  if (!TimeBefore(pending_->timeMs, limit)) return false;
  const SourcePacket& next = *pending_;
  ComRef<Packet> packet =
      Packet::Create(next.payload, next.timeMs, next.flags, next.key, next.lost);
  if (!packet) {
    Fail(kOutOfMemory, "out of memory for a packet");
    return false;
  }
  (void)driver_.Deliver(*packet.Get(), next.timeMs, next.lost);
  {
    std::lock_guard<SessionMutex> guard(recordMutex_);
    ++result_.packetsDelivered;
    if (next.lost) ++result_.packetsLost;
  }
  pending_.reset();
  return true;
}

}  // namespace host
}  // namespace kvx
