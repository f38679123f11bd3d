// threaded_session.cc: one session of a renderer on the wall clock, with
// the host's own packet, time-sync, device and control threads.
#include "host/session/threaded_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "host/device/audio_player.h"
#include "host/objects/packet.h"
#include "host/session/session_common.h"
#include "host/session/statistics_schedule.h"

namespace kvx {
namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = SessionCall::Kind;

// Whether interface time `a` lies before `b`, across the 2^32 ms wrap.
bool TimeBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

std::string Failure(const char* what, Result rc) {
  return std::string(what) + " failed: " + ResultName(rc);
}

const char* CallName(Kind kind) {
  switch (kind) {
    case Kind::kAttachHost: return "AttachHost";
    case Kind::kOpenStream: return "OpenStream";
    case Kind::kOnStreamHeader: return "OnStreamHeader";
    case Kind::kOnBuffering: return "OnBuffering";
    case Kind::kOnStreamPacket: return "OnStreamPacket";
    case Kind::kOnPlaybackBegin: return "OnPlaybackBegin";
    case Kind::kOnTimeSync: return "OnTimeSync";
    case Kind::kOnSeekBegin: return "OnSeekBegin";
    case Kind::kOnSeekEnd: return "OnSeekEnd";
    case Kind::kOnPause: return "OnPause";
    case Kind::kOnPacketsEnd: return "OnPacketsEnd";
    case Kind::kCloseStream: return "CloseStream";
    case Kind::kInitStatistics: return "InitStatistics";
    case Kind::kRefreshStatistics: return "RefreshStatistics";
  }
  return "?";
}

}  // namespace

// The state of one session; lives for one Run.
class ThreadedSession::Session {
 public:
  Session(const SessionOptions& options, double clockScale, StreamSource& source,
          SessionResult& result);

  // Plays the whole session and lets everything go; the renderer's last
  // reference is the one handed in.
  void Play(ComRef<IUnknown> renderer);

  std::string Describe() const;

 private:
  // Who makes a call: the caller's thread (set-up and the end) or one of
  // the session's four.
  enum Role { kMain, kPacketThread, kSyncThread, kDeviceThread, kControlThread, kRoles };

  // What one thread is doing, for Describe.
  struct Activity {
    std::string call;     // the renderer call (or the work) it is in, or was in last
    uint64_t sinceMs = 0;  // session clock when that call began
    bool inside = false;   // still inside it
  };

  // Set-up and the end, on the caller's thread.
  bool MakeHost();
  bool Open();
  void Preroll();
  void RunThreads();
  void SnapshotStatistics();
  void TearDown();

  // The threads.
  void PacketThread();
  void SyncThread();
  void DeviceThread();
  void ControlThread();

  // Packet thread (and the preroll): delivers what is due before `limit`,
  // one packet per hold of the delivery mutex; at the end of the source,
  // OnPacketsEnd when `mayEnd`. False once nothing more is due now.
  bool DeliverOne(uint32_t limit, bool mayEnd);
  uint32_t DeliveryLimit() const;
  bool FetchPending_Delivery();
  // Time-sync thread.
  void TimeSync();
  void FollowRebuffer();
  bool PlayedOut();
  // Control thread.
  void RunEvent(const SessionEvent& event);
  void Seek(uint64_t to);
  void Pause(uint64_t lastingMs);

  // The session clock: wall-clock ms since the start, scaled.
  uint64_t Now() const;
  // Waits one step of the wall clock or until `stop` holds.
  template <class Predicate>
  void WaitStep(std::unique_lock<std::mutex>& lock, Predicate stop) {
    changed_.wait_for(lock, wallStep_, stop);
  }
  bool Playing_Locked() const { return !pausedUntil_ && !rebuffering_; }
  bool Done() const;
  ComRef<AudioStream> CurrentStream() const;

  // What `role` is in (`inside`), or has left, for Describe.
  void ShowActivity(Role role, std::string what, bool inside);
  // Calls the renderer on behalf of `role`, records the call and shows it
  // in Describe while it runs.
  template <class Call>
  Result Make(Role role, Kind kind, uint32_t first, uint32_t second, Call&& call);
  // Ends the session where it stands, naming the cause (the first one).
  void Fail(Result rc, std::string text);

