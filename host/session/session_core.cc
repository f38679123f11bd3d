// session_core.cc: one session of a renderer, over whichever clock.
#include "host/session/session_core.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "host/com/accounting.h"
#include "host/com/thread_name.h"
#include "host/objects/packet.h"

namespace kvx {
namespace host {
namespace {

// How long a thread of the core with nothing due waits before it looks
// again (a wake-up ends the wait sooner).
constexpr uint64_t kIdleWaitMs = 1000;
// The packet thread delivers this far beyond the source's lead whenever it
// delivers, so that it wakes once for several packets instead of for each.
constexpr uint32_t kDeliveryBatchMs = 200;

// Whether interface time `a` lies before `b`, across the 2^32 ms wrap.
bool TimeBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// A pause by command lasts until the command to resume: this far ahead on
// the session clock (ms), about 2.7 years, which no session reaches; small
// enough that a clock turning it into a wait in nanoseconds does not
// overflow.
constexpr uint64_t kPauseUntilResumed = uint64_t{1000} * 24 * 3600 * 1000;

std::string Failure(const char* what, Result rc) {
  return std::string(what) + " failed: " + ResultName(rc);
}

const char* CallName(SessionCall::Kind kind) {
  using Kind = SessionCall::Kind;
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

// The audio stream features the options ask for.
AudioStreamFeatures StreamFeatures(const SessionOptions& options) {
  AudioStreamFeatures features;
  features.lowWaterMs = options.lowWaterMs;
  features.keepWriteBytes = options.keepWriteBytes;
  features.record = options.keepRecords ? RecordPolicy::kFull : RecordPolicy::kCounts;
  return features;
}

// Sets up the `index`-th stream the renderer opened: its clock start and
// its recording sink.
void SetUpStream(const SessionOptions& options, AudioStream& stream, size_t index,
                 uint64_t clockStartMs) {
  (void)stream.StartClockAt(clockStartMs);
  if (!options.recordingSink) return;
  // A new stream has played nothing, so the sink is always taken.
  (void)stream.SetRecordingSink([sink = options.recordingSink, index](
                                    AudioStream&, const PcmFormat& format,
                                    const int16_t* samples, size_t count) {
    sink(index, format, samples, count);
  });
}

// The reason to end a session whose devices have played `playedMs` in all,
// when that is beyond options.maxPlayedMs; empty while it is not.
std::string PlayBoundReached(const SessionOptions& options, uint64_t playedMs) {
  if (options.maxPlayedMs == 0 || playedMs <= options.maxPlayedMs) return {};
  return "the devices reached the bound of " + std::to_string(options.maxPlayedMs) +
         " ms on what one session plays";
}

// Adds each device's recording and record to `result`, with the totals.
void CollectRecordings(const std::vector<ComRef<AudioStream>>& streams, SessionResult& result) {
  for (const ComRef<AudioStream>& stream : streams) {
    StreamRecording recording;
    recording.format = stream->Format();
    recording.samples = stream->Recording();
    recording.startFrame = stream->RecordingStartFrame();
    recording.jumps = stream->RecordingJumps();
    recording.writes = stream->Writes();
    recording.underruns = stream->Underruns();
    recording.dryNotifications = stream->DryNotifications();
    recording.counts = stream->Counts();
    result.writes += recording.counts.accepted;
    result.refusals += recording.counts.refused;
    result.underruns += recording.counts.underruns;
    result.dryNotifications += recording.counts.dryNotifications;
    if (recording.format) {
      result.underrunMs += static_cast<uint64_t>(recording.counts.underrunFrames) * 1000 /
                           recording.format->samplesPerSecond;
    }
    result.streams.push_back(std::move(recording));
  }
}

}  // namespace

SessionCore::SessionCore(const SessionOptions& options, SessionClock& clock,
                         StreamSource& source, SessionResult& result)
    : options_(options),
      clock_(clock),
      source_(source),
      result_(result),
      deliveryMutex_(clock.RunsThreads()),
      deviceMutex_(clock.RunsThreads()),
      stateMutex_(clock.RunsThreads()),
      recordMutex_(clock.RunsThreads()) {}

SessionCore::~SessionCore() = default;

void SessionCore::Play(ComRef<IUnknown> renderer) {
  const Census before = CurrentCensus();
  unknown_ = std::move(renderer);
  if (MakeHost() && Open()) {
    Preroll();
    clock_.Run(*this);
  }
  TearDown();
  const Census after = CurrentCensus();
  result_.allReleased =
      after.liveObjects == before.liveObjects && after.references == before.references;
  if (!result_.allReleased) result_.leftovers = DescribeLiveObjects();
}

SessionResult SessionCore::PlayLoaded(
    PluginLoader& loader, const std::function<SessionResult(ComRef<IUnknown>)>& play) {
  ComRef<IUnknown> renderer;
  if (Result rc = loader.CreateInstance(renderer.Put()); Failed(rc) || !renderer) {
    SessionResult result;
    result.result = Failed(rc) ? rc : kFail;
    result.error = "the plug-in made no renderer: " + (loader.error().empty()
                                                           ? std::string(ResultName(result.result))
                                                           : loader.error());
    return result;
  }
  SessionResult result = play(std::move(renderer));
  result.canUnload = loader.CanUnload();
  if (Succeeded(*result.canUnload)) result.unloaded = Succeeded(loader.Unload());
  return result;
}

bool SessionCore::Done() const {
  std::lock_guard<SessionMutex> guard(stateMutex_);
  return done_;
}

void SessionCore::ShowActivity(Role role, bool inside, bool playing) {
  const uint64_t now = clock_.NowMs();
  std::lock_guard<SessionMutex> guard(recordMutex_);
  Activity& activity = activity_[role];
  activity.inside = inside;
  if (!inside) return;  // the record keeps what it was in, and since when
  activity.playing = playing;
  activity.sinceMs = now;
}

template <class Call>
Result SessionCore::Make(Role role, Kind kind, uint32_t first, uint32_t second, Call&& call) {
  const uint64_t elapsed = clock_.NowMs();
  const uint64_t position = position_.load();
  {
    std::lock_guard<SessionMutex> guard(recordMutex_);
    Activity& activity = activity_[role];
    activity = Activity{kind, first, false, elapsed, true};
  }
  const Result rc = call();
  std::lock_guard<SessionMutex> guard(recordMutex_);
  activity_[role].inside = false;
  if (options_.keepRecords) {
    result_.calls.push_back(SessionCall{kind, first, second, rc, elapsed, position});
  }
  return rc;
}

void SessionCore::Fail(Result rc, std::string text) {
  {
    std::lock_guard<SessionMutex> guard(recordMutex_);
    if (result_.error.empty()) {  // the first cause is the one to name
      result_.result = rc;
      result_.error = std::move(text);
    }
  }
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    done_ = true;
  }
  Wake();
}

void SessionCore::Wake() {
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    ++wakes_;
  }
  clock_.Wake();
}

void SessionCore::Wake_Locked() {
  ++wakes_;
  clock_.Wake();
}

// ---------------------------------------------------------------------------
// Set-up, on the caller's thread.

bool SessionCore::MakeHost() {
  if (!unknown_) {
    Fail(kInvalidArg, "no renderer to play through");
    return false;
  }
  plugin_ = QueryAs<IPlugin>(unknown_.Get(), kIidPlugin);
  renderer_ = QueryAs<IRenderer>(unknown_.Get(), kIidRenderer);
  if (!plugin_ || !renderer_) {
    Fail(kNoInterface, "the renderer does not answer IPlugin and IRenderer");
    return false;
  }
  header_ = source_.Header();
  if (!header_) {
    Fail(kInvalidArg, "the source has no stream header");
    return false;
  }
  context_ = options_.context ? options_.context : HostContext::Create();
  player_ = AudioPlayer::Create(true, StreamFeatures(options_));
  mediaStream_ = MediaStream::Create(options_.offerAudioReport);
  if (!context_ || !player_ || !mediaStream_) {
    Fail(kOutOfMemory, "out of memory for the host objects");
    return false;
  }
  if (options_.deviceMaker) player_->SetDeviceMaker(options_.deviceMaker);
  // Runs inside the renderer's NewAudioStream call, on whichever thread
  // decodes: each new device starts its clock where the stream is (a
  // stream opened after a format change starts where the first one has got
  // to). It reads the position and takes no lock but the player's, for the
  // count of streams made before this one (the renderer makes them one at
  // a time).
  player_->SetStreamHook([this](AudioStream& stream) {
    SetUpStream(options_, stream, player_->StreamCount(), position_);
  });
  // The reports arrive inside renderer calls, with the renderer's lock held:
  // the state mutex is all they take.
  mediaStream_->SetListener([this](const RebufferReport& report) {
    {
      std::lock_guard<SessionMutex> guard(stateMutex_);
      const bool wasPlaying = Playing_Locked();
      if (report.available == 0 && !rebuffering_) {
        rebuffering_ = true;
        rebufferSince_ = clock_.NowMs();
      } else if (report.available != 0) {
        rebuffering_ = false;
      }
      if (Playing_Locked() != wasPlaying) clock_.PlayingChanged(Playing_Locked());
    }
    Wake();
  });
  return true;
}

bool SessionCore::Open() {
  Result rc = Make(kMain, Kind::kAttachHost, 0, 0,
                   [&] { return plugin_->AttachHost(context_.Get()); });
  if (Failed(rc)) {
    Fail(rc, Failure("AttachHost", rc));
    return false;
  }
  // Statistics start with the renderer, before the stream header: the
  // renderer first names its own codec, the stream's decoder then replaces
  // that. A host without a registry (or one withholding it) keeps none.
  if (QueryAs<IRegistry>(context_.Get(), kIidRegistry)) {
    rc = statistics_.Start(unknown_.Get(), context_->registry(), clock_.NowMs());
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

void SessionCore::Preroll() {
  Make(kMain, Kind::kOnBuffering, 0, 0, [&] { return renderer_->OnBuffering(0, 0); });
  // The clock starts at the first packet, and so do the devices.
  {
    std::lock_guard<SessionMutex> guard(deliveryMutex_);
    if (FetchPending_Delivery()) position_ = pending_->timeMs;
  }
  const uint64_t position = position_;
  for (const ComRef<AudioStream>& stream : player_->Streams()) {
    (void)stream->StartClockAt(position);
  }
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    nextSync_ = position;
  }
  while (DeliverOne(static_cast<uint32_t>(position + preroll_), false)) {
  }
  Make(kMain, Kind::kOnPlaybackBegin, static_cast<uint32_t>(position), 0,
       [&] { return renderer_->OnPlaybackBegin(static_cast<uint32_t>(position)); });
}

// ---------------------------------------------------------------------------
// Packets.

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
    if (rebuffering_) beyond = clock_.NowMs() - rebufferSince_;
  }
  return static_cast<uint32_t>(position_ + lead_ + beyond);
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
      Make(kPacketRole, Kind::kOnPacketsEnd, 0, 0, [&] { return renderer_->OnPacketsEnd(); });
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
  Make(kPacketRole, Kind::kOnStreamPacket, next.timeMs, next.lost ? 1 : 0,
       [&] { return renderer_->OnStreamPacket(packet.Get(), 0); });
  {
    std::lock_guard<SessionMutex> guard(recordMutex_);
    ++result_.packetsDelivered;
    if (next.lost) ++result_.packetsLost;
  }
  pending_.reset();
  return true;
}

