// render.cc: one kvx-play run, from the file to the WAV and the summary.
#include "tools/kvx-play/render.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "contract/decoder_interfaces.h"
#include "host/com/accounting.h"
#include "host/loader/plugin_loader.h"
#include "host/loader/renderer_plugin.h"
#include "host/objects/dll_access_object.h"
#include "host/objects/host_context.h"
#include "host/objects/registry.h"
#include "host/driver/host_timing.h"
#include "host/session/session_driver.h"
#include "host/session/threaded_session.h"
#include "host/source/asf_source.h"
#include "host/source/network_input.h"
#include "host/source/packet_loss.h"
#include "host/source/switch_plan.h"
#include "host/trace/session_tracer.h"
#include "host/trace/trace_writer.h"
#include "tools/kvx-play/interrupt.h"
#include "tools/kvx-play/media_info.h"
#include "tools/kvx-play/path_checks.h"
#include "tools/kvx-play/play_device.h"
#include "tools/kvx-play/refusal.h"
#include "tools/kvx-play/sound_server.h"
#include "tools/kvx-play/status_line.h"
#include "tools/kvx-play/stream_variant.h"
#include "tools/kvx-play/summary.h"
#include "tools/kvx-play/terminal_keys.h"
#include "tools/kvx-play/wav_writer.h"

namespace kvx::play {
namespace {

bool FileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void Warn(const std::string& text) { std::fprintf(stderr, "kvx-play: warning: %s\n", text.c_str()); }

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
  for (const TimedEvent& e : o.seeks) events.push_back(host::SessionEvent::Seek(e.atMs, e.value));
  for (const TimedEvent& e : o.pauses) {
    events.push_back(host::SessionEvent::Pause(e.atMs, e.value));
  }
  for (const TimedEvent& e : o.stalls) {
    events.push_back(host::SessionEvent::Stall(e.atMs, e.value));
  }
  // The driver takes its events in the order they fall due.
  std::stable_sort(events.begin(), events.end(),
                   [](const host::SessionEvent& a, const host::SessionEvent& b) {
                     return a.atMs < b.atMs;
                   });
  return events;
}

// The most media one run plays forward: the longest the file can play (its
// duration, or what its bytes hold) and the slack; 0 (no bound) when the
// source cannot tell how long the file can play. The session counts only
// media played forward, so seeks, pauses and stalls need no room here.
uint64_t PlayBoundMs(uint32_t durationMs) {
  if (durationMs == 0) return 0;
  return static_cast<uint64_t>(durationMs) + host::kHostTiming.playSlackMs;
}

std::string SecondsText(uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", ms / 1000.0);
  return text;
}

// A warning for each event that cannot do what it says on a file of
// `durationMs` (0: unknown, nothing is said).
void WarnAboutEvents(const Options& o, const std::string& input, uint32_t durationMs) {
  if (durationMs == 0) return;
  const std::string end = " (" + input + " lasts " + SecondsText(durationMs) + ")";
  auto late = [&](const std::string& shown, const TimedEvent& e) {
    if (e.atMs >= durationMs) Warn(shown + " comes after the end and never happens" + end);
  };
  for (const TimedEvent& e : o.seeks) {
    const std::string shown = "--seek at " + SecondsText(e.atMs) + " to " + SecondsText(e.value);
    late(shown, e);
    if (e.atMs < durationMs && e.value >= durationMs) {
      Warn(shown + " goes past the end: playback ends at " + SecondsText(e.atMs) + end);
    }
  }
  for (const TimedEvent& e : o.pauses) late("--pause at " + SecondsText(e.atMs), e);
  for (const TimedEvent& e : o.stalls) late("--stall at " + SecondsText(e.atMs), e);
  for (const TimedEvent& e : o.switches) {
    late("--switch at " + SecondsText(e.atMs) + " to sub-stream " + std::to_string(e.value), e);
  }
}

// The WAV files of a run, each opened when its audio stream first plays
// and written as the device plays. They are named in the order they open:
// the -o name for the first, FILE-2.wav for the second, and so on. Without
// an output it takes the audio and keeps none of it.
class WavOutput {
 public:
  // `asf` (which outlives it) names the speakers of the streams whose
  // codec data gives them.
  WavOutput(std::string output, const host::AsfSource& asf)
      : output_(std::move(output)), asf_(asf) {}