  const SessionOptions& options_;
  const double clockScale_;
  // One step of the session clock in wall-clock time.
  const std::chrono::microseconds wallStep_;
  StreamSource& source_;
  SessionResult& result_;
  const Clock::time_point start_;  // session clock 0

  // The host side and the renderer's interfaces, made and released on the
  // caller's thread; the threads only use them between.
  ComRef<HostContext> context_;
  ComRef<AudioPlayer> player_;
  ComRef<MediaStream> mediaStream_;
  ComRef<Values> header_;
  ComRef<IUnknown> unknown_;
  ComRef<IPlugin> plugin_;
  ComRef<IRenderer> renderer_;
  StatisticsSchedule statistics_;  // the time-sync thread's, once they run
  bool opened_ = false;            // OpenStream succeeded: CloseStream is due
  uint32_t preroll_ = 0;
  uint32_t lead_ = 0;

  // The play position on the stream's time line, ms. Moved by the device
  // thread only (and the preroll, before the threads start); read anywhere,
  // the stream hook included, which runs inside a renderer call.
  std::atomic<uint64_t> position_{0};

  std::mutex deliveryMutex_;
  // Everything below is accessed under `deliveryMutex_`.
  std::optional<SourcePacket> pending_;  // read from the source, not yet due
  bool sourceEnded_ = false;
  // End of what `deliveryMutex_` guards (with the source itself).

  mutable std::mutex stateMutex_;
  // Signalled on every change a waiting thread may look for.
  std::condition_variable changed_;
  // Everything below is accessed under `stateMutex_`.
  bool done_ = false;  // the stream played out, or a failure ended it
  uint64_t nextSync_ = 0;  // play position of the next OnTimeSync
  std::optional<uint64_t> pausedUntil_;  // session clock the pause ends at
  std::optional<uint64_t> stallUntil_;   // session clock the stall ends at
  // Set and cleared by the rebuffer reports, on whichever thread the
  // renderer makes them.
  bool rebuffering_ = false;
  uint64_t rebufferSince_ = 0;
  bool bufferingSent_ = false;  // OnBuffering told the renderer of this rebuffer
  bool packetsEndSent_ = false;
  bool playOutSynced_ = false;  // the empty device got one last time sync
  bool seekInProgress_ = false;  // from OnSeekBegin until OnSeekEnd returned
  std::optional<uint64_t> seekRequest_;  // for the device thread to apply
  uint32_t seeksRequested_ = 0;
  uint32_t seeksServed_ = 0;
  // End of what `stateMutex_` guards.

  mutable std::mutex recordMutex_;
  // Everything below is accessed under `recordMutex_`: the result's call
  // list and counters, and what each thread is doing.
  Activity activity_[kRoles];
  // End of what `recordMutex_` guards.
};

ThreadedSession::Session::Session(const SessionOptions& options, double clockScale,
                                  StreamSource& source, SessionResult& result)
    : options_(options),
      clockScale_(clockScale > 0 ? clockScale : kRealTime),
      wallStep_(std::max<int64_t>(
          1, static_cast<int64_t>((options.stepMs > 0 ? options.stepMs : 1) * 1000.0 /
                                  clockScale_))),
      source_(source),
      result_(result),
      start_(Clock::now()) {}

void ThreadedSession::Session::Play(ComRef<IUnknown> renderer) {
  const Census before = CurrentCensus();
  unknown_ = std::move(renderer);
  if (MakeHost() && Open()) {
    Preroll();
    RunThreads();
  }
  TearDown();
  const Census after = CurrentCensus();
  result_.allReleased =
      after.liveObjects == before.liveObjects && after.references == before.references;
  if (!result_.allReleased) result_.leftovers = DescribeLiveObjects();
}

uint64_t ThreadedSession::Session::Now() const {
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_);
  return static_cast<uint64_t>(static_cast<double>(wall.count()) * clockScale_ / 1000.0);
}

bool ThreadedSession::Session::Done() const {
  std::lock_guard<std::mutex> guard(stateMutex_);
  return done_;
}

void ThreadedSession::Session::ShowActivity(Role role, std::string what, bool inside) {
  const uint64_t now = Now();
  std::lock_guard<std::mutex> guard(recordMutex_);
  Activity& activity = activity_[role];
  activity.inside = inside;
  if (!inside) return;  // the record keeps what it was in, and since when
  activity.call = std::move(what);
  activity.sinceMs = now;
}