// ---------------------------------------------------------------------------
// Time syncs, rebuffers, statistics and the end.

void SessionCore::SyncIfDue() {
  bool due = false;
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    // No time sync in the middle of a seek: the play position is about to
    // jump, and the one after OnSeekEnd resumes the stream.
    due = Playing_Locked() && !seekInProgress_ && position_ >= nextSync_;
  }
  if (due) TimeSync();
}

void SessionCore::TimeSync() {
  const uint32_t now = static_cast<uint32_t>(position_);
  Make(kSyncRole, Kind::kOnTimeSync, now, 0, [&] { return renderer_->OnTimeSync(now); });
  {
    std::lock_guard<SessionMutex> guard(recordMutex_);
    ++result_.timeSyncs;
  }
  std::lock_guard<SessionMutex> guard(stateMutex_);
  nextSync_ = position_ + options_.timeSyncIntervalMs;
}

// The renderer reported a rebuffer: the clock stands still and the renderer
// is told it is buffering, so that it decodes the packets that go on
// arriving. Once it reports the end, OnTimeSync resumes the stream.
void SessionCore::FollowRebuffer() {
  bool sendBuffering = false;
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    sendBuffering = rebuffering_ && !bufferingSent_;
    bufferingSent_ = bufferingSent_ || sendBuffering;
  }
  if (sendBuffering) {
    Make(kSyncRole, Kind::kOnBuffering, 0, 0, [&] { return renderer_->OnBuffering(0, 0); });
  }
  bool overLimit = false;
  {
    // A report of the end inside OnBuffering resumes the stream at once.
    std::lock_guard<SessionMutex> guard(stateMutex_);
    if (!rebuffering_ && bufferingSent_) {
      bufferingSent_ = false;
      nextSync_ = position_;
    }
    overLimit = rebuffering_ && clock_.NowMs() - rebufferSince_ > options_.rebufferLimitMs;
  }
  if (overLimit) {
    Fail(kFail, "the renderer was still rebuffering after " +
                    std::to_string(options_.rebufferLimitMs) + " ms");
  }
}

