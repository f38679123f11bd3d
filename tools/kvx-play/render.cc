// render.cc: one kvx-play run, from the file to the WAV and the summary.
#include "tools/kvx-play/render.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/source/asf_source.h"
#include "host/objects/dll_access_object.h"
#include "host/objects/host_context.h"
#include "host/source/packet_loss.h"
#include "host/loader/plugin_loader.h"
#include "host/objects/registry.h"
#include "host/session/session_driver.h"
#include "host/source/substream_selector.h"
#include "host/session/threaded_session.h"
#include "plugin/format/decoder_interfaces.h"
#include "tools/kvx-play/summary.h"
#include "tools/kvx-play/wav_writer.h"

namespace kvx::play {
namespace {

bool FileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string WithSlash(const std::string& dir) {
  return !dir.empty() && dir.back() == '/' ? dir : dir + "/";
}

bool IsDecodedTag(uint16_t tag) { return tag >= 0x0161 && tag <= 0x0163; }

// The one-line reason for a stream the plug-in refused or failed, naming
// the cause as far as the host can see it.
std::string ExplainFailure(const host::SessionResult& result, const host::AsfSource& asf,
                           const Options& options) {
  for (size_t i = 0; i < asf.subStreams().size(); ++i) {
    const host::AsfSubStream& sub = asf.subStreams()[i];
    if (!IsDecodedTag(sub.formatTag)) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "sub-stream %zu has format tag 0x%04X, which the renderer does not decode "
                    "(0x0161, 0x0162, 0x0163 only)",
                    i, sub.formatTag);
      return text;
    }
  }
  if (result.result == kMissingComponent) {
    const std::string library = WithSlash(options.codecDir) + "wma9.so";
    if (!FileExists(library)) return "no decoder library wma9.so in " + WithSlash(options.codecDir);
    return "the decoder library " + library + " could not be loaded or lacks ZACreateDecoderInstance";
  }
  if (!result.error.empty()) return result.error;
  return std::string("the renderer failed the stream (") +
         (ResultName(result.result) ? ResultName(result.result) : "unknown result") + ")";
}

// A decoder library's report of a dropped block, whatever the library and
// whatever its text.
bool IsGlitch(const host::ErrorReport& report) {
  return report.facility == kReportFacility && report.code == kReportCodeDroppedBlock;
}

uint32_t CountGlitches(host::HostContext& context) {
  uint32_t count = 0;
  for (const host::ErrorReport& report : context.errors().Reports()) count += IsGlitch(report);
  return count;
}

std::vector<host::SessionEvent> Events(const Options& o) {
  std::vector<host::SessionEvent> events;
  for (const TimedEvent& e : o.seeks) events.push_back(host::SessionEvent::Seek(e.atMs, e.valueMs));
  for (const TimedEvent& e : o.pauses) {
    events.push_back(host::SessionEvent::Pause(e.atMs, e.valueMs));
  }
  for (const TimedEvent& e : o.stalls) {
    events.push_back(host::SessionEvent::Stall(e.atMs, e.valueMs));
  }
  // The driver takes its events in the order they fall due.
  std::stable_sort(events.begin(), events.end(),
                   [](const host::SessionEvent& a, const host::SessionEvent& b) {
                     return a.atMs < b.atMs;
                   });
  return events;
}

// How far past the file's duration (and what the user asked for) a run may
// play before it counts as a runaway: the renderer's start and end, the
// device's last partial step and the underruns of lost packets stay far
// inside this.
constexpr uint64_t kPlaySlackMs = 10000;

// The most one run plays: the longest the file can play (its duration, or
// what its bytes hold), what seeks back play again, the pauses and stalls,
// and the slack; 0 (no bound) when the source cannot tell how long the file
// can play.
uint64_t PlayBoundMs(const Options& o, uint32_t durationMs) {
  if (durationMs == 0) return 0;
  uint64_t bound = static_cast<uint64_t>(durationMs) + kPlaySlackMs;
  for (const TimedEvent& e : o.seeks) bound += e.atMs > e.valueMs ? e.atMs - e.valueMs : 0;
  for (const TimedEvent& e : o.pauses) bound += e.valueMs;
  for (const TimedEvent& e : o.stalls) bound += e.valueMs;
  return bound;
}