template <class Call>
Result ThreadedSession::Session::Make(Role role, Kind kind, uint32_t first, uint32_t second,
                                      Call&& call) {
  const uint64_t elapsed = Now();
  const uint64_t position = position_.load();
  ShowActivity(role, std::string(CallName(kind)) + "(" + std::to_string(first) + ")", true);
  const Result rc = call();
  std::lock_guard<std::mutex> guard(recordMutex_);
  activity_[role].inside = false;
  if (options_.keepRecords) {
    result_.calls.push_back(SessionCall{kind, first, second, rc, elapsed, position});
  }
  return rc;
}

void ThreadedSession::Session::Fail(Result rc, std::string text) {
  {
    std::lock_guard<std::mutex> guard(recordMutex_);
    if (result_.error.empty()) {  // the first cause is the one to name
      result_.result = rc;
      result_.error = std::move(text);
    }
  }
  std::lock_guard<std::mutex> guard(stateMutex_);
  done_ = true;
  changed_.notify_all();
}

// ---------------------------------------------------------------------------
// Set-up, on the caller's thread.

bool ThreadedSession::Session::MakeHost() {
  SessionHost host;
  std::string error;
  if (Result rc = MakeSessionHost(unknown_.Get(), source_, options_, &host, &error); Failed(rc)) {
    Fail(rc, std::move(error));
    return false;
  }
  plugin_ = std::move(host.plugin);
  renderer_ = std::move(host.renderer);
  header_ = std::move(host.header);
  context_ = std::move(host.context);
  player_ = std::move(host.player);
  mediaStream_ = std::move(host.mediaStream);
  // Runs inside the renderer's NewAudioStream call, on whichever thread
  // decodes: it reads the position and takes no lock but the player's, for
  // the count of streams made before this one (the renderer makes them one
  // at a time).
  player_->SetStreamHook([this](AudioStream& stream) {
    SetUpStream(options_, stream, player_->StreamCount(), position_);
  });
  // The reports arrive inside renderer calls, with the renderer's lock held:
  // the state mutex is all they take.
  mediaStream_->SetListener([this](const RebufferReport& report) {
    std::lock_guard<std::mutex> guard(stateMutex_);
    if (report.available == 0 && !rebuffering_) {
      rebuffering_ = true;
      rebufferSince_ = Now();
    } else if (report.available != 0) {
      rebuffering_ = false;
    }
    changed_.notify_all();
  });
  return true;
}

bool ThreadedSession::Session::Open() {
  Result rc = Make(kMain, Kind::kAttachHost, 0, 0,
                   [&] { return plugin_->AttachHost(context_.Get()); });
  if (Failed(rc)) {
    Fail(rc, Failure("AttachHost", rc));
    return false;
  }
  // Statistics start with the renderer, before the stream header (as with
  // the session driver). A host without a registry keeps none.
  if (QueryAs<IRegistry>(context_.Get(), kIidRegistry)) {
    rc = statistics_.Start(unknown_.Get(), context_->registry(), Now());
    Make(kMain, Kind::kInitStatistics, statistics_.nodeId(), 0, [rc] { return rc; });
  }
  rc = Make(kMain, Kind::kOpenStream, 0, 0,
            [&] { return renderer_->OpenStream(mediaStream_.Get(), player_.Get()); });
  if (Failed(rc)) {
    Fail(rc, Failure("OpenStream", rc));
    return false;
  }
  opened_ = true;
  rc = Make(kMain, Kind::kOnStreamHeader, 0, 0,
            [&] { return renderer_->OnStreamHeader(header_.Get()); });
  if (Failed(rc)) {
    Fail(rc, std::string("the renderer refused the stream header: ") + ResultName(rc));
    return false;
  }
  // The renderer writes its effective preroll back into the header.
  preroll_ = header_->GetUInt32("Preroll").value_or(0);
  lead_ = source_.LeadMs().value_or(preroll_ + kDefaultExtraLeadMs);
  return true;
}