void SessionCore::TickStatistics() {
  const uint32_t refreshes = statistics_.refreshCount();
  Result rc = statistics_.Tick(clock_.NowMs());
  if (statistics_.refreshCount() != refreshes) {
    Make(kSyncRole, Kind::kRefreshStatistics, 0, 0, [rc] { return rc; });
  }
}

void SessionCore::ShowProgress() {
  if (options_.progress) options_.progress(position_);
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

// ---------------------------------------------------------------------------
// The devices.

void SessionCore::PlayFor(uint64_t ms) {
  std::lock_guard<SessionMutex> devices(deviceMutex_);
  bool packetsEnded = false;
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    if (!Playing_Locked() || ms == 0) return;
    position_ += ms;
    packetsEnded = packetsEndSent_;
  }
  // No state lock held: the devices call the renderer's dry notification
  // from here, and the renderer takes its own lock there.
  clock_.PlayDevices(Devices_Locked(), static_cast<uint32_t>(ms), packetsEnded);
  played_ += ms;
  if (std::string reason = PlayBoundReached(options_, played_); !reason.empty()) {
    Fail(kFail, std::move(reason));
  }
  // No wake-up: nothing any thread waits for changes with a play of the
  // devices. The other threads wait for their own next due time, which the
  // play position reaches at the clock's rate (see WaitForChange).
}

