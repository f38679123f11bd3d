// element_host.cc: the renderer's host in the element.
#include "gst/element_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "contract/decoder_interfaces.h"
#include "host/loader/renderer_plugin.h"
#include "host/objects/packet.h"
#include "host/objects/registry.h"
#include "streamformat/packet_framing.h"

namespace kvx {
namespace gst {
namespace {

using host::kHostTiming;

std::string Named(Result rc) {
  const char* name = ResultName(rc);
  return name != nullptr ? name : "an unknown result";
}

// Keeps the library at `path`, loaded now, mapped until the process ends.
// A pipeline loads the renderer and its decoder library (with libavcodec's
// whole tree) for each stream; closing and opening them again cost a
// pipeline run some twenty times its decoding, and what their constructors
// allocate is orphaned at each close. Marked so, the next load finds them
// in place and a close leaves them there. A library not loaded is left so.
void KeepLoaded(const std::string& path) {
  if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE)) {
    dlclose(handle);  // the mark stays; the count is as before
  }
}

// Why the renderer refused a header, from its result, in words.
std::string HeaderRefusal(Result rc) {
  if (rc == kOutOfMemory) return "it ran out of memory";
  if (rc == kInvalidArg) return "a field of the stream's format is out of range";
  return "it does not decode a stream of this format and codec data";
}

// A decoder's report of a codec block it dropped as damaged.
bool IsGlitch(const host::ErrorReport& report) {
  return report.facility == kReportFacility && report.code == kReportCodeDroppedBlock;
}

// The player makes every stream's device with the maker Open gives it, so
// each is an ElementDevice.
ElementDevice& DeviceOf(host::AudioStream& stream) {
  return static_cast<ElementDevice&>(stream.device());
}

}  // namespace

ElementHost::ElementHost(ReportSink reports) : reports_(std::move(reports)) {}

ElementHost::~ElementHost() { Unload(); }

Result ElementHost::Load(const LibraryDirs& dirs, std::string* error) {
  Unload();
  dirs_ = {host::WithSlash(dirs.plugins), host::WithSlash(dirs.codecs)};
  if (Result rc = host::LoadRendererPlugin(loader_, dirs_.plugins, dirs_.codecs, error);
      Failed(rc)) {
    Unload();
    return rc;
  }
  KeepLoaded(loader_.path());
  return Use([this](IUnknown** out) { return loader_.CreateInstance(out); }, loader_.path(),
             error);
}

Result ElementHost::Use(RendererMaker maker, const std::string& name, std::string* error) {
  maker_ = std::move(maker);
  name_ = name;
  if (Result rc = MakeRenderer(error); Failed(rc)) {
    Unload();
    return rc;
  }
  return kOk;
}

// A renderer serves one stream: each stream gets a new one, with a host
// context of its own.
Result ElementHost::MakeRenderer(std::string* error) {
  ReleaseRenderer();
  const std::string& path = name_;
  context_ = host::HostContext::Create();
  if (!context_) {
    *error = "out of memory for the host objects";
    return kOutOfMemory;
  }
  context_->errors().KeepOnly([this](const host::ErrorReport& report) {
    if (reports_) reports_(report.level, report.text);
    const bool glitch = IsGlitch(report);
    if (glitch) trace_.tracer().DecoderFailure(report.text);
    return keepAllReports_ || glitch;
  });
  ComRef<IUnknown> renderer;
  if (Result rc = maker_ ? maker_(renderer.Put()) : kWrongState; Failed(rc) || !renderer) {
    *error = path + " made no renderer: " + (loader_.error().empty() ? Named(rc) : loader_.error());
    ReleaseRenderer();
    return Failed(rc) ? rc : kFail;
  }
  std::string why;
  if (Result rc = driver_.Take(std::move(renderer), &why); Failed(rc)) {
    *error = path + ": " + why;
    ReleaseRenderer();
    return rc;
  }
  // The statistics start with the renderer (the driver's set-up order); the
  // element refreshes them on its own time line.
  if (Result rc = driver_.Attach(*context_.Get(), 0, &why); Failed(rc)) {
    *error = "the renderer refused the host: " + why;
    ReleaseRenderer();
    return rc;
  }
  served_ = false;
  return kOk;
}