void ThreadedSession::Session::Preroll() {
  Make(kMain, Kind::kOnBuffering, 0, 0, [&] { return renderer_->OnBuffering(0, 0); });
  // The clock starts at the first packet, and so do the devices.
  {
    std::lock_guard<std::mutex> guard(deliveryMutex_);
    if (FetchPending_Delivery()) position_ = pending_->timeMs;
  }
  for (const ComRef<AudioStream>& stream : player_->Streams()) {
    (void)stream->StartClockAt(position_);
  }
  const uint64_t position = position_;
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    nextSync_ = position;
  }
  while (DeliverOne(static_cast<uint32_t>(position + preroll_), false)) {
  }
  Make(kMain, Kind::kOnPlaybackBegin, static_cast<uint32_t>(position), 0,
       [&] { return renderer_->OnPlaybackBegin(static_cast<uint32_t>(position)); });
}

void ThreadedSession::Session::RunThreads() {
  std::thread packets([this] { PacketThread(); });
  std::thread syncs([this] { SyncThread(); });
  std::thread device([this] { DeviceThread(); });
  std::thread control([this] { ControlThread(); });
  control.join();
  device.join();
  syncs.join();
  packets.join();
}

// ---------------------------------------------------------------------------
// The packet thread.

void ThreadedSession::Session::PacketThread() {
  std::unique_lock<std::mutex> lock(stateMutex_);
  while (!done_) {
    const bool stalled = stallUntil_ && Now() < *stallUntil_;
    lock.unlock();
    if (!stalled) {
      while (DeliverOne(DeliveryLimit(), true)) {
      }
    }
    lock.lock();
    WaitStep(lock, [this] { return done_; });
  }
}

// The source reads ahead of the play position by its lead. While the
// renderer rebuffers the play position stands still but the source goes on
// delivering at the rate of the clock, as a network stream does: the
// renderer decodes what arrives, and a rebuffer whose audio lies beyond the
// lead still ends (or the source reaches its end, and OnPacketsEnd ends it).
uint32_t ThreadedSession::Session::DeliveryLimit() const {
  uint64_t beyond = 0;
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    if (rebuffering_) beyond = Now() - rebufferSince_;
  }
  return static_cast<uint32_t>(position_ + lead_ + beyond);
}