const std::vector<ComRef<AudioStream>>& SessionCore::Devices_Locked() {
  if (player_->StreamCount() != devices_.size()) devices_ = player_->Streams();
  return devices_;
}

// ---------------------------------------------------------------------------
// The scripted events.

bool SessionCore::RunNextDueEvent() {
  if (nextEvent_ >= options_.events.size() || position_ < options_.events[nextEvent_].atMs) {
    return false;
  }
  const SessionEvent& event = options_.events[nextEvent_++];
  switch (event.kind) {
    case SessionEvent::Kind::kSeek:
      Seek(event.toOrForMs);
      break;
    case SessionEvent::Kind::kPause:
      Pause(event.toOrForMs);
      break;
    case SessionEvent::Kind::kStall: {
      std::lock_guard<SessionMutex> guard(stateMutex_);
      stallUntil_ = clock_.NowMs() + event.toOrForMs;
      break;
    }
    case SessionEvent::Kind::kEnd: {
      std::lock_guard<SessionMutex> guard(deliveryMutex_);
      sourceEnded_ = true;
      pending_.reset();
      break;
    }
  }
  return true;
}

// OnSeekBegin goes out while packets may be arriving (the renderer drops
// what arrives until OnSeekEnd); the rest holds the delivery mutex, so that
// no packet read before the seek arrives after OnSeekEnd. The devices and
// the play position jump together, between two plays of the devices.
void SessionCore::Seek(uint64_t to) {
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    if (done_) return;
    seekInProgress_ = true;
  }
  const uint32_t now = static_cast<uint32_t>(position_);
  const uint32_t target = static_cast<uint32_t>(to);
  Make(kControlRole, Kind::kOnSeekBegin, now, target,
       [&] { return renderer_->OnSeekBegin(now, target); });
  std::lock_guard<SessionMutex> delivery(deliveryMutex_);
  {
    std::lock_guard<SessionMutex> devices(deviceMutex_);
    for (const ComRef<AudioStream>& stream : player_->Streams()) stream->DropUnplayed(to);
    position_ = to;
  }
  if (Result rc = source_.Seek(target); Failed(rc)) {
    Fail(rc, "the source cannot seek to " + std::to_string(to) + " ms: " + ResultName(rc));
  }
  pending_.reset();
  sourceEnded_ = false;
  Make(kControlRole, Kind::kOnSeekEnd, now, target,
       [&] { return renderer_->OnSeekEnd(now, target); });
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    packetsEndSent_ = false;
    playOutSynced_ = false;
    nextSync_ = to;
    seekInProgress_ = false;
  }
  Wake();
}