void ElementHost::ReleaseRenderer() {
  Close();
  driver_.Release();
  context_.Reset();
}

Result ElementHost::Open(const WmaStreamInfo& info, std::string* error) {
  if (!loaded()) {
    *error = "no renderer loaded";
    return kWrongState;
  }
  if (served_) {
    if (Result rc = MakeRenderer(error); Failed(rc)) return rc;
  }
  Close();
  served_ = true;
  header_ = BuildStreamHeader(info);
  // The streams keep their counts only: nothing they keep grows with the
  // stream.
  host::AudioStreamFeatures features;
  features.record = host::RecordPolicy::kCounts;
  features.keepWriteBytes = false;
  player_ = host::AudioPlayer::Create(true, features);
  mediaStream_ = host::MediaStream::Create();
  if (!header_ || !player_ || !mediaStream_) {
    *error = "out of memory for the stream's host objects";
    Close();
    return kOutOfMemory;
  }
  // Both run inside the renderer's NewAudioStream, on this thread.
  player_->SetDeviceMaker([] {
    return std::unique_ptr<host::AudioDevice>(new (std::nothrow) ElementDevice());
  });
  // A new stream's clock starts where the time line stands.
  player_->SetStreamHook([this](host::AudioStream& stream) {
    (void)stream.StartClockAt(positionMs_);
    trace_.tracer().WatchStream(
        stream, static_cast<int64_t>(streamsBefore_ + player_->StreamCount()), positionMs_);
  });
  // The reports arrive inside renderer calls on this thread.
  mediaStream_->SetListener([this](const host::RebufferReport& report) {
    if (!rebuffer_.Report(report, positionMs_)) return;
    if (rebuffer_.rebuffering()) {
      ++counts_.rebuffers;
      trace_.tracer().Begin(host::SessionTracer::kRebufferTrack, "rebuffer",
                            host::TraceArgs().Add("at ms", static_cast<int64_t>(positionMs_)));
    } else {
      trace_.tracer().End(host::SessionTracer::kRebufferTrack);
    }
  });
  bitRate_ = info.bitRate;
  blockAlign_ = info.blockAlign;
  if (trace_.on()) {
    host::TracedStream traced;
    traced.process = traceName_;
    traced.identity.Add("element", traceName_).Add("stream", static_cast<int64_t>(streamsBefore_));
    traced.formatTag = info.formatTag;
    traced.channels = info.channels;
    traced.samplesPerSecond = info.samplesPerSecond;
    traced.bitsPerSecond = info.bitRate;
    traced.bitsPerSample = info.bitsPerSample;
    trace_.tracer().DescribeStream(traced);
  }
  const size_t textsBefore = context_->errors().Texts().size();
  keepAllReports_ = true;
  std::string why;
  const Result rc = driver_.Open(mediaStream_.Get(), player_.Get(), *header_.Get(), &why);
  keepAllReports_ = false;
  if (Failed(rc)) {
    // A refused header is explained; a refused stream is the driver's words.
    *error = driver_.opened() ? ExplainHeaderFailure(rc, textsBefore)
                              : why;
    Close();
    return rc;
  }
  opened_ = true;
  // The renderer loaded its decoder library for the stream.
  KeepLoaded(dirs_.codecs + host::kDecoderLibrary);
  leadMs_ = driver_.preroll() + kHostTiming.extraLeadMs;
  trace_.tracer().DescribePlugin(driver_.plugin(), driver_.preroll());
  trace_.tracer().Begin(host::SessionTracer::kBufferingTrack, "buffering");
  (void)driver_.Buffering();
  driver_.RefreshStatistics();
  return kOk;
}