bool ThreadedSession::Session::FetchPending_Delivery() {
  if (pending_) return true;
  if (sourceEnded_) return false;
  SourcePacket packet;
  bool end = false;
  if (Result rc = source_.NextPacket(&packet, &end); Failed(rc)) {
    // The stream ends here as at the end of the source; the result says why.
    std::lock_guard<std::mutex> guard(recordMutex_);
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

bool ThreadedSession::Session::DeliverOne(uint32_t limit, bool mayEnd) {
  std::lock_guard<std::mutex> delivery(deliveryMutex_);
  if (Done()) return false;
  if (!FetchPending_Delivery()) {
    bool sendEnd = false;
    {
      std::lock_guard<std::mutex> guard(stateMutex_);
      sendEnd = mayEnd && !packetsEndSent_;
    }
    if (sendEnd) {
      Make(kPacketThread, Kind::kOnPacketsEnd, 0, 0, [&] { return renderer_->OnPacketsEnd(); });
      std::lock_guard<std::mutex> guard(stateMutex_);
      packetsEndSent_ = true;
      changed_.notify_all();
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
  Make(kPacketThread, Kind::kOnStreamPacket, next.timeMs, next.lost ? 1 : 0,
       [&] { return renderer_->OnStreamPacket(packet.Get(), 0); });
  {
    std::lock_guard<std::mutex> guard(recordMutex_);
    ++result_.packetsDelivered;
    if (next.lost) ++result_.packetsLost;
  }
  pending_.reset();
  return true;
}

// ---------------------------------------------------------------------------
// The time-sync thread.

void ThreadedSession::Session::SyncThread() {
  for (;;) {
    bool due = false;
    {
      std::unique_lock<std::mutex> lock(stateMutex_);
      if (done_) return;
      // No time sync in the middle of a seek: the play position is about
      // to jump, and the one after OnSeekEnd resumes the stream.
      due = Playing_Locked() && !seekInProgress_ && position_ >= nextSync_;
    }
    FollowRebuffer();
    if (due) TimeSync();
    const uint32_t refreshes = statistics_.refreshCount();
    Result rc = statistics_.Tick(Now());
    if (statistics_.refreshCount() != refreshes) {
      Make(kSyncThread, Kind::kRefreshStatistics, 0, 0, [rc] { return rc; });
    }
    if (options_.progress) options_.progress(position_);
    if (PlayedOut()) {
      std::lock_guard<std::mutex> guard(stateMutex_);
      // A seek that began meanwhile starts the stream again.
      if (!seekInProgress_ && packetsEndSent_) {
        done_ = true;
        changed_.notify_all();
        return;
      }
    }
    std::unique_lock<std::mutex> lock(stateMutex_);
    WaitStep(lock, [this] { return done_; });
  }
}

void ThreadedSession::Session::TimeSync() {
  const uint32_t now = static_cast<uint32_t>(position_);
  Make(kSyncThread, Kind::kOnTimeSync, now, 0, [&] { return renderer_->OnTimeSync(now); });
  {
    std::lock_guard<std::mutex> guard(recordMutex_);
    ++result_.timeSyncs;
  }
  std::lock_guard<std::mutex> guard(stateMutex_);
  nextSync_ = position_ + options_.timeSyncIntervalMs;
}

// The renderer reported a rebuffer: the clock stands still and the renderer
// is told it is buffering, so that it decodes the packets that go on
// arriving. Once it reports the end, OnTimeSync resumes the stream.
void ThreadedSession::Session::FollowRebuffer() {
  bool sendBuffering = false;
  bool overLimit = false;
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    if (rebuffering_ && !bufferingSent_) {
      bufferingSent_ = true;
      sendBuffering = true;
    }
    if (!rebuffering_ && bufferingSent_) {
      bufferingSent_ = false;
      nextSync_ = position_;
    }
    overLimit = rebuffering_ && Now() - rebufferSince_ > options_.rebufferLimitMs;
  }
  if (sendBuffering) {
    Make(kSyncThread, Kind::kOnBuffering, 0, 0, [&] { return renderer_->OnBuffering(0, 0); });
  }
  if (overLimit) {
    Fail(kFail, "the renderer was still rebuffering after " +
                    std::to_string(options_.rebufferLimitMs) + " ms");
  }
}

// The end: the packets have ended and the current device has played out
// everything written, even after one more time sync gave the renderer the
// chance to write what it still had.
bool ThreadedSession::Session::PlayedOut() {
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    if (!packetsEndSent_ || !Playing_Locked() || seekInProgress_) return false;
  }
  ComRef<AudioStream> current = CurrentStream();
  if (current && current->BufferedFrames() > 0) {
    std::lock_guard<std::mutex> guard(stateMutex_);
    playOutSynced_ = false;
    return false;
  }
  bool synced;
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    synced = playOutSynced_;
    playOutSynced_ = true;
  }
  if (!synced) {
    TimeSync();
    return !(current && current->BufferedFrames() > 0);
  }
  return true;
}

ComRef<AudioStream> ThreadedSession::Session::CurrentStream() const {
  std::vector<ComRef<AudioStream>> streams = player_->Streams();
  if (streams.empty()) return {};
  return streams.back();
}

// ---------------------------------------------------------------------------
// The device thread.

void ThreadedSession::Session::DeviceThread() {
  uint64_t last = Now();
  uint64_t played = 0;  // ms the devices played, against options_.maxPlayedMs
  std::unique_lock<std::mutex> lock(stateMutex_);
  while (!done_) {
    WaitStep(lock, [this] { return done_ || seekRequest_.has_value(); });
    if (done_) return;
    const uint64_t now = Now();
    const uint64_t elapsed = now - last;
    last = now;
    if (seekRequest_) {
      // Between two advances: the devices and the play position jump
      // together, and nothing is played in between.
      const uint64_t to = *seekRequest_;
      seekRequest_.reset();
      lock.unlock();
      for (const ComRef<AudioStream>& stream : player_->Streams()) stream->DropUnplayed(to);
      lock.lock();
      position_ = to;
      ++seeksServed_;
      changed_.notify_all();
      continue;
    }
    if (!Playing_Locked() || elapsed == 0) continue;
    position_ += elapsed;
    const bool packetsEnded = packetsEndSent_;
    lock.unlock();
    // No host lock held: the devices call the renderer's dry notification
    // from here, and the renderer takes its own lock there.
    ShowActivity(kDeviceThread, "playing the devices (OnDryNotification)", true);
    PlayDevices(player_->Streams(), static_cast<uint32_t>(elapsed), packetsEnded);
    ShowActivity(kDeviceThread, "playing the devices (OnDryNotification)", false);
    played += elapsed;
    if (std::string reason = PlayBoundReached(options_, played); !reason.empty()) {
      Fail(kFail, std::move(reason));  // takes the state lock: not held here
    }
    lock.lock();
    changed_.notify_all();
  }
}

// ---------------------------------------------------------------------------
// The control thread.

void ThreadedSession::Session::ControlThread() {
  size_t next = 0;
  std::unique_lock<std::mutex> lock(stateMutex_);
  while (!done_) {
    const bool due =
        next < options_.events.size() && position_ >= options_.events[next].atMs;
    if (!due) {
      WaitStep(lock, [this] { return done_; });
      continue;
    }
    const SessionEvent event = options_.events[next++];
    lock.unlock();
    RunEvent(event);
    lock.lock();
  }
}

void ThreadedSession::Session::RunEvent(const SessionEvent& event) {
  switch (event.kind) {
    case SessionEvent::Kind::kSeek:
      Seek(event.toOrForMs);
      return;
    case SessionEvent::Kind::kPause:
      Pause(event.toOrForMs);
      return;
    case SessionEvent::Kind::kStall: {
      std::lock_guard<std::mutex> guard(stateMutex_);
      stallUntil_ = Now() + event.toOrForMs;
      return;
    }
    case SessionEvent::Kind::kEnd: {
      std::lock_guard<std::mutex> guard(deliveryMutex_);
      sourceEnded_ = true;
      pending_.reset();
      return;
    }
  }
}

// OnSeekBegin goes out while the packet thread may be delivering (the
// renderer drops what arrives until OnSeekEnd); the rest holds the delivery
// mutex, so that no packet read before the seek arrives after OnSeekEnd.
void ThreadedSession::Session::Seek(uint64_t to) {
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    if (done_) return;
    seekInProgress_ = true;
  }
  const uint32_t now = static_cast<uint32_t>(position_);
  const uint32_t target = static_cast<uint32_t>(to);
  Make(kControlThread, Kind::kOnSeekBegin, now, target,
       [&] { return renderer_->OnSeekBegin(now, target); });
  std::lock_guard<std::mutex> delivery(deliveryMutex_);
  {
    std::unique_lock<std::mutex> lock(stateMutex_);
    seekRequest_ = to;
    const uint32_t ticket = ++seeksRequested_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_ || seeksServed_ >= ticket; });
  }
  if (Result rc = source_.Seek(target); Failed(rc)) {
    Fail(rc, "the source cannot seek to " + std::to_string(to) + " ms: " + ResultName(rc));
  }
  pending_.reset();
  sourceEnded_ = false;
  Make(kControlThread, Kind::kOnSeekEnd, now, target,
       [&] { return renderer_->OnSeekEnd(now, target); });
  std::lock_guard<std::mutex> guard(stateMutex_);
  packetsEndSent_ = false;
  playOutSynced_ = false;
  nextSync_ = to;
  seekInProgress_ = false;
  changed_.notify_all();
}

