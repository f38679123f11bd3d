// session_delivery.cc: the packet role: the source, read ahead up to the
// play position plus the source's lead, its packets delivered to the
// renderer, and the seeks and ends posted to it.
#include "host/session/session_core.h"

#include <string>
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

bool SessionCore::ServeSourceRequests() {
  uint64_t serial = 0;
  uint64_t to = 0;
  bool end = false;
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    serial = seekSerial_;
    to = seekTargetMs_;
    end = endPosted_;
    endPosted_ = false;
  }
  // The end is posted by a scripted event after every seek before it has
  // taken effect, so a seek still to make was posted after the end.
  if (end) {
    sourceEnded_ = true;
    pending_.reset();
  }
  if (serial == sourceSerial_) return end;
  SeekSource_Packet(to, serial);
  return true;
}

// OnSeekBegin, the devices and the play position jump together (between
// two plays of the devices), the source seeks, OnSeekEnd: all on the packet
// role, so that no packet from before the seek can arrive after OnSeekEnd.
void SessionCore::SeekSource_Packet(uint64_t to, uint64_t serial) {
  sourceSerial_ = serial;
  if (Done()) return;
  const uint32_t now = static_cast<uint32_t>(position_.Ms());
  const uint32_t target = static_cast<uint32_t>(to);
  tracer_.Begin(SessionTracer::kSeekTrack, "seek",
                TraceArgs().Add("from ms", now).Add("to ms", target));
  (void)driver_.SeekBegin(now, target);
  {
    std::lock_guard<SessionMutex> devices(deviceMutex_);
    position_.JumpTo(to, player_->Streams());
  }
  if (Result rc = source_.Seek(target); Failed(rc)) {
    Fail(rc, "the source cannot seek to " + std::to_string(to) + " ms: " + ResultName(rc));
  }
  sourceEnded_ = false;
  (void)driver_.SeekEnd(now, target);
  tracer_.End(SessionTracer::kSeekTrack);
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    packetsEndSent_ = false;
    playOutSynced_ = false;
    nextSync_ = to;
    seekInProgress_ = seekSerial_ != sourceSerial_;  // another one was posted meanwhile
  }
  Wake();
}

bool SessionCore::FetchPending_Packet() {
  if (pending_) return true;
  if (sourceEnded_) return false;
  SourcePacket packet;
  bool end = false;
  const uint64_t serial = sourceSerial_;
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
  pending_ = PendingPacket{std::move(packet), serial};
  return true;
}

bool SessionCore::DeliverOne(uint32_t limit, bool mayEnd) {
  if (Done()) return false;
  (void)ServeSourceRequests();
  if (!FetchPending_Packet()) {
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
  // The read may have waited on a slow source while a seek or an end was
  // posted: that comes first, and the packet read before it is dropped.
  if (ServeSourceRequests()) return true;
  if (pending_->serial != sourceSerial_) {
    pending_.reset();
    return true;
  }
  SourcePacket& next = pending_->packet;
  if (!TimeBefore(next.timeMs, limit)) return false;
  ComRef<Packet> packet =
      Packet::Create(std::move(next.payload), next.timeMs, next.flags, next.key, next.lost);
  if (!packet) {
    Fail(kOutOfMemory, "out of memory for a packet");
    return false;
  }
  if (tracer_.on()) {
    if (next.lost) tracer_.LostPacket(next.timeMs);
    if (tracedAnyPacket_ && next.key != tracedKey_) {
      tracer_.Instant(SessionTracer::kSourceTrack, "sub-stream switch",
                      TraceArgs().Add("from", tracedKey_).Add("to", next.key));
    }
    tracedAnyPacket_ = true;
    tracedKey_ = next.key;
    // How far ahead of the play position the host has delivered: what the
    // renderer holds queued or decoded, written or not.
    tracer_.Delivered(static_cast<int64_t>(next.timeMs) - static_cast<int64_t>(position_.Ms()));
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