  // The session's recording sink; on the thread that plays the devices.
  void Take(size_t stream, const PcmFormat& format, const int16_t* samples, size_t count,
            IBuffer* holder) {
    if (output_.empty() || count == 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    if (finished_ || !error_.empty()) return;  // the first failure is the one reported
    if (byStream_.size() <= stream) byStream_.resize(stream + 1, -1);
    int& slot = byStream_[stream];
    if (slot < 0) {
      if (output_ == "-" && !wavs_.empty()) {
        if (!droppedWarned_) {
          Warn("another audio stream (" + std::to_string(format.channels) + " ch, " +
               std::to_string(format.samplesPerSecond) +
               " Hz) opened; standard output holds only the first, so it is not written");
        }
        droppedWarned_ = true;
        return;
      }
      slot = static_cast<int>(wavs_.size());
      wavs_.push_back(std::make_unique<WavStream>(StreamFileName(output_, wavs_.size())));
      if (!wavs_.back()->Open(format.channels, format.samplesPerSecond, &error_,
                              ChannelMask(format))) {
        StopLocked();
      }
    }
    if (!wavs_[static_cast<size_t>(slot)]->Write(samples, count, &error_, holder)) StopLocked();
  }

  // After the session: finishes every WAV; the file of each stream, by
  // stream index. False with the reason when one could not be written.
  bool Finish(std::vector<std::string>* files, std::string* error) {
    std::lock_guard<std::mutex> guard(mutex_);
    finished_ = true;
    for (const std::unique_ptr<WavStream>& wav : wavs_) {
      if (!error_.empty()) {
        wav->Abandon();
      } else if (wav->is_open()) {
        (void)wav->Close(&error_);
      }
    }
    for (int slot : byStream_) {
      files->push_back(slot >= 0 && error_.empty() ? wavs_[static_cast<size_t>(slot)]->path() : "");
    }
    *error = error_;
    return error_.empty();
  }

  // On a signal: finishes what was written so far and names it.
  std::string FinishEarly() {
    std::lock_guard<std::mutex> guard(mutex_);
    finished_ = true;
    std::string written;
    for (const std::unique_ptr<WavStream>& wav : wavs_) {
      std::string ignored;
      if (wav->is_open() && wav->Close(&ignored) && wav->path() != "-") {
        written += (written.empty() ? "" : ", ") + wav->path();
      }
    }
    return written;
  }

  // For a session that failed: what was written so far is not kept.
  void Abandon() {
    std::lock_guard<std::mutex> guard(mutex_);
    finished_ = true;
    for (const std::unique_ptr<WavStream>& wav : wavs_) wav->Abandon();
  }

 private:
  // An output that cannot be written ends the run at once, as a broken
  // pipe ends ffmpeg: the session has no way to be stopped from its sink,
  // and playing on (on the wall clock, for minutes) into nothing helps no
  // one. What was written is removed; the reason is the one line.
  [[noreturn]] void StopLocked() {
    for (const std::unique_ptr<WavStream>& wav : wavs_) wav->Abandon();
    RestoreTerminal();
    std::fprintf(stderr, "kvx-play: %s\n", error_.c_str());
    std::fflush(stdout);
    _exit(kExitUsage);
  }

  // The speakers of the sub-stream the format comes from, as its codec
  // data gives them (WMA 9 Professional and Lossless); 0, the usual ones,
  // where the file does not say.
  uint32_t ChannelMask(const PcmFormat& format) const {
    for (const host::AsfSubStream& sub : asf_.subStreams()) {
      if (sub.channels == format.channels && sub.samplesPerSecond == format.samplesPerSecond) {
        if (const uint32_t mask = VariantOf(sub).channelMask; mask != 0) return mask;
      }
    }
    return 0;
  }

  const std::string output_;
  const host::AsfSource& asf_;
  std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  std::vector<std::unique_ptr<WavStream>> wavs_;  // in the order opened
  std::vector<int> byStream_;                     // stream index -> wavs_ index, -1 for none
  std::string error_;
  bool finished_ = false;
  bool droppedWarned_ = false;
  // End of what is accessed under `mutex_`.
};

// The checks made before anything is played or written: the outputs and
// the log and the trace are not the input and can be written. False with
// the reason.
bool CheckFiles(const Options& o, const std::string& input, size_t subStreams, std::string* error) {
  const NamedFile in = NamedFile::Input(input);
  // How the texts name the input: "is the input x.wma", "is the input, read
  // on standard input".
  const std::string shownInput = input == "-" ? ", read on standard input;" : " " + input + ";";
  if (!o.output.empty()) {
    // Every name a stream of this run could be written to: one per
    // sub-stream and switch at most (standard output takes only the first).
    const size_t names = o.output == "-" ? 1 : subStreams + o.switches.size() + 1;
    for (size_t i = 0; i < names; ++i) {
      const std::string name = StreamFileName(o.output, i);
      if (SameFile(NamedFile::Output(name), in)) {
        const std::string shown = name == "-" ? "standard output" : name;
        *error = (i == 0 ? "-o " + shown : name + " (the file for audio stream " +
                                               std::to_string(i + 1) + ")") +
                 " is the input" + shownInput + " not overwriting it";
        return false;
      }
    }
    if (o.output != "-" && !CanWrite(o.output, error)) return false;
  }
  // The log and the trace: neither the input nor the output, and
  // writable.
  const auto checkSideFile = [&](const char* option, const std::string& path) {
    const NamedFile side = NamedFile::Path(path);
    if (SameFile(side, in)) {
      *error = std::string(option) + " " + path + " is the input" + shownInput +
               " not writing into it";
      return false;
    }
    if (!o.output.empty() && SameFile(side, NamedFile::Output(o.output))) {
      *error = std::string(option) + " " + path + " is the output file too";
      return false;
    }
    return CanWrite(path, error);
  };
  if (!o.traceFile.empty() && !checkSideFile("--trace", o.traceFile)) return false;
  if (!o.logFile.empty()) {
    if (!checkSideFile("--log", o.logFile)) return false;
    if (!o.traceFile.empty() && SameFile(NamedFile::Path(o.logFile), NamedFile::Path(o.traceFile))) {
      *error = "--trace " + o.traceFile + " is the --log file too";
      return false;
    }
    const std::string library = host::WithSlash(o.pluginDir) + "log.so";
    if (!FileExists(library)) Warn("no log library " + library + ": --log writes nothing");
  }
  return true;
}

// The sub-stream played from the start: --stream, a switch at 0 (the last
// one), or the renderer's own choice.
uint16_t StartKey(const Options& o, const host::AsfSource& asf,
                  std::vector<host::SubstreamSwitch>* switches) {
  uint16_t key = o.stream ? *o.stream : static_cast<uint16_t>(asf.preferredSubStream());
  for (const TimedEvent& s : o.switches) {
    if (s.atMs == 0) {
      key = static_cast<uint16_t>(s.value);
    } else {
      switches->push_back({s.atMs, static_cast<uint16_t>(s.value)});
    }
  }
  return key;
}

std::string Plain(const host::SessionResult& result, const host::AsfSource& asf,
                  const Options& o) {
  const std::string stalled = "the renderer was still rebuffering";
  if (result.error.compare(0, stalled.size(), stalled) == 0) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "playback stalled: the renderer was still rebuffering after %.1f s "
                  "(--rebuffer-limit)",
                  o.rebufferLimitMs / 1000.0);
    return text;
  }
  const std::string bound = "the devices reached the bound of ";
  if (result.error.compare(0, bound.size(), bound) == 0) {
    return "it played " + SecondsText(host::kHostTiming.playSlackMs) +
           " past the longest its header and bytes allow (" + SecondsText(asf.longestMs()) +
           ") and was stopped there: its times or sizes are damaged";
  }
  return ExplainFailure(result, asf, o.codecDir);
}

