// session_threads.cc: the session's four threads, for clocks on real
// time: each role loops until the session is done, waiting until its own
// next due time or a wake-up.
#include "host/session/session_core.h"

#include <algorithm>
#include <thread>

#include "host/com/thread_name.h"

namespace kvx {
namespace host {

void SessionCore::RunThreads() {
  // Each named, so that what each costs can be told apart.
  const auto start = [this](const char* name, Role role, void (SessionCore::*loop)()) {
    return std::thread([this, name, role, loop] {
      NameThisThread(name);
      SetCurrentRole(role);
      (this->*loop)();
    });
  };
  std::thread packets = start("kvx-packets", kPacketRole, &SessionCore::PacketThread);
  std::thread syncs = start("kvx-timesync", kSyncRole, &SessionCore::SyncThread);
  std::thread device = start("kvx-device", kDeviceRole, &SessionCore::DeviceThread);
  std::thread control = start("kvx-control", kControlRole, &SessionCore::ControlThread);
  control.join();
  device.join();
  syncs.join();
  // The packet thread may be blocked in a read from a source that waits
  // for a server: the session is over, so the read ends now.
  source_.Interrupt();
  packets.join();
}

// Each thread waits until its own next due time, or until a wake-up
// (Wake) says that something it may be waiting for changed: a seek, the end
// of a pause or of a rebuffer, the end of the packets. `seen` is the count
// of wake-ups the thread had seen when it last looked at the state, so a
// change made while it was working ends the wait at once.
void SessionCore::WaitForChange(std::unique_lock<SessionMutex>& lock, uint64_t seen,
                                uint64_t waitMs) {
  clock_.WaitUntil(lock, clock_.NowMs() + std::max<uint64_t>(waitMs, 1),
                   [this, seen] { return done_ || wakes_ != seen; });
}

// A seek or an end posted to it is made first, whatever else holds the
// packets back (a stall, a pause).
void SessionCore::PacketThread() {
  std::unique_lock<SessionMutex> lock(stateMutex_);
  while (!done_) {
    if (seekSerial_ != sourceSerial_ || endPosted_) {
      lock.unlock();
      (void)ServeSourceRequests();
      lock.lock();
      continue;
    }
    const uint64_t seen = wakes_;
    uint64_t waitMs = kHostTiming.idleWaitMs;  // paused: the end of the pause wakes it
    if (Stalled_Locked()) {
      waitMs = *stallUntil_ - clock_.NowMs();
    } else if (!pausedUntil_) {
      lock.unlock();
      waitMs = DeliverBatch();
      lock.lock();
    }
    WaitForChange(lock, seen, waitMs);
  }
}

// Delivers every packet due by the source's lead and a batch beyond it, as
// a source reads ahead in pieces; returns how long until the next packet
// falls due at the lead itself. What the source has delivered when a
// scripted end or stall comes is what it delivers on the virtual clock: the
// batch stops short of a stall still ahead, and the limit stays below the
// last step before an end (the play position moves on in the device
// thread's steps, and the end may come within one).
uint64_t SessionCore::DeliverBatch() {
  int64_t batch = kHostTiming.deliveryBatchMs;
  const int64_t position = static_cast<int64_t>(position_.Ms());
  for (size_t i = nextEvent_; i < options_.events.size(); ++i) {
    const SessionEvent& event = options_.events[i];
    const int64_t at = static_cast<int64_t>(event.atMs);
    if (event.kind == SessionEvent::Kind::kStall) {
      batch = std::min(batch, std::max<int64_t>(at - position, 0));
    } else if (event.kind == SessionEvent::Kind::kEnd) {
      batch = std::min(batch, at - static_cast<int64_t>(StepMs()) - position);
    }
  }
  while (DeliverOne(DeliveryLimit() + static_cast<uint32_t>(batch), true)) {
  }
  // The source ended: nothing is due until a seek, which wakes the thread.
  if (!pending_) return kHostTiming.idleWaitMs;
  const int32_t ahead = static_cast<int32_t>(pending_->packet.timeMs - DeliveryLimit());
  return ahead > 0 ? static_cast<uint64_t>(ahead) : StepMs();
}

void SessionCore::SyncThread() {
  while (!Done()) {
    uint64_t seen = 0;
    {
      std::lock_guard<SessionMutex> guard(stateMutex_);
      seen = wakes_;
    }
    FollowRebuffer();
    SyncIfDue();
    TickStatistics();
    ShowProgress();
    if (FinishIfPlayedOut()) return;
    const uint64_t playOutMs = BufferedInMs();
    std::unique_lock<SessionMutex> lock(stateMutex_);
    WaitForChange(lock, seen, SyncWaitMs_Locked(playOutMs));
  }
}

// Until the next time sync (the play position reaches it at the clock's
// rate, as the device thread plays) or the next statistics refresh; while
// the renderer rebuffers, a time sync's interval, to follow the limit; once
// the packets have ended, at most until the audio written by then
// (`playOutMs`) has played, to find the end of the play-out.
uint64_t SessionCore::SyncWaitMs_Locked(uint64_t playOutMs) const {
  uint64_t waitMs = kHostTiming.idleWaitMs;
  const uint64_t now = clock_.NowMs();
  if (driver_.statistics().nodeId() != 0 && driver_.statistics().nextRefreshMs() > now) {
    waitMs = std::min(waitMs, driver_.statistics().nextRefreshMs() - now);
  }
  if (rebuffer_.rebuffering()) return std::min<uint64_t>(waitMs, options_.timeSyncIntervalMs);
  if (Playing_Locked()) {
    // A step after the position reaches the sync: the device thread plays
    // up to it first.
    const uint64_t position = position_.Ms();
    waitMs = std::min(waitMs, (nextSync_ > position ? nextSync_ - position : 0) + StepMs());
    if (packetsEndSent_) waitMs = std::min(waitMs, playOutMs + StepMs());
  }
  return waitMs;
}

// Plays the devices by however much of the session clock went by since the
// last look; what went by while not playing is not played. It looks again
// when the next time sync falls due (so that the play position it reports
// is the device's) or when the newest device is about to fall below its
// low-water mark (so that the dry notification goes out as it would at
// every step), whichever comes first: at least a step and at most a time
// sync's interval later. While not playing it waits for the wake-up that
// ends the pause or the rebuffer.
void SessionCore::DeviceThread() {
  uint64_t last = clock_.NowMs();
  uint64_t lowWaterInMs = 0;
  std::unique_lock<SessionMutex> lock(stateMutex_);
  while (!done_) {
    const bool wasPlaying = Playing_Locked();
    WaitForChange(lock, wakes_, wasPlaying ? DeviceWaitMs_Locked(lowWaterInMs) : kHostTiming.idleWaitMs);
    if (done_) return;
    const uint64_t now = clock_.NowMs();
    const uint64_t elapsed = now - last;
    last = now;
    if (!wasPlaying || !Playing_Locked() || elapsed == 0) continue;
    lock.unlock();
    ShowActivity(kDeviceRole, true, true);
    PlayFor(elapsed);
    ShowActivity(kDeviceRole, false, true);
    lowWaterInMs = LowWaterInMs();
    lock.lock();
  }
}

uint64_t SessionCore::DeviceWaitMs_Locked(uint64_t lowWaterInMs) const {
  uint64_t waitMs = std::min<uint64_t>(lowWaterInMs, options_.timeSyncIntervalMs);
  const uint64_t position = position_.Ms();
  if (nextSync_ > position) waitMs = std::min(waitMs, nextSync_ - position);
  return std::max(waitMs, StepMs());
}

// How long until the newest device has less than its low-water mark
// buffered, if nothing more is written; 0 when it has less already. Asks
// the device: not under the state mutex.
uint64_t SessionCore::LowWaterInMs() const {
  const uint64_t buffered = BufferedInMs();
  return buffered > options_.lowWaterMs ? buffered - options_.lowWaterMs : 0;
}

// How long the newest device has to play what is written to it; 0 with
// none. Asks the device: not under the state mutex.
uint64_t SessionCore::BufferedInMs() const {
  ComRef<AudioStream> current = CurrentStream();
  return current ? current->BufferedMs() : 0;
}

// A pause holds the control thread, as a user's pause holds the player's
// controls: no scripted event runs until it ends. Nor until a seek or an
// end it posted has taken effect, so that the next event meets the play
// position the seek made; commands are taken meanwhile.
void SessionCore::ControlThread() {
  // Commands wake the thread wherever it waits, a pause included.
  if (options_.control) options_.control->SetWake([this] { Wake(); });
  std::unique_lock<SessionMutex> lock(stateMutex_);
  while (!done_) {
    const uint64_t seen = wakes_;
    lock.unlock();
    RunCommands();
    lock.lock();
    if (done_) break;
    if (pausedUntil_) {
      // A pause by command lasts until the command to resume (its end lies
      // far beyond any session): the wait is bounded all the same, since a
      // clock turns the due time into a wait on the steady clock.
      const uint64_t now = clock_.NowMs();
      WaitForChange(lock, seen, std::min(*pausedUntil_ > now ? *pausedUntil_ - now : 0, kHostTiming.idleWaitMs));
      if (EndPauseIfDue_Locked()) Wake_Locked();
      continue;
    }
    if (seekInProgress_ || endPosted_) {
      WaitForChange(lock, seen, kHostTiming.idleWaitMs);
      continue;
    }
    lock.unlock();
    const bool ran = RunNextDueEvent();
    lock.lock();
    if (!ran) WaitForChange(lock, seen, ControlWaitMs_Locked());
  }
  lock.unlock();
  if (options_.control) options_.control->SetWake({});
}

// Until the play position reaches the next scripted event; with none left,
// or while the position stands (a rebuffer), until a wake-up.
uint64_t SessionCore::ControlWaitMs_Locked() const {
  if (nextEvent_ >= options_.events.size() || !Playing_Locked()) return kHostTiming.idleWaitMs;
  const uint64_t at = options_.events[nextEvent_].atMs;
  const uint64_t position = position_.Ms();
  return std::min(kHostTiming.idleWaitMs, std::max(at > position ? at - position : 0, StepMs()));
}

}  // namespace host
}  // namespace kvx
