// session_tracer.cc: the session's tracks and the balance of its spans.
#include "host/trace/session_tracer.h"

#include <chrono>
#include <cstdio>

#include "contract/interfaces.h"
#include "host/device/audio_stream.h"

namespace kvx {
namespace host {

// Turns what happens in a session into records of the trace writer, and does nothing when there is
// none. State spans pass through Begin and End, which keep one open flag per state track under
// `mutex_`, and Finish closes those still open. Audio stream events come through callbacks that
// WatchStream installs; they capture the tracer, so it must outlive their use. The other records
// go straight to the writer without taking `mutex_`.
void SessionTracer::NameTracks(const char* callerThread, bool sessionThreads) {
  if (!writer_) return;
  static const struct {
    int track;
    const char* name;
  } kTracks[] = {
      {kCallerTrack, callerThread},      {kPacketTrack, "packet thread"},
      {kSyncTrack, "time-sync thread"},  {kDeviceTrack, "device thread"},
      {kControlTrack, "control thread"},
      {kBufferingTrack, "buffering"},    {kRebufferTrack, "rebuffer"},
      {kSeekTrack, "seek"},              {kPauseTrack, "pause"},
      {kStallTrack, "source stall"},     {kCorkTrack, "sound server cork"},
      {kSourceTrack, "source"},          {kStreamTrack, "audio streams"},
  };
  for (const auto& track : kTracks) {
    // Tracks 2 to 5 are the session's own threads. The caller's track and those from 10 on are
    // named in either case.
    const bool sessionThread = track.track > kCallerTrack && track.track <= kControlTrack;
    if (sessionThreads || !sessionThread) writer_->NameTrack(track.track, track.name);
  }
}

void SessionTracer::DescribeStream(const TracedStream& stream) {
  if (!writer_) return;
  writer_->NameProcess(stream.process);
  char tag[16];
  std::snprintf(tag, sizeof tag, "0x%04x", stream.formatTag);
  // Starts from a copy of the identity, so its entries come first in the record and the caller's
  // stay unchanged.
  TraceArgs args(stream.identity);
  args.Add("codec", tag)
      .Add("channels", stream.channels)
      .Add("sample rate", stream.samplesPerSecond)
      .Add("bit rate", stream.bitsPerSecond)
      .Add("bits per sample", stream.bitsPerSample);
  char labels[96];
  std::snprintf(labels, sizeof labels, "codec %s, %u Hz, %u channels", tag,
                static_cast<unsigned>(stream.samplesPerSecond),
                static_cast<unsigned>(stream.channels));
  writer_->Metadata("process_labels", TraceArgs().Add("labels", labels));
  writer_->Metadata("stream", args);
}

void SessionTracer::DescribePlugin(IPlugin* plugin, uint32_t prerollMs) {
  uint32_t multiInstance = 0, version = 0;
  const char *description = nullptr, *legal = nullptr, *url = nullptr;
  // The writer is tested first, so the plug-in is not called at all when tracing is off. If it
  // fails to describe itself, the preroll goes unrecorded too.
  if (!writer_ || plugin == nullptr ||
      Failed(plugin->DescribePlugin(&multiInstance, &description, &legal, &url, &version))) {
    return;
  }
  char text[32];
  // The top 4 bits are the major number and the next 8 the minor; the low 20 are dropped.
  // 0x10200000 gives "1.2".
  std::snprintf(text, sizeof text, "%u.%u", static_cast<unsigned>(version >> 28),
                static_cast<unsigned>((version >> 20) & 0xFF));
  writer_->Metadata("plugin", TraceArgs()
                                  .Add("version", text)
                                  .Add("description", description ? description : "")
                                  .Add("preroll ms", prerollMs));
}

// The stream's writes come one at a time under its lock, which guards
// `repairDue`.
void SessionTracer::WatchStream(AudioStream& stream, int64_t index, uint64_t atMs) {
  if (!writer_) return;
  writer_->Instant(kStreamTrack, index == 0 ? "audio stream" : "format change",
                   TraceArgs().Add("stream", index).Add("at ms", static_cast<int64_t>(atMs)));
  AudioStream::Watcher watcher;
  // `repairDue` lives in the callback itself, hence `mutable`: each watched stream has its own
  // flag, and a refusal on one stream is not repaired by a write on another.
  watcher.write = [this, index, repairDue = false](const WriteRecord& write) mutable {
    TraceArgs args;
    args.Add("stream", index).Add("time ms", write.time);
    if (Failed(write.result)) {
      writer_->Instant(kStreamTrack, "refused write",
                       args.Add("result", static_cast<int64_t>(write.result)));
      // Stays set through a run of refusals, so several refused writes in a row are followed by a
      // single "write repaired".
      repairDue = true;
      return;
    }
    if (write.gapFrames > 0) {
      // Adds the frames to a copy, because `args` may be used again below: one write can both
      // leave a gap and be the repair.
      writer_->Instant(kStreamTrack, "gap", TraceArgs(args).Add("frames", write.gapFrames));
    }
    if (repairDue) writer_->Instant(kStreamTrack, "write repaired", args);
    repairDue = false;
  };
  watcher.dry = [this, index](const DryRecord& dry) {
    TraceArgs args;
    args.Add("stream", index)
        .Add("stream time ms", dry.streamTime)
        .Add("needed ms", dry.durationNeeded);
    for (size_t i = 0; i < dry.results.size(); ++i) {
      // Keys must differ within one JSON object, so three results become "answer", "answer 2" and
      // "answer 3".
      const std::string key = i == 0 ? "answer" : "answer " + std::to_string(i + 1);
      args.Add(key.c_str(), static_cast<int64_t>(dry.results[i]));
    }
    writer_->Instant(kStreamTrack, "dry notice", args);
  };
  stream.SetWatcher(std::move(watcher));
}

void SessionTracer::StreamCounters(size_t index, const AudioStream& stream) {
  if (!writer_ || !stream.Format()) return;
  const std::string name = "stream " + std::to_string(index);
  // Both times are made signed before the subtraction, so a play position past the written end
  // shows as negative: 1000 written and 1200 played gives -200, not a huge unsigned number.
  writer_->Counter(name.c_str(),
                   TraceArgs()
                       .Add("ahead ms", static_cast<int64_t>(stream.ExpectedTime()) -
                                            static_cast<int64_t>(stream.PlayPositionMs()))
                       .Add("device queue ms", stream.BufferedMs()));
}

uint64_t SessionTracer::SteadyUs() const {
  if (!writer_) return 0;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

void SessionTracer::Call(int track, const char* name, uint64_t startUs, uint64_t steadyStartUs,
                         uint64_t thresholdUs, int64_t first, int64_t result) {
  if (!writer_) return;
  const uint64_t now = SteadyUs();
  // Guards the unsigned subtraction: a start that is not before now counts as 0 µs. A start at
  // 5000 and an end at 6200 last 1200, which passes a threshold of 1000.
  const uint64_t lasted = now > steadyStartUs ? now - steadyStartUs : 0;
  if (lasted < thresholdUs) return;
  // The span is placed by the writer's clock but measured by the steady one; the two readings must
  // not be mixed, as their origins may differ.
  writer_->Complete(track, name, startUs, lasted,
                    TraceArgs().Add("first", first).Add("result", result));
}

void SessionTracer::Begin(Track track, const char* name, const TraceArgs& args) {
  if (!writer_) return;
  // Held across the writer's call as well, so that the order of records in the file matches the
  // order in which the flag changed.
  std::lock_guard<std::mutex> guard(mutex_);
  // The state tracks are numbered without gaps from kBufferingTrack, so kSeekTrack (12) has slot
  // 2. Tracks outside that range have no slot and must not be passed.
  bool& open = open_[track - kBufferingTrack];
  if (open) return;
  open = true;
  writer_->Begin(track, name, args);
}

void SessionTracer::End(Track track) {
  if (!writer_) return;
  std::lock_guard<std::mutex> guard(mutex_);
  bool& open = open_[track - kBufferingTrack];
  // An End without a Begin would leave an unmatched record in the trace, so it is dropped. This
  // also lets Finish call End on every state track without checking.
  if (!open) return;
  open = false;
  writer_->End(track);
}

void SessionTracer::Span(Track track, const char* name, uint64_t durationUs,
                         const TraceArgs& args) {
  if (!writer_) return;
  // Written as one complete record, so it needs no End and leaves the track's open flag alone.
  writer_->Complete(track, name, writer_->NowUs(), durationUs, args);
}

void SessionTracer::Finish() {
  if (!writer_) return;
  // End takes `mutex_` itself, so it must not be held here. A new state track has to lie between
  // these two bounds to be closed.
  for (int track = kBufferingTrack; track <= kCorkTrack; ++track) End(static_cast<Track>(track));
}

}  // namespace host
}  // namespace kvx