// What the trace says of the stream before its events: the file, the
// sub-stream played from the start, its codec and rates.
void DescribeInTrace(host::TraceWriter& trace, const std::string& input,
                     const host::AsfSource& asf, uint16_t startKey) {
  host::TracedStream stream;
  stream.process = "kvx-play " + input;
  stream.identity.Add("file", input).Add("sub-stream", startKey);
  if (startKey < asf.subStreams().size()) {
    const host::AsfSubStream& s = asf.subStreams()[startKey];
    stream.formatTag = s.formatTag;
    stream.channels = s.channels;
    stream.samplesPerSecond = s.samplesPerSecond;
    stream.bitsPerSecond = s.avgBytesPerSecond * 8;
    stream.bitsPerSample = s.bitsPerSample;
  }
  host::SessionTracer(&trace).DescribeStream(stream);
}

// One input of the list: `options.input` (empty: the built-in sample)
// written to `options.output`; `title` opens its status line; the keys set
// `move` to what the list does next. Its exit status.
int PlayInput(const Options& options, const std::string& title, std::atomic<ListMove>& move) {
  // The player never reads the host's census of its objects back (the tests
  // do, in-process): without it every AddRef and Release is one atomic
  // update instead of two, and no object joins a locked list. Not with
  // --log: the plug-in then keeps the host's library-access object for the
  // rest of the process, past its own unload, and the census's list of live
  // objects is what still holds it at the exit (the sanitizer builds' leak
  // check would take it for a leak otherwise).
  host::SetCensusCounting(!options.logFile.empty());
  const std::string input = options.input.empty() ? options.samplePath : options.input;
  const bool url = host::IsNetworkUrl(input);
  struct stat inputInfo {};
  if (!url && stat(input.c_str(), &inputInfo) == 0 && S_ISDIR(inputInfo.st_mode)) {
    std::fprintf(stderr, "kvx-play: %s: is a directory, not a .wma/.asf file\n", input.c_str());
    return kExitUsage;
  }
  host::AsfSource asf;
  // A URL's input, owned by the source, for what the summary says of the
  // network; null for a file.
  const host::NetworkInput* network = nullptr;
  if (url) {
    host::NetworkLimits limits;
    limits.giveUpMs = options.netTimeoutMs;
    std::string problem;
    std::unique_ptr<host::NetworkInput> opened = host::NetworkInput::Open(input, limits, &problem);
    if (!opened) {
      std::fprintf(stderr, "kvx-play: %s: cannot open: %s\n", input.c_str(), problem.c_str());
      return kExitStreamFailed;
    }
    network = opened.get();
    if (Failed(asf.Open(std::move(opened), input))) {
      // A server's stream that cannot be played is no usage error.
      std::fprintf(stderr, "kvx-play: %s\n", asf.error().c_str());
      return kExitStreamFailed;
    }
  } else if (Failed(asf.Open(input))) {
    if (options.input.empty()) {
      std::fprintf(stderr, "kvx-play: the built-in sample %s is missing (make demo makes it)\n",
                   input.c_str());
      return kExitUsage;
    }
    // An ASF file with no audio in it (video only) is a stream that cannot
    // be played, not bad usage.
    const std::string noAudio = ": no audio stream";
    const std::string& why = asf.error();
    if (why.size() >= noAudio.size() &&
        why.compare(why.size() - noAudio.size(), noAudio.size(), noAudio) == 0) {
      std::fprintf(stderr, "kvx-play: %s: it holds no audio stream, so there is nothing to play\n",
                   input.c_str());
      return kExitStreamFailed;
    }
    std::fprintf(stderr, "kvx-play: %s\n", why.c_str());
    return kExitUsage;
  }
  if (!options.seeks.empty() && !asf.seekable()) {
    std::fprintf(stderr, "kvx-play: %s: --seek needs an input that can seek, not %s\n",
                 input.c_str(),
                 !url        ? "a pipe"
                 : asf.live() ? "a live broadcast"
                              : "a server that takes no Range requests");
    return kExitUsage;
  }
  // The tags and a duration for the progress bar, from a second read of
  // the file: only for a regular file (a pipe's or a server's bytes are the
  // source's, which gives the tags it read).
  MediaInfo info;
  if (S_ISREG(inputInfo.st_mode)) {
    (void)ReadMediaInfo(input, &info);
  } else {
    info.title = asf.Tag("title");
    info.artist = asf.Tag("artist");
    info.album = asf.Tag("album");
  }
  if (network != nullptr) info.server = network->server();
  info.live = asf.live();
  if (info.durationMs == 0) info.durationMs = asf.durationMs();
  const size_t subStreams = asf.subStreams().size();

  if (options.list) {
    PrintListing(input, asf, info, options.json, stdout);
  } else {
    if (options.stream && *options.stream >= subStreams) {
      std::fprintf(stderr, "kvx-play: --stream %u: %s has sub-streams 0 to %zu\n", *options.stream,
                   input.c_str(), subStreams - 1);
      return kExitUsage;
    }
    for (const TimedEvent& s : options.switches) {
      if (s.value >= subStreams) {
        std::fprintf(stderr, "kvx-play: --switch names sub-stream %" PRIu32 ", but %s has %zu\n",
                     s.value, input.c_str(), subStreams);
        return kExitUsage;
      }
    }
    std::string error;
    if (!CheckFiles(options, input, subStreams, &error)) {
      std::fprintf(stderr, "kvx-play: %s\n", error.c_str());
      return kExitUsage;
    }
    WarnAboutEvents(options, input, info.durationMs);
  }
  if (options.list) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "kvx-play: cannot write standard output: %s\n", std::strerror(errno));
      return kExitUsage;
    }
    return kExitOk;
  }

  std::vector<host::SubstreamSwitch> switches;
  const uint16_t startKey = StartKey(options, asf, &switches);
  host::SwitchPlan plan(asf, startKey, switches);
  host::PacketLoss lossy(plan, options.lossPercent, options.lossSeed);
  host::StreamSource& source =
      options.lossPercent > 0 ? static_cast<host::StreamSource&>(lossy) : plan;

  // The host: its context (with the registry), the plug-in and its
  // directories, and, with --log, the library access the plug-in opens the
  // log library through.
  // The trace, made before the session (below); declared before the
  // context, whose error messages write to it, so that it goes after.
  std::unique_ptr<host::TraceWriter> trace;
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
  // Each one is an instant of the trace too, on the audio streams' track
  // (the decoder reports it from inside a renderer call, on any thread).
  context->errors().KeepOnly(kReportFacility, kReportCodeDroppedBlock,
                             [&trace](const host::ErrorReport& report) {
                               host::SessionTracer(trace.get()).DecoderFailure(report.text);
                               return true;
                             });
  context->factory().SetRecording(false);

  // The sound server first: without one there is nothing to play to.
  const DeviceChoice device = ChooseDevice(options);
  std::unique_ptr<SoundServer> soundServer;
  if (device.kind == DeviceChoice::Kind::kSoundServer && !options.output.empty()) {
    // The sound server's device keeps no recording to write.
    std::fprintf(stderr, "kvx-play: --device %s plays through the sound server and -o renders to "
                 "a file: give one of them (--device null -o FILE plays in real time and writes)\n",
                 options.device.c_str());
    return kExitUsage;
  }
  if (device.kind == DeviceChoice::Kind::kSoundServer) {
    std::string error;
    soundServer = SoundServer::Connect(options.soundServerModule, device.sink, &error);
    if (!soundServer) {
      std::fprintf(stderr, "kvx-play: %s\n", error.c_str());
      return kExitStreamFailed;
    }
  }

  host::PluginLoader loader;
  if (std::string error;
      Failed(host::LoadRendererPlugin(loader, options.pluginDir, options.codecDir, &error))) {
    std::fprintf(stderr, "kvx-play: %s\n", error.c_str());
    return kExitStreamFailed;
  }

  host::SessionOptions sessionOptions;
  sessionOptions.events = Events(options);
  sessionOptions.context = context;
  sessionOptions.rebufferLimitMs = options.rebufferLimitMs;
  sessionOptions.serverSilenceLimitMs = options.serverTimeoutMs;
  sessionOptions.maxPlayedMs = PlayBoundMs(asf.longestMs());
  const bool progress = !options.quiet && !options.json && isatty(STDERR_FILENO);
  // A URL's stream is named before it plays, above the status line: its
  // title and author as its header gives them, and its server.
  if (progress && network != nullptr) {
    std::string named = info.title.empty() ? "" : "\"" + info.title + "\"";
    if (!info.artist.empty()) named += (named.empty() ? "" : " by ") + info.artist;
    std::fprintf(stderr, "%s%sfrom %s%s\n", named.c_str(), named.empty() ? "" : ", ",
                 network->server().c_str(), info.live ? " (live)" : "");
  }
  StatusLine statusLine(progress, info.durationMs, title);
  // The progress comes at every step of the session; offline, on the main
  // thread, it is also where a signal is answered.
  sessionOptions.progress = [&statusLine](uint64_t positionMs) {
    FinishIfInterrupted();
    statusLine.Show(positionMs);
  };
  sessionOptions.buffering = [&statusLine](std::optional<uint32_t> percent) {
    statusLine.SetBuffering(percent);
  };
  // The devices hand what they play straight to the WAV files and keep
  // neither a recording nor copies of the written bytes: the memory a run
  // needs does not grow with the length of the stream. With no output the
  // audio is dropped as it is played.
  WavOutput wavs(options.output, asf);
  sessionOptions.recordingSink = [&wavs](size_t stream, const PcmFormat& format,
                                         const int16_t* samples, size_t count,
                                         IBuffer* holder) {
    wavs.Take(stream, format, samples, count, holder);
  };
  sessionOptions.keepWriteBytes = false;
  sessionOptions.keepRecords = false;
  // The trace, opened only now that everything before the play has passed.
  if (!options.traceFile.empty()) {
    std::string error;
    trace = host::TraceWriter::Create(options.traceFile, &error);
    if (!trace) {
      std::fprintf(stderr, "kvx-play: %s\n", error.c_str());
      return kExitUsage;
    }
    DescribeInTrace(*trace, input, asf, startKey);
    sessionOptions.trace = trace.get();
  }
  // In real time on a terminal, the keys: pause, seek, quit.
  host::SessionControl control;
  TerminalKeys keys;
  KeyTargets targets;
  targets.control = &control;
  targets.status = &statusLine;
  targets.move = &move;
  targets.durationMs = info.durationMs;
  targets.seekable = asf.seekable();
  if (url) {
    targets.cannotSeek = asf.live() ? "the stream is live" : "the server takes no Range requests";
  }
  targets.inputIsStdin = input == "-";
  targets.stopSource = [&asf] { asf.Interrupt(); };
  if (device.kind != DeviceChoice::Kind::kOffline && StartKeys(keys, targets)) {
    sessionOptions.control = &control;
  }
  // A signal from here on puts the terminal back and finishes the WAV
  // written so far; offline it first ends a read that waits for a server.
  OnInterrupt onInterrupt([&wavs, &trace, progress](int signal) {
    RestoreTerminal();
    // The trace ends where the run stopped, a valid file.
    std::string ignored;
    if (trace) (void)trace->Finish(&ignored);
    const std::string written = wavs.FinishEarly();
    std::fprintf(stderr, "%skvx-play: stopped by signal %d (%s)%s\n", progress ? "\n" : "",
                 signal, strsignal(signal),
                 written.empty() ? "" : ("; " + written + " holds what was played").c_str());
  }, [&asf] { asf.Interrupt(); });

  const auto started = std::chrono::steady_clock::now();
  // The sound server on its clock; --realtime or --device null: the host's
  // own threads on the wall clock; otherwise the virtual clock, as fast as
  // the CPU allows.
  host::SessionResult result =
      soundServer ? soundServer->Play(loader, source, sessionOptions)
      : device.kind == DeviceChoice::Kind::kWallClock
          ? host::ThreadedSession(sessionOptions).Run(loader, source)
          : host::SessionDriver(sessionOptions).Run(loader, source);
  keys.Stop();
  FinishIfInterrupted();
  // A trace that could not be written in full is said last and makes the
  // status 2; the audio written is kept.
  std::string traceError;
  if (trace) (void)trace->Finish(&traceError);
  const auto withTrace = [&traceError](int status) {
    if (traceError.empty()) return status;
    std::fprintf(stderr, "kvx-play: %s\n", traceError.c_str());
    return std::max(status, kExitUsage);
  };
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  statusLine.Finish();

  if (Failed(result.result)) {
    wavs.Abandon();
    // A sound server that failed the stream (it went away, or refused the
    // sink or the format) is the cause, whatever the renderer made of it.
    const std::string server = soundServer ? soundServer->Failure() : "";
    std::fprintf(stderr, "kvx-play: %s: %s\n", input.c_str(),
                 server.empty() ? Plain(result, asf, options).c_str() : server.c_str());
    return withTrace(kExitStreamFailed);
  }

  SummaryFacts facts;
  std::string wavError;
  if (!wavs.Finish(&facts.files, &wavError)) {
    std::fprintf(stderr, "kvx-play: %s\n", wavError.c_str());
    return withTrace(kExitUsage);
  }
  facts.input = input;
  facts.asf = &asf;
  facts.info = &info;
  facts.chosen = startKey;
  facts.result = &result;
  facts.seconds = seconds;
  facts.glitches = CountGlitches(*context.Get());
  facts.lost = lossy.lost();
  facts.network = network;
  facts.statistics = options.stats;
  // The summary goes to standard output, unless the audio does.
  std::FILE* out = options.output == "-" ? stderr : stdout;
  if (options.json) {
    PrintJsonSummary(facts, out);
  } else {
    if (options.stats) PrintStatistics(result, out);
    if (!options.quiet) PrintSummary(facts, out);
  }
  int status = kExitOk;
  const std::string cut =
      info.cutShort() ? "the file is cut short (" + std::to_string(info.bytes) + " of the " +
                            std::to_string(info.declaredBytes) + " bytes its header gives)"
                      : "";
  if (network != nullptr && result.packetsDelivered == 0) {
    // A server's stream whose header passed but whose data held no packet
    // at all (noise after the header) played nothing.
    std::fprintf(stderr, "kvx-play: %s: the server's stream held no readable packet after its "
                 "header (damaged data)\n", input.c_str());
    status = kExitStreamFailed;
  } else if (result.writes == 0 && result.packetsDelivered > 0) {
    if (options.lossPercent > 0 && result.packetsLost == result.packetsDelivered) {
      // Nothing arrived to decode: --loss took every packet.
      std::fprintf(stderr, "kvx-play: %s: --loss lost all %" PRIu32 " packets, so nothing was "
                   "played\n", input.c_str(), result.packetsDelivered);
    } else {
      std::fprintf(stderr, "kvx-play: %s: no audio could be decoded from its %" PRIu32
                   " packets (%s)\n", input.c_str(), result.packetsDelivered,
                   cut.empty() ? "damaged data" : cut.c_str());
    }
    status = kExitStreamFailed;
  } else if (facts.glitches > 0) {
    std::fprintf(stderr, "kvx-play: %s: %s%" PRIu32 " codec block%s failed to decode (%s); the "
                 "output holds silence there\n", input.c_str(),
                 cut.empty() ? "" : (cut + ": ").c_str(), facts.glitches,
                 facts.glitches == 1 ? "" : "s", cut.empty() ? "damaged data" : "its last packet is cut");
    status = kExitStreamFailed;
  } else if (!cut.empty()) {
    Warn(input + ": " + cut + "; it played to where it ends");
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "kvx-play: cannot write standard output: %s\n", std::strerror(errno));
    return withTrace(kExitUsage);
  }
  return withTrace(status);
}

