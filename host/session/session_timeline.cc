// session_timeline.cc: the session's time line: time syncs, rebuffers,
// statistics, the devices' play and the end of the play-out.
#include "host/session/session_core.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace kvx {
namespace host {
namespace {

// The reason to end a session whose devices have played `playedMs` in all,
// when that is beyond options.maxPlayedMs; empty while it is not.
std::string PlayBoundReached(const SessionOptions& options, uint64_t playedMs) {
  if (options.maxPlayedMs == 0 || playedMs <= options.maxPlayedMs) return {};
  return "the devices reached the bound of " + std::to_string(options.maxPlayedMs) +
         " ms on what one session plays";
}

}  // namespace

void SessionCore::SyncIfDue() {
  bool due = false;
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    // No time sync in the middle of a seek: the play position is about to
    // jump, and the one after OnSeekEnd resumes the stream.
    due = Playing_Locked() && !seekInProgress_ && position_.Ms() >= nextSync_;
  }
  if (due) TimeSync();
}

void SessionCore::TimeSync() {
  const uint32_t now = static_cast<uint32_t>(position_.Ms());
  (void)driver_.TimeSync(now);
  {
    std::lock_guard<SessionMutex> guard(recordMutex_);
    ++result_.timeSyncs;
  }
  std::lock_guard<SessionMutex> guard(stateMutex_);
  nextSync_ = position_.Ms() + options_.timeSyncIntervalMs;
}

// The renderer reported a rebuffer: the clock stands still and the renderer
// is told it is buffering, so that it decodes the packets that go on
// arriving. Once it reports the end (inside OnBuffering, at once),
// OnTimeSync resumes the stream. A rebuffer beyond the limit ends the
// session.
void SessionCore::FollowRebuffer() {
  FollowStarvedSource();
  bool overLimit = false;
  driver_.FollowRebuffer(rebuffer_, stateMutex_, [&] { nextSync_ = position_.Ms(); });
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    overLimit = rebuffer_.OverLimit(clock_.NowMs(), options_.rebufferLimitMs);
  }
  if (overLimit) {
    Fail(kFail, "the renderer was still rebuffering after " +
                    std::to_string(options_.rebufferLimitMs) + " ms");
  }
}

// The source waits for late data while the stream plays: the packets the
// renderer holds are all it will get for now, so it is told it is
// buffering (once per wait), and decodes what arrives as it arrives until
// the next time sync. A rebuffer's own OnBuffering is the rebuffer
// follow-up's.
void SessionCore::FollowStarvedSource() {
  const bool starved = source_.Starved();
  bool tell = false;
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    tell = starved && !starvedTold_ && Playing_Locked() && !seekInProgress_ && !packetsEndSent_;
    if (tell) starvedTold_ = true;
    if (!starved) starvedTold_ = false;
  }
  if (!tell) return;
  tracer_.Instant(SessionTracer::kSourceTrack, "source waits for data",
                  TraceArgs().Add("at ms", static_cast<int64_t>(position_.Ms())));
  (void)driver_.Buffering();
}

void SessionCore::TickStatistics() { (void)driver_.TickStatistics(clock_.NowMs()); }

void SessionCore::ShowProgress(uint64_t steps, uint64_t stepMs) {
  if (options_.buffering) {
    bool rebuffering = false;
    {
      std::lock_guard<SessionMutex> guard(stateMutex_);
      rebuffering = rebuffer_.rebuffering();
    }
    // The renderer ends its rebuffer once what it wrote reaches the
    // low-water mark ahead of where the device ran dry.
    const uint64_t mark = std::max<uint64_t>(options_.lowWaterMs, 1);
    options_.buffering(rebuffering ? std::optional<uint32_t>(static_cast<uint32_t>(
                                         std::min<uint64_t>(99, BufferedInMs() * 100 / mark)))
                                   : std::nullopt);
  }
  if (!options_.progress) return;
  const uint64_t position = position_.Ms();
  for (uint64_t left = steps; left > 1; --left) options_.progress(position - (left - 1) * stepMs);
  options_.progress(position);
}

bool SessionCore::FinishIfPlayedOut() {
  if (!PlayedOut()) return false;
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    // A seek that began meanwhile starts the stream again.
    if (seekInProgress_ || !packetsEndSent_) return false;
    done_ = true;
  }
  Wake();
  return true;
}