std::string ElementHost::ExplainHeaderFailure(Result rc, size_t textsBefore) const {
  if (rc == kMissingComponent) return host::ExplainMissingDecoder(dirs_.codecs);
  std::string reason = "the renderer refused the stream header: " + HeaderRefusal(rc);
  // Its last debug text about the header, when it gave one, says more.
  const std::vector<std::string> texts = context_->errors().Texts();
  if (texts.size() > textsBefore) {
    std::string last = texts.back();
    while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
    if (!last.empty()) reason += ": " + last;
  }
  return reason;
}

void ElementHost::Close() {
  if (driver_.opened()) {
    driver_.RefreshStatistics();
    driver_.Close();
  }
  opened_ = false;
  trace_.tracer().End(host::SessionTracer::kBufferingTrack);
  trace_.tracer().End(host::SessionTracer::kRebufferTrack);
  if (mediaStream_) mediaStream_->SetListener({});
  // The streams hold the renderer's underflow sinks: let go of them before
  // the renderer goes, or they would keep it alive.
  if (player_) {
    for (const ComRef<host::AudioStream>& stream : player_->Streams()) {
      for (const ComRef<IUnderflowNotification>& sink : stream->Sinks()) {
        (void)stream->RemoveUnderflowNotification(sink.Get());
      }
    }
    streamsBefore_ += player_->StreamCount();
  }
  player_.Reset();
  mediaStream_.Reset();
  header_.Reset();
  started_ = restartPending_ = begun_ = packetsEnded_ = false;
  rebuffer_.Clear();
  startMs_ = positionMs_ = nextSyncMs_ = nextStatisticsMs_ = 0;
  sequence_ = 0;
  lastTimeMs_.reset();
  expectedNextMs_.reset();
  spacingMs_.reset();
}

void ElementHost::Unload() {
  ReleaseRenderer();
  if (loader_.loaded() && Succeeded(loader_.CanUnload())) (void)loader_.Unload();
}

// ---------------------------------------------------------------------------
// Packets.

Result ElementHost::Packet(std::optional<uint64_t> timeMs, std::optional<uint64_t> durationMs,
                           const uint8_t* data, size_t size) {
  if (!opened_) return kWrongState;
  const uint64_t time = timeMs.value_or(expectedNextMs_.value_or(
      lastTimeMs_ ? *lastTimeMs_ + spacingMs_.value_or(0) : positionMs_));
  if (!started_) {
    started_ = true;
    startMs_ = positionMs_ = nextSyncMs_ = nextStatisticsMs_ = time;
    // The stream was made at the header, before any time was known: its
    // clock starts at the first packet.
    for (const ComRef<host::AudioStream>& stream : player_->Streams()) {
      stream->DropUnplayed(time);
    }
  } else if (restartPending_) {
    Restart(time);
  } else {
    NoticeGap(time);
  }
  if (Result rc = Deliver(time, data, size, false); Failed(rc)) return rc;

  if (lastTimeMs_ && time > *lastTimeMs_) {
    const uint64_t spacing = time - *lastTimeMs_;
    spacingMs_ = spacingMs_ ? std::min(*spacingMs_, spacing) : spacing;
  }
  lastTimeMs_ = time;
  if (durationMs) {
    expectedNextMs_ = time + *durationMs;
  } else {
    expectedNextMs_.reset();
  }
  if (time >= startMs_ + leadMs_) AdvanceTo(time - leadMs_);
  return kOk;
}

// A packet later than the one expected means packets were lost on the way:
// the demuxer says nothing of it, so the renderer is told with a lost
// packet at the time the missing one would have had.
void ElementHost::NoticeGap(uint64_t timeMs) {
  std::optional<uint64_t> expected = expectedNextMs_;
  if (!expected && lastTimeMs_ && spacingMs_) expected = *lastTimeMs_ + *spacingMs_;
  if (!expected || timeMs <= *expected + kHostTiming.gapToleranceMs) return;
  ++counts_.lostNotices;
  trace_.tracer().LostPacket(static_cast<uint32_t>(*expected));
  (void)Deliver(*expected, nullptr, 0, true);
}