// With --log: kvx-play::kExitUsage when the log library could not write a
// line to the file (the plug-in does not hear of it), with the reason; else
// kExitOk. The plug-in keeps the library loaded while the process runs, so
// it is asked where it is; a library never loaded wrote nothing and failed
// nothing.
int CheckLogWritten(const Options& o) {
  if (o.logFile.empty()) return kExitOk;
  const std::string library = host::WithSlash(o.pluginDir) + "log.so";
  void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return kExitOk;
  using WriteError = int (*)();
  const auto writeError = reinterpret_cast<WriteError>(dlsym(handle, "KVXLogWriteError"));
  const int error = writeError != nullptr ? writeError() : 0;
  dlclose(handle);
  if (error == 0) return kExitOk;
  std::fprintf(stderr, "kvx-play: cannot write the log %s: %s\n", o.logFile.c_str(),
               std::strerror(error));
  return kExitUsage;
}

// The name an input's WAV takes in the directory -o names: its own name
// with .wav for its extension.
std::string NameInDirectory(const std::string& dir, const std::string& input) {
  std::string name = input.empty() ? "sample" : input == "-" ? "stdin" : input;
  // A URL's name is its path's last part, without a query; a URL that
  // names none (a broadcast's "mmsh://host/") is named after its host.
  if (host::IsNetworkUrl(name)) {
    name = name.substr(0, name.find_first_of("?#"));
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name.find('/', name.find("://") + 3) == std::string::npos) {
      name = name.substr(name.find("://") + 3);
      std::replace(name.begin(), name.end(), ':', '_');
    }
  }
  const std::string::size_type slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  const std::string::size_type dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return host::WithSlash(dir) + name + ".wav";
}