// The WAV files of a run, one per audio stream, each opened when its
// stream's first audio arrives and written as the device plays. Without an
// output it takes the audio and keeps none of it.
class WavOutput {
 public:
  explicit WavOutput(std::string output) : output_(std::move(output)) {}

  // The session's recording sink; on the thread that plays the devices.
  void Take(size_t stream, const PcmFormat& format, const int16_t* samples, size_t count) {
    if (output_.empty()) return;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!error_.empty()) return;  // the first failure is the one reported
    if (output_ == "-" && stream > 0) return;  // one stream fits on standard output
    if (wavs_.size() <= stream) wavs_.resize(stream + 1);
    std::unique_ptr<WavStream>& wav = wavs_[stream];
    if (!wav) {
      wav = std::make_unique<WavStream>(StreamFileName(output_, stream));
      if (!wav->Open(format.channels, format.samplesPerSecond, &error_)) return;
    }
    (void)wav->Write(samples, count, &error_);
  }

  // After the session: finishes every WAV; the paths written, in stream
  // order. False with the reason when one could not be written.
  bool Finish(std::vector<std::string>* written, std::string* error) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::unique_ptr<WavStream>& wav : wavs_) {
      if (!wav || !wav->is_open()) continue;
      if (!error_.empty()) {
        wav->Abandon();
      } else if (wav->Close(&error_)) {
        written->push_back(wav->path());
      }
    }
    *error = error_;
    return error_.empty();
  }

  // For a session that failed: what was written so far is not kept.
  void Abandon() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::unique_ptr<WavStream>& wav : wavs_) {
      if (wav) wav->Abandon();
    }
  }

 private:
  const std::string output_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<WavStream>> wavs_;  // by stream index
  std::string error_;
};

}  // namespace