// A pause holds the control thread, as a user's pause holds the player's
// controls: the play position stands still until it ends, then OnTimeSync
// resumes the stream.
void ThreadedSession::Session::Pause(uint64_t lastingMs) {
  const uint32_t now = static_cast<uint32_t>(position_);
  Make(kControlThread, Kind::kOnPause, now, 0, [&] { return renderer_->OnPause(now); });
  std::unique_lock<std::mutex> lock(stateMutex_);
  const uint64_t until = Now() + lastingMs;
  pausedUntil_ = until;
  while (!done_ && Now() < until) WaitStep(lock, [this] { return done_; });
  pausedUntil_.reset();
  nextSync_ = position_;
  changed_.notify_all();
}

// ---------------------------------------------------------------------------
// The end, on the caller's thread once the others have stopped.

void ThreadedSession::Session::TearDown() {
  SnapshotStatistics();
  if (opened_) Make(kMain, Kind::kCloseStream, 0, 0, [&] { return renderer_->CloseStream(); });
  // The schedule holds the renderer's IStatistics: let it go before the
  // last Release.
  result_.statisticsRefreshes = statistics_.refreshCount();
  statistics_.Stop();
  if (player_) CollectRecordings(player_->Streams(), result_);
  if (mediaStream_) {
    result_.rebuffers = mediaStream_->Reports();
    mediaStream_->SetListener({});
  }
  if (player_) player_->SetStreamHook({});
  result_.endPositionMs = position_;
  result_.elapsedMs = Now();

  plugin_.Reset();
  renderer_.Reset();
  unknown_.Reset();
  // The player's streams hold the renderer's underflow sinks: releasing the
  // player releases the renderer's last references.
  player_.Reset();
  mediaStream_.Reset();
  header_.Reset();
  context_.Reset();
}

