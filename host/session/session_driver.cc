// session_driver.cc: one session of a renderer on the virtual clock.
#include "host/session/session_driver.h"

#include <algorithm>
#include <utility>

#include "host/device/audio_player.h"
#include "host/objects/packet.h"
#include "host/session/session_common.h"
#include "host/session/statistics_schedule.h"

namespace kvx {
namespace host {
namespace {

// Whether interface time `a` lies before `b`, across the 2^32 ms wrap.
bool TimeBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

std::string Describe(const char* what, Result rc) {
  return std::string(what) + " failed: " + ResultName(rc);
}

}  // namespace

// The state of one session; lives for one Run.
class SessionDriver::Session {
 public:
  Session(const SessionOptions& options, StreamSource& source, SessionResult& result)
      : options_(options), source_(source), result_(result) {}

  // Plays the whole session and lets everything go; the renderer's last
  // reference is the one handed in.
  void Play(ComRef<IUnknown> renderer);

 private:
  using Kind = SessionCall::Kind;

  // Set-up: the host objects, AttachHost, OpenStream, the header. False
  // when the session cannot go on (the result says why).
  bool MakeHost();
  bool Open();
  void Preroll();
  void RunClock();
  // Keeps the published statistics in the result before the renderer goes.
  void SnapshotStatistics();
  void TearDown();
  void Collect();

  // One step of the clock.
  void Step();
  void RunDueEvents();
  void Seek(uint64_t to);
  // Delivers packets that start before `limit` (an interface time); at the
  // end of the source, OnPacketsEnd when `mayEnd`.
  void DeliverPackets(uint32_t limit, bool mayEnd);
  bool FetchPending();
  void TimeSync();
  // Plays every device `ms` further; in play-out, none beyond what it holds.
  void AdvanceDevices(uint32_t ms);
  // The player's streams, in the order it made them; the list is taken
  // again only when the player has made a new one (it never drops one).
  const std::vector<ComRef<AudioStream>>& Devices();
  void FollowRebuffer();
  bool Finished();

  bool Playing() const { return !pausedUntil_ && !rebuffering_; }
  bool Stalled() const { return stallUntil_ && elapsed_ < *stallUntil_; }
  // The newest audio stream: the one the renderer writes to.
  ComRef<AudioStream> CurrentStream() const;

  Result Record(Kind kind, uint32_t first, uint32_t second, Result rc);
  // Ends the session where it stands, naming the cause (the first one).
  void Fail(Result rc, std::string text);

  const SessionOptions& options_;
  StreamSource& source_;
  SessionResult& result_;

  // The host side, made for this session (the context may be the caller's).
  ComRef<HostContext> context_;
  ComRef<AudioPlayer> player_;
  ComRef<MediaStream> mediaStream_;
  ComRef<Values> header_;
  // The renderer's interfaces, the driver's references until TearDown.
  ComRef<IUnknown> unknown_;
  ComRef<IPlugin> plugin_;
  ComRef<IRenderer> renderer_;
  StatisticsSchedule statistics_;
  bool opened_ = false;  // OpenStream succeeded: CloseStream is due