// The play position stands still until the pause ends (EndPauseIfDue),
// then OnTimeSync resumes the stream.
void SessionCore::Pause(uint64_t lastingMs) {
  const uint32_t now = static_cast<uint32_t>(position_);
  Make(kControlRole, Kind::kOnPause, now, 0, [&] { return renderer_->OnPause(now); });
  std::lock_guard<SessionMutex> guard(stateMutex_);
  const bool wasPlaying = Playing_Locked();
  pausedUntil_ = clock_.NowMs() + lastingMs;
  if (wasPlaying) clock_.PlayingChanged(false);
}

void SessionCore::EndPauseIfDue() {
  bool ended = false;
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    ended = EndPauseIfDue_Locked();
  }
  if (ended) Wake();
}

bool SessionCore::EndPauseIfDue_Locked() {
  if (!pausedUntil_ || clock_.NowMs() < *pausedUntil_) return false;
  pausedUntil_.reset();
  nextSync_ = position_;  // OnTimeSync resumes the stream
  if (Playing_Locked()) clock_.PlayingChanged(true);
  return true;
}

// ---------------------------------------------------------------------------
// The threads, for clocks on real time: each role loops until the session
// is done, waiting a step of the session clock (or a wake-up) in between.

void SessionCore::RunThreads() {
  // Each named, so that what each costs can be told apart.
  const auto start = [this](const char* name, void (SessionCore::*role)()) {
    return std::thread([this, name, role] {
      NameThisThread(name);
      (this->*role)();
    });
  };
  std::thread packets = start("kvx-packets", &SessionCore::PacketThread);
  std::thread syncs = start("kvx-timesync", &SessionCore::SyncThread);
  std::thread device = start("kvx-device", &SessionCore::DeviceThread);
  std::thread control = start("kvx-control", &SessionCore::ControlThread);
  control.join();
  device.join();
  syncs.join();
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

void SessionCore::PacketThread() {
  std::unique_lock<SessionMutex> lock(stateMutex_);
  while (!done_) {
    const uint64_t seen = wakes_;
    uint64_t waitMs = kIdleWaitMs;  // paused: the end of the pause wakes it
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
  int64_t batch = kDeliveryBatchMs;
  const int64_t position = static_cast<int64_t>(position_.load());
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
  std::lock_guard<SessionMutex> delivery(deliveryMutex_);
  // The source ended: nothing is due until a seek, which wakes the thread.
  if (!pending_) return kIdleWaitMs;
  const int32_t ahead = static_cast<int32_t>(pending_->timeMs - DeliveryLimit());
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
  uint64_t waitMs = kIdleWaitMs;
  const uint64_t now = clock_.NowMs();
  if (statistics_.nodeId() != 0 && statistics_.nextRefreshMs() > now) {
    waitMs = std::min(waitMs, statistics_.nextRefreshMs() - now);
  }
  if (rebuffering_) return std::min<uint64_t>(waitMs, options_.timeSyncIntervalMs);
  if (Playing_Locked()) {
    // A step after the position reaches the sync: the device thread plays
    // up to it first.
    const uint64_t position = position_;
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
    WaitForChange(lock, wakes_, wasPlaying ? DeviceWaitMs_Locked(lowWaterInMs) : kIdleWaitMs);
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
  const uint64_t position = position_;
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
// controls: no scripted event runs until it ends.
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
      WaitForChange(lock, seen, std::min(*pausedUntil_ > now ? *pausedUntil_ - now : 0, kIdleWaitMs));
      if (EndPauseIfDue_Locked()) Wake_Locked();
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

// The options' commands, in the order they came. A pause by command lasts
// until the next command to resume; a seek lands within [0, maxMs]; a stop
// ends the session where it stands, as if it had played out.
void SessionCore::RunCommands() {
  if (!options_.control) return;
  while (std::optional<SessionCommand> command = options_.control->Take()) {
    switch (command->kind) {
      case SessionCommand::Kind::kPauseResume: {
        std::unique_lock<SessionMutex> lock(stateMutex_);
        if (pausedUntil_) {
          pausedUntil_ = clock_.NowMs();
          EndPauseIfDue_Locked();
          lock.unlock();
          Wake();
        } else {
          lock.unlock();
          Pause(kPauseUntilResumed);
        }
        break;
      }
      case SessionCommand::Kind::kSeekBy: {
        int64_t to = static_cast<int64_t>(position_) + command->ms;
        if (command->maxMs > 0) to = std::min(to, command->maxMs);
        Seek(static_cast<uint64_t>(std::max<int64_t>(to, 0)));
        break;
      }
      case SessionCommand::Kind::kStop: {
        {
          std::lock_guard<SessionMutex> guard(stateMutex_);
          done_ = true;
        }
        Wake();
        return;
      }
    }
  }
}

// Until the play position reaches the next scripted event; with none left,
// or while the position stands (a rebuffer), until a wake-up.
uint64_t SessionCore::ControlWaitMs_Locked() const {
  if (nextEvent_ >= options_.events.size() || !Playing_Locked()) return kIdleWaitMs;
  const uint64_t at = options_.events[nextEvent_].atMs;
  const uint64_t position = position_;
  return std::min(kIdleWaitMs, std::max(at > position ? at - position : 0, StepMs()));
}

// ---------------------------------------------------------------------------
// The end, on the caller's thread once the clock has stopped.

void SessionCore::TearDown() {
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
  result_.elapsedMs = clock_.NowMs();

  devices_.clear();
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

void SessionCore::SnapshotStatistics() {
  if (statistics_.nodeId() == 0) return;
  // A last refresh writes what changed since the one before.
  if (ComRef<IStatistics> stats = QueryAs<IStatistics>(unknown_.Get(), kIidStatistics)) {
    Make(kMain, Kind::kRefreshStatistics, 0, 0, [&] { return stats->RefreshStatistics(); });
  }
  result_.statistics = context_->registry().List(StatisticsSchedule::kDefaultNode);
}

std::string SessionCore::Describe() const {
  static const char* const kNames[kRoles] = {"caller", "packet thread", "time-sync thread",
                                             "device thread", "control thread"};
  std::string text;
  {
    std::lock_guard<SessionMutex> guard(recordMutex_);
    for (int role = 0; role < kRoles; ++role) {
      const Activity& activity = activity_[role];
      std::string call = "playing the devices (OnDryNotification)";
      if (!activity.playing && activity.call) {
        call = std::string(CallName(*activity.call)) + "(" + std::to_string(activity.first) + ")";
      }
      char line[200];
      const unsigned long long since = activity.sinceMs;
      if (!activity.playing && !activity.call) {
        std::snprintf(line, sizeof line, "%s: no call yet\n", kNames[role]);
      } else if (activity.inside) {
        std::snprintf(line, sizeof line, "%s: in %s since %llu ms\n", kNames[role],
                      call.c_str(), since);
      } else {
        std::snprintf(line, sizeof line, "%s: waiting; last in %s from %llu ms\n", kNames[role],
                      call.c_str(), since);
      }
      text += line;
    }
  }
  char line[240];
  std::snprintf(line, sizeof line, "session clock %llu ms, play position %llu ms",
                static_cast<unsigned long long>(clock_.NowMs()),
                static_cast<unsigned long long>(position_.load()));
  text += line;
  // The state mutex is only ever held briefly; a stuck holder is news too.
  std::unique_lock<SessionMutex> lock(stateMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return text + ", state mutex held\n";
  std::snprintf(line, sizeof line, ", %s%s%s%s\n", pausedUntil_ ? "paused" : "not paused",
                rebuffering_ ? ", rebuffering" : "", packetsEndSent_ ? ", packets ended" : "",
                seekInProgress_ ? ", seeking" : "");
  return text + line;
}

}  // namespace host
}  // namespace kvx
