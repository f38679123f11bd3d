// session_core.cc: one session of a renderer, over whichever clock: the
// set-up and the end, on the caller's thread, and the failure and wake-up
// every thread uses.
#include "host/session/session_core.h"

#include <cstdio>
#include <utility>

#include "host/com/accounting.h"
#include "host/device/simulated_device.h"

namespace kvx {
namespace host {
namespace {

// The audio stream features the options ask for.
AudioStreamFeatures StreamFeatures(const SessionOptions& options) {
  AudioStreamFeatures features;
  features.lowWaterMs = options.lowWaterMs;
  features.keepWriteBytes = options.keepWriteBytes;
  features.record = options.keepRecords ? RecordPolicy::kFull : RecordPolicy::kCounts;
  return features;
}

// Hands the `index`-th stream the renderer opened to the options' recording
// sink, when it plays on the simulated device.
void SetRecordingSink(const SessionOptions& options, AudioStream& stream, size_t index) {
  SimulatedDevice* device = SimulatedDevice::Of(stream);
  if (!options.recordingSink || device == nullptr) return;
  // A new stream has played nothing, so the sink is always taken.
  (void)device->SetRecordingSink(
      [sink = options.recordingSink, index](const PcmFormat& format, const int16_t* samples,
                                            size_t count, IBuffer* holder) {
        sink(index, format, samples, count, holder);
      });
}

// Moves each device's recording and record into `result`, with the totals;
// the devices play no more.
void CollectRecordings(const std::vector<ComRef<AudioStream>>& streams, SessionResult& result) {
  for (const ComRef<AudioStream>& stream : streams) {
    StreamRecording recording;
    recording.format = stream->Format();
    if (SimulatedDevice* device = SimulatedDevice::Of(*stream.Get())) {
      recording.startFrame = device->RecordingStartFrame();
      recording.jumps = device->RecordingJumps();
      recording.samples = device->TakeRecording();
    }
    recording.writes = stream->TakeWrites();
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
      deviceMutex_(clock.RunsThreads()),
      stateMutex_(clock.RunsThreads()),
      recordMutex_(clock.RunsThreads()) {
  if (TraceWriter* trace = tracer_.writer()) {
    trace->SetClock([this] { return clock_.NowUs(); });
    tracer_.NameTracks();
  }
}

// What is still open in the trace ends where the session ended, and the
// trace's clock stands there: the session's clock may go before the trace.
SessionCore::~SessionCore() {
  if (TraceWriter* trace = tracer_.writer()) {
    tracer_.Finish();
    const uint64_t end = clock_.NowUs();
    trace->SetClock([end] { return end; });
  }
}

void SessionCore::Play(ComRef<IUnknown> renderer) {
  const Census before = CurrentCensus();
  std::string error;
  if (Result rc = driver_.Take(std::move(renderer), &error); Failed(rc)) {
    Fail(rc, std::move(error));
  } else if (MakeHost() && Open()) {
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
    position_.StartStream(stream);
    SetRecordingSink(options_, stream, player_->StreamCount());
    // The first stream opens with the first decoded block; every later one
    // is a change of format.
    tracer_.WatchStream(stream, static_cast<int64_t>(player_->StreamCount()), position_.Ms());
  });
  // The reports arrive inside renderer calls, with the renderer's lock held:
  // the state mutex is all they take.
  mediaStream_->SetListener([this](const RebufferReport& report) {
    {
      std::lock_guard<SessionMutex> guard(stateMutex_);
      const bool wasPlaying = Playing_Locked();
      if (rebuffer_.Report(report, clock_.NowMs())) {
        if (rebuffer_.rebuffering()) {
          tracer_.Begin(SessionTracer::kRebufferTrack, "rebuffer",
                        TraceArgs().Add("at ms", static_cast<int64_t>(position_.Ms())));
        } else {
          tracer_.End(SessionTracer::kRebufferTrack);
        }
      }
      if (Playing_Locked() != wasPlaying) PlayingChanged_Locked(Playing_Locked());
    }
    Wake();
  });
  return true;
}

bool SessionCore::Open() {
  std::string error;
  Result rc = driver_.Attach(*context_.Get(), clock_.NowMs(), &error);
  if (Succeeded(rc)) rc = driver_.Open(mediaStream_.Get(), player_.Get(), *header_.Get(), &error);
  if (Failed(rc)) {
    Fail(rc, std::move(error));
    return false;
  }
  lead_ = source_.LeadMs().value_or(driver_.preroll() + kHostTiming.extraLeadMs);
  tracer_.DescribePlugin(driver_.plugin(), driver_.preroll());
  return true;
}

void SessionCore::Preroll() {
  tracer_.Begin(SessionTracer::kBufferingTrack, "buffering");
  (void)driver_.Buffering();
  // The clock starts at the first packet, and so do the devices.
  uint64_t start = 0;
  // The caller's thread is the packet role until the clock runs.
  if (FetchPending_Packet()) start = pending_->packet.timeMs;
  position_.StartAt(start, player_->Streams());
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    nextSync_ = start;
  }
  while (DeliverOne(static_cast<uint32_t>(start + driver_.preroll()), false)) {
  }
  (void)driver_.PlaybackBegin(static_cast<uint32_t>(start));
  tracer_.End(SessionTracer::kBufferingTrack);
}

// ---------------------------------------------------------------------------
// The end, on the caller's thread once the clock has stopped.

void SessionCore::TearDown() {
  SnapshotStatistics();
  driver_.Close();
  result_.statisticsRefreshes = driver_.statistics().refreshCount();
  if (player_) CollectRecordings(player_->Streams(), result_);
  if (mediaStream_) {
    result_.rebuffers = mediaStream_->Reports();
    mediaStream_->SetListener({});
  }
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    result_.rebufferMs = rebuffer_.totalMs(clock_.NowMs());
  }
  if (player_) player_->SetStreamHook({});
  result_.endPositionMs = position_.Ms();
  result_.elapsedMs = clock_.NowMs();

  devices_.clear();
  // The driver holds the renderer's interfaces and its IStatistics: they go
  // before the player, whose streams hold the renderer's underflow sinks, so
  // that releasing the player releases the renderer's last references.
  driver_.Release();
  player_.Reset();
  mediaStream_.Reset();
  header_.Reset();
  context_.Reset();
}

void SessionCore::SnapshotStatistics() {
  if (driver_.statistics().nodeId() == 0) return;
  // A last refresh writes what changed since the one before.
  driver_.RefreshStatistics();
  result_.statistics = context_->registry().List(kHostTiming.statisticsNode);
}

}  // namespace host
}  // namespace kvx