// The output of each input: -o itself for one input; for several, a WAV
// of each in the directory -o names (none without -o). False with the
// reason for an -o that cannot take several, or outputs that would meet an
// input or each other.
bool ListOutputs(const Options& o, const std::vector<std::string>& inputs,
                 std::vector<std::string>* outputs, std::string* error) {
  if (inputs.size() == 1 || o.output.empty()) {
    outputs->assign(inputs.size(), o.output);
    return true;
  }
  struct stat info {};
  if (o.output == "-" || stat(o.output.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = "-o " + o.output + " with " + std::to_string(inputs.size()) +
             " inputs: give a directory, which gets a WAV file of each";
    return false;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    outputs->push_back(NameInDirectory(o.output, inputs[i]));
    for (size_t j = 0; j < i; ++j) {
      if ((*outputs)[j] == outputs->back()) {
        *error = inputs[j] + " and " + inputs[i] + " would both be written to " + outputs->back();
        return false;
      }
    }
  }
  // No input is written over before it plays.
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (const std::string& input : inputs) {
      if (SameFile(NamedFile::Output((*outputs)[i]), NamedFile::Input(input))) {
        *error = (*outputs)[i] + " (the WAV of " + inputs[i] + ") is the input " + input +
                 "; not overwriting it";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int Render(const Options& options) {
  std::vector<std::string> inputs = options.inputs;
  if (inputs.empty()) inputs.push_back("");  // the built-in sample
  if (!options.traceFile.empty() && inputs.size() > 1) {
    std::fprintf(stderr, "kvx-play: --trace writes the time line of one input, not of %zu\n",
                 inputs.size());
    return kExitUsage;
  }
  std::vector<std::string> outputs;
  std::string error;
  if (!ListOutputs(options, inputs, &outputs, &error)) {
    std::fprintf(stderr, "kvx-play: %s\n", error.c_str());
    return kExitUsage;
  }
  // One after another, each with its own summary; the keys may skip to the
  // next or back to the previous, or quit the list. The status is the worst.
  int worst = kExitOk;
  for (size_t i = 0; i < inputs.size();) {
    Options one = options;
    one.input = inputs[i];
    one.output = outputs[i];
    if (i > 0 && !options.quiet && !options.json) std::fputc('\n', stdout);
    std::atomic<ListMove> move{ListMove::kNone};
    const std::string title =
        inputs.size() > 1 ? std::to_string(i + 1) + "/" + std::to_string(inputs.size()) : "";
    worst = std::max(worst, PlayInput(one, title, move));
    switch (move.load()) {
      case ListMove::kQuit: return std::max(worst, CheckLogWritten(options));
      case ListMove::kPrevious: i = i > 0 ? i - 1 : 0; break;
      case ListMove::kNone:
      case ListMove::kNext: ++i; break;
    }
  }
  return std::max(worst, CheckLogWritten(options));
}

}  // namespace kvx::play