// The end: the packets have ended and the current device has played out
// everything written, even after one more time sync gave the renderer the
// chance to write what it still had.
bool SessionCore::PlayedOut() {
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    if (!packetsEndSent_ || !Playing_Locked() || seekInProgress_) return false;
  }
  ComRef<AudioStream> current = CurrentStream();
  if (current && current->BufferedFrames() > 0) {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    playOutSynced_ = false;
    return false;
  }
  bool synced;
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    synced = playOutSynced_;
    playOutSynced_ = true;
  }
  if (!synced) {
    TimeSync();
    return !(current && current->BufferedFrames() > 0);
  }
  return true;
}

ComRef<AudioStream> SessionCore::CurrentStream() const {
  std::vector<ComRef<AudioStream>> streams = player_->Streams();
  if (streams.empty()) return {};
  return streams.back();
}

void SessionCore::PlayFor(uint64_t ms) {
  std::lock_guard<SessionMutex> devices(deviceMutex_);
  bool packetsEnded = false;
  uint64_t from = 0;
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    if (!Playing_Locked() || ms == 0) return;
    from = position_.Ms();
    position_.Advance(ms);
    packetsEnded = packetsEndSent_;
  }
  // No state lock held: the devices call the renderer's dry notification
  // from here, and the renderer takes its own lock there.
  clock_.PlayDevices(Devices_Locked(), static_cast<uint32_t>(ms), packetsEnded);
  if (tracer_.on()) TraceDevices_Locked();
  // Only media played forward counts against the bound: what is played
  // again after a seek back was counted the first time, what a seek forward
  // skips is never played, and a pause or a rebuffer does not move the
  // position. Silence the devices fill a gap with counts, so a file whose
  // times run away is still stopped.
  if (from + ms > furthest_) {
    played_ += from + ms - std::max(from, furthest_);
    furthest_ = from + ms;
  }
  if (std::string reason = PlayBoundReached(options_, played_); !reason.empty()) {
    Fail(kFail, std::move(reason));
  }
  // No wake-up: nothing any thread waits for changes with a play of the
  // devices. The other threads wait for their own next due time, which the
  // play position reaches at the clock's rate (see WaitForChange).
}

uint64_t SessionCore::QuietSteps(uint64_t stepMs) {
  if (!options_.mergeQuietSteps || stepMs == 0 || tracer_.on()) return 1;
  std::lock_guard<SessionMutex> devices(deviceMutex_);
  // The time, in ms from now, that each later step must begin before.
  const uint64_t position = position_.Ms();
  uint64_t quietMs = std::numeric_limits<uint64_t>::max();
  const auto before = [&quietMs](uint64_t dueMs, uint64_t fromMs) {
    quietMs = std::min(quietMs, dueMs > fromMs ? dueMs - fromMs - 1 : 0);
  };
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    if (done_ || !Playing_Locked() || !rebuffer_.settled() || Stalled_Locked() ||
        seekInProgress_ || endPosted_ || seekSerial_ != sourceSerial_ || packetsEndSent_) {
      return 1;
    }
    before(nextSync_, position);
  }
  if (nextEvent_ < options_.events.size()) before(options_.events[nextEvent_].atMs, position);
  if (driver_.statistics().nodeId() != 0) {
    before(driver_.statistics().nextRefreshMs(), clock_.NowMs());
  }
  // The packet waiting is delivered at the first step whose limit lies
  // beyond its time.
  if (!pending_ || pending_->serial != sourceSerial_) return 1;
  const int32_t ahead = static_cast<int32_t>(pending_->packet.timeMs - DeliveryLimit());
  if (ahead < 0) return 1;
  quietMs = std::min<uint64_t>(quietMs, static_cast<uint64_t>(ahead));
  // Each step counts at most its length against the bound on what is
  // played, which is looked at after each.
  if (options_.maxPlayedMs != 0) {
    quietMs = std::min(quietMs, options_.maxPlayedMs - std::min(played_, options_.maxPlayedMs));
  }
  // The device reports after each step; those of the later steps but the
  // last must be quiet.
  const std::vector<ComRef<AudioStream>>& streams = Devices_Locked();
  if (streams.size() != 1) return 1;
  quietMs = std::min(quietMs, streams[0]->QuietPlayMs());
  return 1 + quietMs / stepMs;
}

// The counters of every audio stream, at most every step of the session
// clock: the audio written ahead of the play position and what the device
// holds.
void SessionCore::TraceDevices_Locked() {
  if (clock_.NowMs() < nextCountersMs_) return;
  nextCountersMs_ = clock_.NowMs() + StepMs();
  for (size_t i = 0; i < devices_.size(); ++i) tracer_.StreamCounters(i, *devices_[i].Get());
}

const std::vector<ComRef<AudioStream>>& SessionCore::Devices_Locked() {
  if (player_->StreamCount() != devices_.size()) devices_ = player_->Streams();
  return devices_;
}

}  // namespace host
}  // namespace kvx