  uint64_t elapsed_ = 0;   // the session clock, ms
  uint64_t position_ = 0;  // the play position on the stream's time line, ms
  uint64_t played_ = 0;    // ms the devices played, against options_.maxPlayedMs
  uint64_t nextSync_ = 0;  // play position of the next OnTimeSync
  uint32_t preroll_ = 0;
  uint32_t lead_ = 0;
  std::optional<uint64_t> pausedUntil_;  // session clock the pause ends at
  std::optional<uint64_t> stallUntil_;   // session clock the stall ends at
  // Set and cleared by the rebuffer reports, which arrive inside renderer
  // calls on this thread.
  bool rebuffering_ = false;
  uint64_t rebufferSince_ = 0;
  bool bufferingSent_ = false;  // OnBuffering told the renderer of this rebuffer
  std::optional<SourcePacket> pending_;  // read from the source, not yet due
  bool sourceEnded_ = false;
  bool packetsEndSent_ = false;
  bool playOutSynced_ = false;  // the empty device got one last time sync
  size_t nextEvent_ = 0;
  bool aborted_ = false;  // a failure ends the session where it stands
  std::vector<ComRef<AudioStream>> devices_;  // see Devices()
};

void SessionDriver::Session::Play(ComRef<IUnknown> renderer) {
  const Census before = CurrentCensus();
  unknown_ = std::move(renderer);
  if (MakeHost() && Open()) {
    Preroll();
    RunClock();
  }
  TearDown();
  const Census after = CurrentCensus();
  result_.allReleased =
      after.liveObjects == before.liveObjects && after.references == before.references;
  if (!result_.allReleased) result_.leftovers = DescribeLiveObjects();
}

// ---------------------------------------------------------------------------
// Set-up.

bool SessionDriver::Session::MakeHost() {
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
  // Each new device starts its clock where the stream is: a stream opened
  // after a format change starts where the first one has got to.
  player_->SetStreamHook([this](AudioStream& stream) {
    SetUpStream(options_, stream, player_->StreamCount(), position_);
  });
  mediaStream_->SetListener([this](const RebufferReport& report) {
    if (report.available == 0 && !rebuffering_) {
      rebuffering_ = true;
      rebufferSince_ = elapsed_;
    } else if (report.available != 0) {
      rebuffering_ = false;
    }
  });
  return true;
}

bool SessionDriver::Session::Open() {
  Result rc = Record(Kind::kAttachHost, 0, 0, plugin_->AttachHost(context_.Get()));
  if (Failed(rc)) {
    Fail(rc, Describe("AttachHost", rc));
    return false;
  }
  // Statistics start with the renderer, before the stream header: the
  // renderer first names its own codec, the stream's decoder then replaces
  // that. A host without a registry (or one withholding it) keeps none.
  if (QueryAs<IRegistry>(context_.Get(), kIidRegistry)) {
    rc = statistics_.Start(unknown_.Get(), context_->registry(), elapsed_);
    Record(Kind::kInitStatistics, statistics_.nodeId(), 0, rc);
  }
  rc = Record(Kind::kOpenStream, 0, 0, renderer_->OpenStream(mediaStream_.Get(), player_.Get()));
  if (Failed(rc)) {
    Fail(rc, Describe("OpenStream", rc));
    return false;
  }
  opened_ = true;
  rc = Record(Kind::kOnStreamHeader, 0, 0, renderer_->OnStreamHeader(header_.Get()));
  if (Failed(rc)) {
    Fail(rc, std::string("the renderer refused the stream header: ") + ResultName(rc));
    return false;
  }
  // The renderer writes its effective preroll back into the header.
  preroll_ = header_->GetUInt32("Preroll").value_or(0);
  lead_ = source_.LeadMs().value_or(preroll_ + kDefaultExtraLeadMs);

  return true;
}

void SessionDriver::Session::Preroll() {
  Record(Kind::kOnBuffering, 0, 0, renderer_->OnBuffering(0, 0));
  // The clock starts at the first packet, and so do the devices.
  if (FetchPending()) position_ = pending_->timeMs;
  for (const ComRef<AudioStream>& stream : player_->Streams()) {
    (void)stream->StartClockAt(position_);
  }
  nextSync_ = position_;
  DeliverPackets(static_cast<uint32_t>(position_ + preroll_), false);
  Record(Kind::kOnPlaybackBegin, static_cast<uint32_t>(position_), 0,
         renderer_->OnPlaybackBegin(static_cast<uint32_t>(position_)));
}

// ---------------------------------------------------------------------------
// The clock.

void SessionDriver::Session::RunClock() {
  while (!aborted_ && !Finished()) Step();
}

void SessionDriver::Session::Step() {
  RunDueEvents();
  if (aborted_) return;
  // While the renderer rebuffers the play position stands still but the
  // source goes on reading at the clock's pace, beyond its usual lead.
  const uint64_t reading = rebuffering_ ? elapsed_ - rebufferSince_ : 0;
  if (!Stalled()) DeliverPackets(static_cast<uint32_t>(position_ + lead_ + reading), true);
  FollowRebuffer();
  if (Playing() && position_ >= nextSync_) TimeSync();

  const uint32_t step = options_.stepMs > 0 ? options_.stepMs : 1;
  elapsed_ += step;
  if (Playing()) {
    position_ += step;
    AdvanceDevices(step);
  }
  FollowRebuffer();
  if (pausedUntil_ && elapsed_ >= *pausedUntil_) {
    pausedUntil_.reset();
    nextSync_ = position_;  // OnTimeSync resumes the stream
  }
  const uint32_t refreshes = statistics_.refreshCount();
  Result rc = statistics_.Tick(elapsed_);
  if (statistics_.refreshCount() != refreshes) Record(Kind::kRefreshStatistics, 0, 0, rc);
  if (options_.progress) options_.progress(position_);
}

void SessionDriver::Session::RunDueEvents() {
  while (nextEvent_ < options_.events.size() && position_ >= options_.events[nextEvent_].atMs) {
    const SessionEvent& event = options_.events[nextEvent_++];
    switch (event.kind) {
      case SessionEvent::Kind::kSeek:
        Seek(event.toOrForMs);
        break;
      case SessionEvent::Kind::kPause:
        Record(Kind::kOnPause, static_cast<uint32_t>(position_), 0,
               renderer_->OnPause(static_cast<uint32_t>(position_)));
        pausedUntil_ = elapsed_ + event.toOrForMs;
        break;
      case SessionEvent::Kind::kStall:
        stallUntil_ = elapsed_ + event.toOrForMs;
        break;
      case SessionEvent::Kind::kEnd:
        sourceEnded_ = true;
        pending_.reset();
        break;
    }
  }
}

void SessionDriver::Session::Seek(uint64_t to) {
  const uint32_t now = static_cast<uint32_t>(position_);
  const uint32_t target = static_cast<uint32_t>(to);
  Record(Kind::kOnSeekBegin, now, target, renderer_->OnSeekBegin(now, target));
  for (const ComRef<AudioStream>& stream : player_->Streams()) stream->DropUnplayed(to);
  if (Result rc = source_.Seek(target); Failed(rc)) {
    Fail(rc, "the source cannot seek to " + std::to_string(to) + " ms: " + ResultName(rc));
  }
  pending_.reset();
  sourceEnded_ = false;
  packetsEndSent_ = false;
  playOutSynced_ = false;
  Record(Kind::kOnSeekEnd, now, target, renderer_->OnSeekEnd(now, target));
  position_ = to;
  nextSync_ = to;
}

bool SessionDriver::Session::FetchPending() {
  if (pending_) return true;
  if (sourceEnded_) return false;
  SourcePacket packet;
  bool end = false;
  if (Result rc = source_.NextPacket(&packet, &end); Failed(rc)) {
    // The stream ends here as at the end of the source; the result says why.
    result_.result = rc;
    result_.error = std::string("the source failed to read a packet: ") + ResultName(rc);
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

void SessionDriver::Session::DeliverPackets(uint32_t limit, bool mayEnd) {
  while (FetchPending() && TimeBefore(pending_->timeMs, limit)) {
    const SourcePacket& next = *pending_;
    ComRef<Packet> packet =
        Packet::Create(next.payload, next.timeMs, next.flags, next.key, next.lost);
    if (!packet) {
      Fail(kOutOfMemory, "out of memory for a packet");
      return;
    }
    Record(Kind::kOnStreamPacket, next.timeMs, next.lost ? 1 : 0,
           renderer_->OnStreamPacket(packet.Get(), 0));
    ++result_.packetsDelivered;
    if (next.lost) ++result_.packetsLost;
    pending_.reset();
  }
  if (mayEnd && sourceEnded_ && !pending_ && !packetsEndSent_) {
    Record(Kind::kOnPacketsEnd, 0, 0, renderer_->OnPacketsEnd());
    packetsEndSent_ = true;
  }
}

void SessionDriver::Session::TimeSync() {
  const uint32_t now = static_cast<uint32_t>(position_);
  Record(Kind::kOnTimeSync, now, 0, renderer_->OnTimeSync(now));
  ++result_.timeSyncs;
  nextSync_ = position_ + options_.timeSyncIntervalMs;
}

void SessionDriver::Session::AdvanceDevices(uint32_t ms) {
  PlayDevices(Devices(), ms, packetsEndSent_);
  played_ += ms;
  if (std::string reason = PlayBoundReached(options_, played_); !reason.empty()) {
    Fail(kFail, std::move(reason));
  }
}

const std::vector<ComRef<AudioStream>>& SessionDriver::Session::Devices() {
  if (player_->StreamCount() != devices_.size()) devices_ = player_->Streams();
  return devices_;
}

// The renderer reported a rebuffer: the clock stands still and the renderer
// is told it is buffering, so that it decodes the packets that go on
// arriving. Once it reports the end, OnTimeSync resumes the stream.
void SessionDriver::Session::FollowRebuffer() {
  if (rebuffering_ && !bufferingSent_) {
    Record(Kind::kOnBuffering, 0, 0, renderer_->OnBuffering(0, 0));
    bufferingSent_ = true;
  }
  if (!rebuffering_ && bufferingSent_) {
    bufferingSent_ = false;
    nextSync_ = position_;
  }
  if (rebuffering_ && elapsed_ - rebufferSince_ > options_.rebufferLimitMs) {
    Fail(kFail, "the renderer was still rebuffering after " +
                    std::to_string(options_.rebufferLimitMs) + " ms");
  }
}

// The end: the packets have ended and the current device has played out
// everything written, even after one more time sync gave the renderer the
// chance to write what it still had.
bool SessionDriver::Session::Finished() {
  if (!packetsEndSent_ || !Playing()) return false;
  ComRef<AudioStream> current = CurrentStream();
  if (current && current->BufferedFrames() > 0) {
    playOutSynced_ = false;
    return false;
  }
  if (!playOutSynced_) {
    TimeSync();
    playOutSynced_ = true;
    if (current && current->BufferedFrames() > 0) return false;
  }
  return true;
}

ComRef<AudioStream> SessionDriver::Session::CurrentStream() const {
  std::vector<ComRef<AudioStream>> streams = player_->Streams();
  if (streams.empty()) return {};
  return streams.back();
}

// ---------------------------------------------------------------------------
// The end.

void SessionDriver::Session::TearDown() {
  SnapshotStatistics();
  if (opened_) Record(Kind::kCloseStream, 0, 0, renderer_->CloseStream());
  // The schedule holds the renderer's IStatistics: let it go before the
  // last Release.
  result_.statisticsRefreshes = statistics_.refreshCount();
  statistics_.Stop();
  if (player_) Collect();
  if (mediaStream_) {
    result_.rebuffers = mediaStream_->Reports();
    mediaStream_->SetListener({});
  }
  if (player_) player_->SetStreamHook({});
  result_.endPositionMs = position_;
  result_.elapsedMs = elapsed_;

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

void SessionDriver::Session::SnapshotStatistics() {
  if (statistics_.nodeId() == 0) return;
  // A last refresh writes what changed since the one before.
  if (ComRef<IStatistics> stats = QueryAs<IStatistics>(unknown_.Get(), kIidStatistics)) {
    Record(Kind::kRefreshStatistics, 0, 0, stats->RefreshStatistics());
  }
  result_.statistics = context_->registry().List(StatisticsSchedule::kDefaultNode);
}

void SessionDriver::Session::Collect() { CollectRecordings(player_->Streams(), result_); }

Result SessionDriver::Session::Record(Kind kind, uint32_t first, uint32_t second, Result rc) {
  if (options_.keepRecords) {
    result_.calls.push_back(SessionCall{kind, first, second, rc, elapsed_, position_});
  }
  return rc;
}

void SessionDriver::Session::Fail(Result rc, std::string text) {
  aborted_ = true;
  if (!result_.error.empty()) return;  // the first cause is the one to name
  result_.result = rc;
  result_.error = std::move(text);
}

// ---------------------------------------------------------------------------
// The driver.

SessionDriver::SessionDriver(SessionOptions options) : options_(std::move(options)) {}

SessionDriver::~SessionDriver() = default;

SessionResult SessionDriver::Run(ComRef<IUnknown> renderer, StreamSource& source) {
  SessionResult result;
  Session session(options_, source, result);
  session.Play(std::move(renderer));
  return result;
}

SessionResult SessionDriver::Run(PluginLoader& loader, StreamSource& source) {
  SessionResult result;
  ComRef<IUnknown> renderer;
  if (Result rc = loader.CreateInstance(renderer.Put()); Failed(rc) || !renderer) {
    result.result = Failed(rc) ? rc : kFail;
    result.error = "the plug-in made no renderer: " +
                   (loader.error().empty() ? std::string(ResultName(result.result)) : loader.error());
    return result;
  }
  {
    Session session(options_, source, result);
    session.Play(std::move(renderer));
  }
  result.canUnload = loader.CanUnload();
  if (Succeeded(*result.canUnload)) result.unloaded = Succeeded(loader.Unload());
  return result;
}

}  // namespace host
}  // namespace kvx