int Render(const Options& options) {
  const std::string input = options.input.empty() ? options.samplePath : options.input;
  host::AsfSource asf;
  if (Failed(asf.Open(input))) {
    if (options.input.empty()) {
      std::fprintf(stderr, "kvx-play: the built-in sample %s is missing (make demo makes it)\n",
                   input.c_str());
    } else {
      std::fprintf(stderr, "kvx-play: %s\n", asf.error().c_str());
    }
    return kExitUsage;
  }
  if (!options.seeks.empty() && !asf.seekable()) {
    std::fprintf(stderr, "kvx-play: %s: --seek needs an input that can seek, not a pipe\n",
                 input.c_str());
    return kExitUsage;
  }
  const uint16_t startKey = static_cast<uint16_t>(asf.preferredSubStream());
  std::optional<uint32_t> switchAt;
  uint16_t switchKey = startKey;
  if (options.switchTo) {
    if (options.switchTo->valueMs >= asf.subStreams().size()) {
      std::fprintf(stderr, "kvx-play: --switch names sub-stream %" PRIu32 ", but %s has %zu\n",
                   options.switchTo->valueMs, input.c_str(), asf.subStreams().size());
      return kExitUsage;
    }
    switchAt = options.switchTo->atMs;
    switchKey = static_cast<uint16_t>(options.switchTo->valueMs);
  }
  host::SubstreamSelector selector(asf, startKey, switchAt, switchKey);
  host::PacketLoss lossy(selector, options.lossPercent, options.lossSeed);
  host::StreamSource& source =
      options.lossPercent > 0 ? static_cast<host::StreamSource&>(lossy) : selector;

  // The host: its context (with the registry), the plug-in and its
  // directories, and, with --log, the library access the plug-in opens the
  // log library through.
  ComRef<host::HostContext> context = host::HostContext::Create();
  if (!context) {
    std::fprintf(stderr, "kvx-play: out of memory\n");
    return kExitStreamFailed;
  }
  if (!options.logFile.empty()) {
    setenv("KVX_LOG_FILE", options.logFile.c_str(), 1);  // read by log.so
    host::LibraryDirectories dirs;
    dirs.Set(DT_Plugins, options.pluginDir);
    dirs.Set(DT_Codecs, options.codecDir);
    host::RegisterDllAccessClass(context->factory(), dirs);
  }
  context->errors().SetEcho(options.debug);
  // The player reads back only the decoder's glitch reports and the counts:
  // the host keeps no other record, so its memory does not grow with the
  // stream.
  context->errors().KeepOnly([](const host::ErrorReport& report) { return IsGlitch(report); });
  context->factory().SetRecording(false);

  host::PluginLoader loader;
  const std::string plugin = WithSlash(options.pluginDir) + "wmarender.so";
  if (Failed(loader.Load(plugin))) {
    std::fprintf(stderr, "kvx-play: %s\n", loader.error().c_str());
    return kExitStreamFailed;
  }
  if (Failed(loader.SetAccessPaths({{"DT_Plugins", WithSlash(options.pluginDir)},
                                    {"DT_Codecs", WithSlash(options.codecDir)}}))) {
    std::fprintf(stderr, "kvx-play: %s\n", loader.error().c_str());
    return kExitStreamFailed;
  }

  host::SessionOptions sessionOptions;
  sessionOptions.events = Events(options);
  sessionOptions.context = context;
  sessionOptions.maxPlayedMs = PlayBoundMs(options, asf.longestMs());
  const bool progress = !options.quiet && !options.json && isatty(STDERR_FILENO);
  ProgressBar bar(progress, asf.durationMs());
  sessionOptions.progress = [&bar](uint64_t positionMs) { bar.Show(positionMs); };
  // The devices hand what they play straight to the WAV files and keep
  // neither a recording nor copies of the written bytes: the memory a run
  // needs does not grow with the length of the stream. With no output the
  // audio is dropped as it is played.
  WavOutput wavs(options.output);
  sessionOptions.recordingSink = [&wavs](size_t stream, const PcmFormat& format,
                                         const int16_t* samples, size_t count) {
    wavs.Take(stream, format, samples, count);
  };
  sessionOptions.keepWriteBytes = false;
  sessionOptions.keepRecords = false;

  const auto started = std::chrono::steady_clock::now();
  // --realtime: the host's own threads on the wall clock; otherwise the
  // virtual clock, as fast as the CPU allows.
  host::SessionResult result =
      options.realtime ? host::ThreadedSession(sessionOptions).Run(loader, source)
                       : host::SessionDriver(sessionOptions).Run(loader, source);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  bar.Finish();

  if (Failed(result.result)) {
    wavs.Abandon();
    std::fprintf(stderr, "kvx-play: %s: %s\n", input.c_str(),
                 ExplainFailure(result, asf, options).c_str());
    return kExitStreamFailed;
  }

  std::vector<std::string> written;
  std::string wavError;
  if (!wavs.Finish(&written, &wavError)) {
    std::fprintf(stderr, "kvx-play: %s\n", wavError.c_str());
    return kExitUsage;
  }

  SummaryFacts facts;
  facts.input = input;
  facts.asf = &asf;
  facts.chosen = startKey;
  facts.result = &result;
  facts.seconds = seconds;
  facts.glitches = CountGlitches(*context.Get());
  facts.written = written;
  facts.lost = lossy.lost();
  if (options.stats) PrintStatistics(result, options.json ? stderr : stdout);
  if (options.json) {
    PrintJsonSummary(facts, options.output == "-" ? stderr : stdout);
  } else if (!options.quiet) {
    PrintSummary(facts, options.output == "-" ? stderr : stdout);
  }
  if (facts.glitches > 0) {
    std::fprintf(stderr, "kvx-play: %s: %" PRIu32 " codec block%s failed to decode (corrupt data); "
                 "the output holds silence there\n", input.c_str(), facts.glitches,
                 facts.glitches == 1 ? "" : "s");
    return kExitStreamFailed;
  }
  return kExitOk;
}

}  // namespace kvx::play