Result ElementHost::Deliver(uint64_t timeMs, const uint8_t* data, size_t size, bool lost) {
  ComRef<host::Packet> packet;
  const uint8_t sequence = sequence_;
  sequence_ = NextSequence(sequence_);
  if (lost) {
    packet =
        host::Packet::Create(nullptr, 0, static_cast<uint32_t>(timeMs), kPacketKeyFrame, 0, true);
  } else {
    const size_t blocks = blockAlign_ != 0 ? size / blockAlign_ : 1;
    std::vector<uint8_t> payload;
    try {
      payload.reserve(size + 1);
      payload.push_back(FramingByte(sequence, static_cast<uint32_t>(blocks)));
      payload.insert(payload.end(), data, data + size);
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
    packet =
        host::Packet::Create(std::move(payload), static_cast<uint32_t>(timeMs), kPacketKeyFrame, 0,
                             false);
  }
  if (!packet) return kOutOfMemory;
  ++counts_.packets;
  if (trace_.on()) {
    trace_.tracer().Delivered(static_cast<int64_t>(timeMs) - static_cast<int64_t>(positionMs_));
  }
  (void)driver_.Deliver(*packet.Get(), static_cast<uint32_t>(timeMs), lost);
  FollowRebuffer();
  return kOk;
}

// After a flush (a seek) or the end of the packets: the renderer and the
// streams move to the new packet's time, and the time line goes on from
// there.
void ElementHost::Restart(uint64_t timeMs) {
  restartPending_ = false;
  ++counts_.seeks;
  const uint32_t now = static_cast<uint32_t>(positionMs_);
  const uint32_t target = static_cast<uint32_t>(timeMs);
  trace_.tracer().End(host::SessionTracer::kRebufferTrack);
  trace_.tracer().Begin(host::SessionTracer::kSeekTrack, "seek",
                        host::TraceArgs().Add("from ms", now).Add("to ms", target));
  (void)driver_.SeekBegin(now, target);
  for (const ComRef<host::AudioStream>& stream : player_->Streams()) {
    stream->DropUnplayed(timeMs);
  }
  (void)driver_.SeekEnd(now, target);
  trace_.tracer().End(host::SessionTracer::kSeekTrack);
  startMs_ = positionMs_ = nextSyncMs_ = timeMs;
  packetsEnded_ = false;
  rebuffer_.Clear();
  lastTimeMs_.reset();
  expectedNextMs_.reset();
}

void ElementHost::Flush() {
  if (started_) restartPending_ = true;
}

void ElementHost::EndOfPackets() {
  if (!opened_ || !started_ || restartPending_) return;
  (void)driver_.PacketsEnd();
  packetsEnded_ = true;
  restartPending_ = true;
  // The clock runs on until the current stream has played everything
  // written, and one more time sync after that wrote nothing new. A bound
  // keeps a renderer that wrote for ever from holding the element.
  const uint64_t limit = positionMs_ + leadMs_ + kHostTiming.playOutLimitMs;
  while (positionMs_ < limit) {
    const uint64_t end = CurrentWriteEndMs();
    if (end > positionMs_) {
      AdvanceTo(end);
      continue;
    }
    TimeSync();
    if (CurrentWriteEndMs() == end) break;
  }
  driver_.RefreshStatistics();
}

// ---------------------------------------------------------------------------
// The clock.

void ElementHost::AdvanceTo(uint64_t targetMs) {
  if (!begun_) {
    begun_ = true;
    (void)driver_.PlaybackBegin(static_cast<uint32_t>(positionMs_));
    trace_.tracer().End(host::SessionTracer::kBufferingTrack);
  }
  while (positionMs_ < targetMs) {
    Step(std::min<uint64_t>(targetMs, positionMs_ + kHostTiming.stepMs));
  }
}

void ElementHost::Step(uint64_t toMs) {
  if (!rebuffer_.rebuffering() && positionMs_ >= nextSyncMs_) TimeSync();
  trace_.Advance(toMs - positionMs_);
  positionMs_ = toMs;
  // The newest stream's device follows the time line; before its Init the
  // stream's clock start moves with it.
  if (ComRef<host::AudioStream> current = CurrentStream()) {
    if (!current->Format()) (void)current->StartClockAt(positionMs_);
    DeviceOf(*current.Get()).FollowTo(positionMs_);
    if (trace_.on()) {
      trace_.tracer().StreamCounters(streamsBefore_ + player_->StreamCount() - 1, *current.Get());
    }
  }
  FollowRebuffer();
  if (positionMs_ >= nextStatisticsMs_) {
    nextStatisticsMs_ = positionMs_ + kHostTiming.statisticsIntervalMs;
    driver_.RefreshStatistics();
  }
}

void ElementHost::TimeSync() {
  (void)driver_.TimeSync(static_cast<uint32_t>(positionMs_));
  ++counts_.timeSyncs;
  nextSyncMs_ = positionMs_ + kHostTiming.timeSyncIntervalMs;
  FollowRebuffer();
}

// The renderer reported a rebuffer: it is told it is buffering, so that it
// decodes the packets as they arrive, and once it reports the end a time
// sync resumes it. The input's pace is upstream's, so nothing waits.
void ElementHost::FollowRebuffer() {
  driver_.FollowRebuffer(rebuffer_, [this] { nextSyncMs_ = positionMs_; });
}

ComRef<host::AudioStream> ElementHost::CurrentStream() const {
  const size_t count = player_->StreamCount();
  return count == 0 ? ComRef<host::AudioStream>() : player_->Stream(count - 1);
}

uint64_t ElementHost::CurrentWriteEndMs() const {
  ComRef<host::AudioStream> current = CurrentStream();
  return current ? DeviceOf(*current.Get()).WriteEndMs().value_or(0) : 0;
}

std::vector<StreamOutput> ElementHost::PendingOutput() const {
  std::vector<StreamOutput> outputs;
  if (!player_) return outputs;
  const std::vector<ComRef<host::AudioStream>> streams = player_->Streams();
  for (size_t i = 0; i < streams.size(); ++i) {
    ElementDevice& device = DeviceOf(*streams[i].Get());
    const std::optional<PcmFormat> format = device.Format();
    if (format && device.PendingBytes() > 0) outputs.push_back(StreamOutput{i, *format, &device});
  }
  return outputs;
}

void ElementHost::DiscardOutput() {
  if (!player_) return;
  for (const ComRef<host::AudioStream>& stream : player_->Streams()) {
    DeviceOf(*stream.Get()).DiscardPending();
  }
}

// ---------------------------------------------------------------------------
// The trace.

bool ElementHost::StartTrace(const std::string& path, const std::string& name,
                             std::string* error) {
  traceName_ = name;
  streamsBefore_ = 0;
  return trace_.Start(path, error);
}

// ---------------------------------------------------------------------------
// What the renderer publishes.

std::string ElementHost::CodecName() const {
  if (!context_) return {};
  return context_->registry()
      .GetString(std::string(kHostTiming.statisticsNode) + ".CodecName")
      .value_or(std::string());
}

uint32_t ElementHost::TakeGlitches() {
  if (!context_) return 0;
  uint32_t glitches = 0;
  for (const host::ErrorReport& report : context_->errors().Reports()) glitches += IsGlitch(report);
  context_->errors().Clear();
  return glitches;
}

HostCounts ElementHost::Counts() const {
  HostCounts counts = counts_;
  if (player_) {
    for (const ComRef<host::AudioStream>& stream : player_->Streams()) {
      const host::DeviceCounts device = stream->Counts();
      counts.refusals += device.refused;
      counts.dryNotifications += device.dryNotifications;
    }
    counts.streams = static_cast<uint32_t>(player_->StreamCount());
  }
  return counts;
}

}  // namespace gst
}  // namespace kvx