void ThreadedSession::Session::SnapshotStatistics() {
  if (statistics_.nodeId() == 0) return;
  // A last refresh writes what changed since the one before.
  if (ComRef<IStatistics> stats = QueryAs<IStatistics>(unknown_.Get(), kIidStatistics)) {
    Make(kMain, Kind::kRefreshStatistics, 0, 0, [&] { return stats->RefreshStatistics(); });
  }
  result_.statistics = context_->registry().List(StatisticsSchedule::kDefaultNode);
}

std::string ThreadedSession::Session::Describe() const {
  static const char* const kNames[kRoles] = {"caller", "packet thread", "time-sync thread",
                                             "device thread", "control thread"};
  std::string text;
  {
    std::lock_guard<std::mutex> guard(recordMutex_);
    for (int role = 0; role < kRoles; ++role) {
      const Activity& activity = activity_[role];
      char line[200];
      const unsigned long long since = activity.sinceMs;
      if (activity.call.empty()) {
        std::snprintf(line, sizeof line, "%s: no call yet\n", kNames[role]);
      } else if (activity.inside) {
        std::snprintf(line, sizeof line, "%s: in %s since %llu ms\n", kNames[role],
                      activity.call.c_str(), since);
      } else {
        std::snprintf(line, sizeof line, "%s: waiting; last in %s from %llu ms\n", kNames[role],
                      activity.call.c_str(), since);
      }
      text += line;
    }
  }
  char line[240];
  std::snprintf(line, sizeof line, "session clock %llu ms, play position %llu ms",
                static_cast<unsigned long long>(Now()),
                static_cast<unsigned long long>(position_.load()));
  text += line;
  // The state mutex is only ever held briefly; a stuck holder is news too.
  std::unique_lock<std::mutex> lock(stateMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return text + ", state mutex held\n";
  std::snprintf(line, sizeof line,
                ", %s%s%s%s, seeks served %u of %u\n", pausedUntil_ ? "paused" : "not paused",
                rebuffering_ ? ", rebuffering" : "", packetsEndSent_ ? ", packets ended" : "",
                seekInProgress_ ? ", seeking" : "", seeksServed_, seeksRequested_);
  return text + line;
}

// ---------------------------------------------------------------------------
// The session object.

ThreadedSession::ThreadedSession(SessionOptions options, double clockScale)
    : options_(std::move(options)), clockScale_(clockScale) {}

ThreadedSession::~ThreadedSession() = default;

SessionResult ThreadedSession::Run(ComRef<IUnknown> renderer, StreamSource& source) {
  SessionResult result;
  Session session(options_, clockScale_, source, result);
  {
    std::lock_guard<std::mutex> guard(liveMutex_);
    live_ = &session;
  }
  session.Play(std::move(renderer));
  std::lock_guard<std::mutex> guard(liveMutex_);
  live_ = nullptr;
  return result;
}

SessionResult ThreadedSession::Run(PluginLoader& loader, StreamSource& source) {
  ComRef<IUnknown> renderer;
  if (Result rc = loader.CreateInstance(renderer.Put()); Failed(rc) || !renderer) {
    SessionResult result;
    result.result = Failed(rc) ? rc : kFail;
    result.error = "the plug-in made no renderer: " + (loader.error().empty()
                                                           ? std::string(ResultName(result.result))
                                                           : loader.error());
    return result;
  }
  SessionResult result = Run(std::move(renderer), source);
  result.canUnload = loader.CanUnload();
  if (Succeeded(*result.canUnload)) result.unloaded = Succeeded(loader.Unload());
  return result;
}

std::string ThreadedSession::Describe() const {
  std::lock_guard<std::mutex> guard(liveMutex_);
  return live_ != nullptr ? live_->Describe() : "no session running\n";
}

}  // namespace host
}  // namespace kvx
