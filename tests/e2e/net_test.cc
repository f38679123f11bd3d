// net_test.cc: kvx-play and the GStreamer element on network streams from
// real servers, each started by the test on a free loopback port and
// stopped by its process id (tests/support/net_servers.h): nginx with and
// without Range requests, VLC's MMS-over-HTTP live output, ffmpeg's HTTP
// listener, and the fault proxy between client and server
// (tests/support/fault_proxy.py) for stalls and drops. What comes over the
// network is held to the file's own offline render.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/kvx_play_run.h"
#include "tests/e2e/wav_file.h"
#include "tests/support/child_stop.h"
#include "tests/support/net_servers.h"
#include "tests/support/pulse_server.h"
#include "tests/support/pulse_monitor.h"
#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx::testing {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Every player run is bounded: a hang fails the test instead of hanging it.
constexpr int kRunLimitSeconds = 60;

struct NetRun {
  int status = -1;
  std::string output;  // standard error (the summary goes there as JSON on stdout)
  json summary;        // the --json summary, null when there is none
  double seconds = 0;  // wall time
  long peakKb = 0;     // the most memory it held (resident, from /usr/bin/time)
  std::string all() const { return summary.dump() + "\n" + output; }
};

// kvx-play on `input` with `arguments`, its summary as JSON.
NetRun Play(const std::string& input, const std::string& arguments) {
  NetRun run;
  const std::string errors = TempPath("stderr.txt");
  const std::string usage = TempPath("usage.txt");
  const auto start = Clock::now();
  int status = -1;
  const std::vector<uint8_t> out =
      CommandOutput("timeout -k 5 " + std::to_string(kRunLimitSeconds) +
                        " /usr/bin/time -f %M -o " + Quoted(usage) + " " + KvxPlay() + " --json " +
                        Quoted(input) + " " + arguments + " 2>" + Quoted(errors),
                    &status);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.status = status < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.output = ReadBytes(errors);
  std::remove(errors.c_str());
  // The figure is the file's last line (a line about the exit status may
  // come before it).
  const std::string used = ReadBytes(usage);
  const size_t last = used.find_last_of('\n', used.size() >= 2 ? used.size() - 2 : 0);
  run.peakKb = std::atol(used.c_str() + (last == std::string::npos ? 0 : last + 1));
  std::remove(usage.c_str());
  const std::string played(out.begin(), out.end());
  run.summary = json::parse(played, nullptr, false);
  if (run.summary.is_discarded()) run.summary = nullptr;
  return run;
}

// The samples of kvx-play's offline render of `input` (a file or a URL)
// with `arguments`; the run in `run`.
std::vector<int16_t> Render(const std::string& input, const std::string& arguments,
                            const std::string& name, NetRun* run = nullptr) {
  const std::string wav = TempPath(name + ".wav");
  NetRun done = Play(input, "-q -o " + Quoted(wav) + " " + arguments);
  std::vector<int16_t> samples = WavSamples(wav);
  std::remove(wav.c_str());
  if (run != nullptr) *run = done;
  return samples;
}

// A short file for the real-time cases: the first `seconds` of the long
// fixture, copied packet for packet (no new encoding).
std::string ShortFile(int seconds) {
  const std::string path = TempPath("short_" + std::to_string(seconds) + ".wma");
  const std::string command = "ffmpeg -nostdin -loglevel error -y -i " +
                              Quoted(FixturePath("long_44100_s.wma")) + " -t " +
                              std::to_string(seconds) + " -c copy " + Quoted(path);
  return std::system(command.c_str()) == 0 ? path : "";
}

// --- HTTP from nginx -------------------------------------------------------

// The URL's render is the file's, bit for bit, from a server with Range
// requests and from one without.
TEST(NetHttp, TheUrlRendersAsTheFileDoes) {
  const std::string file = FixturePath("tone_44100_s.wma");
  const std::vector<int16_t> reference = Render(file, "", "file");
  ASSERT_FALSE(reference.empty());
  for (bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "with Range" : "without Range");
    HttpServer server;
    std::string error;
    ASSERT_TRUE(server.Start(file, ranges, &error)) << error;
    NetRun run;
    const std::vector<int16_t> got = Render(server.Url(), "", "url", &run);
    EXPECT_EQ(0, run.status) << run.all();
    EXPECT_TRUE(got == reference) << got.size() << " samples against " << reference.size();
  }
}

// ffmpeg's own HTTP listener sends the file as a live stream at its pace:
// no duration, not seekable; the render is the file's, bit for bit.
TEST(NetHttp, ALiveListenerStreamRendersAsTheFileDoes) {
  const std::string file = FixturePath("tone_44100_s.wma");
  const std::vector<int16_t> reference = Render(file, "", "listener_file");
  AsfListener listener;
  std::string error;
  ASSERT_TRUE(listener.Start(file, &error)) << error;
  NetRun run;
  const std::vector<int16_t> got = Render(listener.Url(), "", "listener_url", &run);
  EXPECT_EQ(0, run.status) << run.all() << listener.Log();
  EXPECT_EQ(true, run.summary.value("live", false)) << run.all();
  EXPECT_TRUE(got == reference) << got.size() << " samples against " << reference.size();
}

// --- MMS over HTTP from VLC --------------------------------------------------

// A stretch of a recording that equals the file's render shifted by
// `offset` frames (recording frame f is render frame f + offset), from
// frame `from` to before frame `until`.
struct Aligned {
  long offset = 0;
  size_t from = 0;
  size_t until = 0;
};

bool FramesEqual(const std::vector<int16_t>& recording, const std::vector<int16_t>& reference,
                 long offset, size_t frame) {
  const long at = static_cast<long>(frame) + offset;
  if (at < 0 || static_cast<size_t>(at + 1) * 2 > reference.size()) return false;
  return recording[frame * 2] == reference[at * 2] &&
         recording[frame * 2 + 1] == reference[at * 2 + 1];
}

// The stretch around recording frame `probe` (stereo), found by where the
// 1024 frames from there lie in the render; nullopt when they lie nowhere.
std::optional<Aligned> AlignAt(const std::vector<int16_t>& recording,
                               const std::vector<int16_t>& reference, size_t probe) {
  constexpr size_t kProbe = 1024;
  if ((probe + kProbe) * 2 > recording.size()) return std::nullopt;
  const std::vector<int16_t> needle(recording.begin() + probe * 2,
                                    recording.begin() + (probe + kProbe) * 2);
  const std::optional<size_t> found = FindFrames(reference, needle, 2);
  if (!found) return std::nullopt;
  Aligned a;
  a.offset = static_cast<long>(*found) - static_cast<long>(probe);
  a.from = probe;
  while (a.from > 0 && FramesEqual(recording, reference, a.offset, a.from - 1)) --a.from;
  a.until = probe;
  while (a.until < recording.size() / 2 && FramesEqual(recording, reference, a.offset, a.until)) {
    ++a.until;
  }
  return a;
}

// VLC ends the broadcast without its last packets, so the decoder's last
// block (2048 frames) is flushed alone and differs from the file's.
constexpr size_t kLastBlock = 2048;

// VLC's live output of a 5 s file, joined after it has started, as an
// mms:// URL: kvx-play starts at the server's send time (the summary's start, well past 0), the
// audio from its first sound to the decoder's last block is the file's at
// that time, and the end of the broadcast (VLC closes without an end chunk)
// is a normal end.
TEST(NetMmsh, ALiveStreamStartsAtTheServersTimeAndEndsNormally) {
  std::string why;
  if (!MmshServer::Available(&why)) GTEST_SKIP() << why;
  const std::string file = FixturePath("tone_48000_s.wma");
  const std::vector<int16_t> reference = Render(file, "", "mmsh_file");
  MmshServer server;
  std::string error;
  ASSERT_TRUE(server.Start(file, &error)) << error;
  const std::string wav = TempPath("mmsh.wav");
  // mms:// is tried as MMS over HTTP.
  std::string url = server.Url();
  url.replace(0, std::strlen("mmsh"), "mms");
  const NetRun run = Play(url, "-q -o " + Quoted(wav));
  ASSERT_EQ(0, run.status) << run.all() << server.Log();
  EXPECT_EQ(true, run.summary.value("live", false)) << run.all();
  const double start = run.summary["outputs"][0]["startSeconds"].get<double>();
  // VLC hands out its header about 0.6 s after it starts sending, and a
  // client joins at its newest block.
  EXPECT_GT(start, 0.5) << run.all();
  const std::vector<int16_t> recording = WavSamples(wav);
  std::remove(wav.c_str());
  const size_t frames = recording.size() / 2;
  const size_t sound = NextSound(recording, 0, 2);
  // What comes before the first sound is at most the decoder's first blocks.
  EXPECT_LT(sound, 48000u / 10);
  const std::optional<Aligned> a = AlignAt(recording, reference, sound);
  ASSERT_TRUE(a) << "the recording's first sound is not the file's\n" << run.all();
  EXPECT_NEAR(start * 48000, static_cast<double>(a->offset), 48000 * 0.002) << run.all();
  EXPECT_EQ(sound, a->from);
  EXPECT_EQ(frames - kLastBlock, a->until) << "of " << frames << " frames";
  EXPECT_GT(a->until - a->from, 48000u * 2);
}

// The same broadcast (8 s) through the fault proxy, which cuts the play
// connection after 40000 bytes: kvx-play reconnects at the live point, the
// stretch it missed reaches the renderer as lost packets, and the time
// line goes on with a gap: the audio after it lies where it lies in the
// file (the offset within 1 ms of the one before), not restarted; the end
// is a normal end.
TEST(NetMmsh, ADropReconnectsAtTheLivePointWithAGap) {
  std::string why;
  if (!MmshServer::Available(&why)) GTEST_SKIP() << why;
  const std::string file = ShortFile(8);
  ASSERT_FALSE(file.empty());
  const std::vector<int16_t> reference = Render(file, "", "mmsh_drop_file");
  MmshServer server;
  FaultProxy proxy;
  std::string error;
  ASSERT_TRUE(server.Start(file, &error)) << error;
  // The client asks for the header on its first connection and plays on
  // its second.
  ASSERT_TRUE(proxy.Start({"proxy", std::to_string(server.port()), "--connection", "2",
                           "--close-at", "40000"},
                          &error))
      << error;
  const std::string wav = TempPath("mmsh_drop.wav");
  const NetRun run = Play(proxy.Url("mmsh", "/"), "-q -o " + Quoted(wav));
  ASSERT_EQ(0, run.status) << run.all() << proxy.Log();
  EXPECT_EQ(1, run.summary.value("reconnects", -1)) << run.all();
  EXPECT_EQ(1, run.summary.value("gaps", -1)) << run.all();
  EXPECT_GT(run.summary.value("packetsLost", 0), 0) << run.all();
  const std::vector<int16_t> recording = WavSamples(wav);
  std::remove(wav.c_str());
  std::remove(file.c_str());
  const size_t frames = recording.size() / 2;
  ASSERT_GT(frames, kLastBlock + 44100);
  const std::optional<Aligned> before = AlignAt(recording, reference, NextSound(recording, 0, 2));
  const std::optional<Aligned> after = AlignAt(recording, reference, frames - kLastBlock - 1024);
  ASSERT_TRUE(before && after) << run.all();
  ASSERT_LT(before->until, after->from) << "no gap in the recording\n" << run.all();
  EXPECT_NEAR(static_cast<double>(before->offset), static_cast<double>(after->offset), 44.1)
      << "the audio after the gap is not at its time";
  EXPECT_GT(before->until - before->from, 44100u / 2);
  EXPECT_EQ(frames - kLastBlock, after->until);
  // The gap: the packets lost, and the decoder's first block after them.
  EXPECT_LT(after->from - before->until, 44100u / 2) << run.all();
}

// --- Through the sound server ------------------------------------------------

// A URL through a private sound server (tests/support/pulse_server.h), its
// sink's monitor recorded: from nginx, what the sink played is the file's
// render, in order and complete; from VLC's live output, what it played is
// the file's from the first sound to the decoder's last block, at one
// offset. Both end with status 0.
TEST(NetPulse, UrlsPlayThroughTheSoundServer) {
  std::string why;
  if (!PulseServer::Available(&why)) GTEST_SKIP() << why;
  std::vector<bool> cases = {false};
  if (MmshServer::Available(&why)) {
    cases.push_back(true);
  } else {
    std::printf("the live case is skipped: %s\n", why.c_str());
  }
  const std::string file = FixturePath("tone_44100_s.wma");
  const std::vector<int16_t> reference = Render(file, "", "pulse_file");
  PulseServer pulse;
  ASSERT_TRUE(pulse.Start({{"out44", 44100, 2}}, &why)) << why;
  HttpServer http;
  MmshServer mmsh;
  std::string error;
  ASSERT_TRUE(http.Start(file, true, &error)) << error;
  for (bool live : cases) {
    SCOPED_TRACE(live ? "mmsh" : "http");
    if (live) {
      ASSERT_TRUE(mmsh.Start(file, &error)) << error;
    }
    MonitorRecorder monitor;
    ASSERT_TRUE(monitor.Start("out44", 44100, 2, &why)) << why;
    const NetRun run = Play(live ? mmsh.Url() : http.Url(), "-q --device pulse:out44");
    const std::vector<int16_t> recording = monitor.Finish();
    ASSERT_EQ(0, run.status) << run.all();
    if (!live) {
      int64_t inserted = 0;
      EXPECT_TRUE(RecordingHolds(recording, reference, 2, &inserted, &why)) << why;
      EXPECT_EQ(0, inserted);
      continue;
    }
    const size_t sound = NextSound(recording, 0, 2);
    const std::optional<Aligned> a = AlignAt(recording, reference, sound);
    ASSERT_TRUE(a) << "the first sound is not the file's\n" << run.all();
    // The end of the sound: the monitor records silence after it.
    size_t end = recording.size() / 2;
    while (end > 0 && recording[end * 2 - 2] == 0 && recording[end * 2 - 1] == 0) --end;
    EXPECT_EQ(end - kLastBlock, a->until) << run.all();
    EXPECT_GT(a->until - a->from, 44100u * 2);
  }
}

// --- Stalls and drops through the fault proxy ------------------------------

// The spans of one track of a --trace file (its "B" and "E" events), as
// (start, end) in seconds of the session clock.
std::vector<std::pair<double, double>> Spans(const std::string& trace, const std::string& track) {
  std::vector<std::pair<double, double>> spans;
  const json events = json::parse(ReadBytes(trace), nullptr, false);
  if (events.is_discarded()) return spans;
  std::map<int, std::string> names;
  for (const json& e : events["traceEvents"]) {
    if (e.value("ph", "") == "M" && e.value("name", "") == "thread_name") {
      names[e["tid"].get<int>()] = e["args"].value("name", "");
    }
  }
  double begun = -1;
  for (const json& e : events["traceEvents"]) {
    const std::string ph = e.value("ph", "");
    if ((ph != "B" && ph != "E") || names[e.value("tid", -1)] != track) continue;
    const double at = e["ts"].get<double>() / 1e6;
    if (ph == "B") begun = at;
    if (ph == "E" && begun >= 0) spans.emplace_back(begun, at);
  }
  return spans;
}

double Total(const std::vector<std::pair<double, double>>& spans) {
  double total = 0;
  for (const auto& [start, end] : spans) total += end - start;
  return total;
}

// 8 s of a 128 kbit/s stream sent at 1.25 times its rate, the proxy holding
// it for 6 s from byte 100000 (6 s into the stream, about 2 s into play):
// longer than the source reads ahead, so the renderer runs dry and
// rebuffers once, the clock stands while it waits, and the recording is the
// clean render, nothing lost and nothing played twice; the run takes the
// stream's length plus the renderer's waits (the start's buffering and the
// rebuffer).
TEST(NetStall, AStallLongerThanTheBufferRebuffersOnceAndLosesNothing) {
  const std::string file = ShortFile(8);
  ASSERT_FALSE(file.empty());
  const std::vector<int16_t> reference = Render(file, "", "stall_file");
  HttpServer server;
  FaultProxy proxy;
  std::string error;
  ASSERT_TRUE(server.Start(file, true, &error)) << error;
  ASSERT_TRUE(proxy.Start({"proxy", std::to_string(server.port()), "--rate", "20000",
                           "--pause-at", "100000", "--pause-for", "6"},
                          &error))
      << error;
  const std::string wav = TempPath("stall.wav");
  const std::string trace = TempPath("stall.json");
  const NetRun run = Play(proxy.Url("http", "/" + file.substr(file.rfind('/') + 1)),
                          "--realtime -o " + Quoted(wav) + " --trace " + Quoted(trace));
  ASSERT_EQ(0, run.status) << run.all();
  EXPECT_EQ(1, run.summary["rebuffers"].get<int>()) << run.all();
  const auto buffering = Spans(trace, "buffering");
  const auto rebuffers = Spans(trace, "rebuffer");
  ASSERT_EQ(1u, rebuffers.size()) << run.all();
  EXPECT_GT(Total(rebuffers), 0.5) << "the stall outlasts what was buffered by far more";
  // The summary's rebuffer time is the trace's span.
  EXPECT_NEAR(Total(rebuffers), run.summary.value("rebufferMs", 0) / 1000.0, 0.05) << run.all();
  const double waited = Total(buffering) + Total(rebuffers);
  EXPECT_NEAR(run.summary["seconds"].get<double>() + waited, run.seconds, 1.0)
      << "buffering " << Total(buffering) << " s, rebuffering " << Total(rebuffers) << " s";
  // The recording is the render, in order and complete: nothing lost and
  // nothing played twice. The only silence in it is what the device played
  // when it ran dry, as the summary counts it: the renderer asks for the
  // rebuffer while the device still holds a few ms, and a thread that wakes
  // late under load can let it run dry for that long; a clock that did not
  // stop would leave seconds of silence.
  const std::vector<int16_t> recording = WavSamples(wav);
  const AudioWalk walk = WalkAudio(recording, 0, reference, 0, 2);
  EXPECT_EQ(reference.size() / 2, walk.playedEnd)
      << "the recording differs from the render at recording frame " << walk.recordingEnd;
  EXPECT_EQ(recording.size() / 2, walk.recordingEnd) << "the recording holds more than the render";
  EXPECT_EQ(run.summary["underrunFrames"].get<int64_t>(), walk.insertedFrames) << run.all();
  EXPECT_LT(walk.insertedFrames, 44100 / 20) << run.all();
  std::remove(wav.c_str());
  std::remove(trace.c_str());
  std::remove(file.c_str());
}

// 1000 bytes zeroed on the wire in the middle of an HTTP download (byte
// 40000 on, about 2.4 s into the stream): the front end loses the damaged
// packets and finds the next ones, the renderer gets them as lost, and the
// stream plays on to its end: the audio before the damage is the render's,
// the audio after it lies where it lies in the file (within 1 ms), no
// reconnect.
TEST(NetDamage, BytesZeroedOnTheWireCostTheirPacketsAndNoMore) {
  const std::string file = FixturePath("tone_44100_s.wma");
  const std::vector<int16_t> reference = Render(file, "", "zero_file");
  HttpServer server;
  FaultProxy proxy;
  std::string error;
  ASSERT_TRUE(server.Start(file, true, &error)) << error;
  ASSERT_TRUE(proxy.Start({"proxy", std::to_string(server.port()), "--zero", "40000:41000"},
                          &error))
      << error;
  NetRun run;
  const std::vector<int16_t> got =
      Render(proxy.Url("http", "/tone_44100_s.wma"), "", "zero_url", &run);
  ASSERT_EQ(0, run.status) << run.all();
  EXPECT_EQ(0, run.summary.value("reconnects", -1)) << run.all();
  const int lost = run.summary.value("packetsLost", 0);
  EXPECT_GE(lost, 1) << run.all();
  // 1000 bytes touch at most two of the file's 3200-byte container packets,
  // of about four payloads each.
  EXPECT_LE(lost, 8) << run.all();
  const size_t frames = got.size() / 2;
  ASSERT_GT(frames, 44100u * 3);
  const std::optional<Aligned> before = AlignAt(got, reference, 0);
  const std::optional<Aligned> after = AlignAt(got, reference, frames - 4096);
  ASSERT_TRUE(before && after) << run.all();
  EXPECT_EQ(0, before->offset);
  EXPECT_GT(before->until, 44100u * 2) << "the audio before the damage is the render's";
  EXPECT_NEAR(0.0, static_cast<double>(after->offset), 44.1)
      << "the audio after it is not at its time";
  EXPECT_EQ(frames, after->until);
  EXPECT_LT(after->from - before->until, 44100u / 2) << "more than the damaged stretch was lost";
}

// Servers that misbehave: each run ends with status 1 and one line naming
// the problem, within the give-up time (--net-timeout 2) and a margin,
// writes nothing beyond the audio it received, and holds no more memory
// than the file's own render and the bound a server can make it hold (a
// header of 1 MiB, 16 MiB read ahead). The https cases: a port that
// answers plain text where the TLS handshake should be, and a TLS server
// with a self-signed certificate (it serves the file to a client that
// does not check).
TEST(NetBadServer, EachEndsWithAReasonWithinTheBound) {
  const std::string file = FixturePath("tone_44100_s.wma");
  NetRun clean;
  const std::vector<int16_t> reference = Render(file, "", "bad_file", &clean);
  ASSERT_GT(clean.peakKb, 0) << "no memory figure from /usr/bin/time";
  struct Case {
    const char* mode;
    const char* scheme;
    const char* reason;  // what the line must say
  } const cases[] = {
      {"lying-length", "http", "cannot resume"},
      {"unfinished-header", "http", "no whole packet from the server for 2.0 s"},
      {"endless-header", "http", "no whole packet from the server for 2.0 s"},
      {"drip", "http", "no whole packet from the server for 2.0 s"},
      {"garbage-after-header", "http", "no readable packet"},
      // A header of unknown objects of 64 KiB each, without end: libavformat
      // skips them, and the read stops at the bound.
      {"huge-header", "http", "header goes on past 1048576 bytes"},
      {"redirect-loop", "http", "redirects"},
      {"tls-garbage", "https", "the TLS connection failed"},
      // A real TLS server, whose certificate no authority signed.
      {"tls-self-signed", "https", "the TLS connection failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FaultProxy bad;
    std::string error;
    ASSERT_TRUE(bad.Start({"bad", c.mode, file}, &error)) << error;
    NetRun run;
    const std::vector<int16_t> got =
        Render(bad.Url(c.scheme, "/x.wma"), "--net-timeout 2", "bad_url", &run);
    EXPECT_EQ(1, run.status) << run.all();
    EXPECT_LT(run.seconds, 2 + 3.0) << run.all();
    EXPECT_EQ(1, std::count(run.output.begin(), run.output.end(), '\n')) << run.output;
    EXPECT_EQ(0u, run.output.rfind("kvx-play: ", 0)) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(c.reason)) << run.output;
    EXPECT_LE(got.size(), reference.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), reference.begin()));
    EXPECT_LT(run.peakKb, clean.peakKb + 20 * 1024) << "the file's render held " << clean.peakKb
                                                    << " KiB";
  }
}

// --- GStreamer ---------------------------------------------------------------

#ifdef KVX_NET_GST_PLUGIN_DIR
// GStreamer on nginx, through its own HTTP source: souphttpsrc ! asfdemux !
// kvxwmadec, and playbin on the URL (which picks kvxwmadec by its rank, as
// the element's debug output shows). Both give the samples of the file's
// render, from the start to where the demuxer's segment ends.
TEST(NetGstreamer, PipelinesOnAUrlGiveTheFilesRender) {
  const std::string file = FixturePath("tone_44100_s.wma");
  const std::vector<int16_t> reference = Render(file, "", "gst_file");
  ASSERT_FALSE(reference.empty());
  HttpServer server;
  std::string error;
  ASSERT_TRUE(server.Start(file, true, &error)) << error;

  const std::string dir = TempPath("gst");
  const std::string raw = dir + "/out.raw";
  ASSERT_EQ(0, std::system(("mkdir -p " + Quoted(dir)).c_str()));
  // GStreamer's registry and cache, removed on every way out of the test.
  struct Removed {
    std::string dir;
    ~Removed() { RemoveTree(dir); }
  } const removed{dir};
  std::string preload;
  if (std::string(KVX_NET_CONFIG) == "asan") {
    // gst-launch-1.0 is not instrumented: it gets the sanitizers' run-time
    // libraries, and GLib keeps its type system until exit.
    preload =
        "LD_PRELOAD=\"$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)\" "
        "ASAN_OPTIONS=detect_leaks=0 ";
  }
  // Unquoted: playbin's sink is one quoted word of the shell already.
  const std::string sink =
      "audio/x-raw,format=S16LE,rate=44100,channels=2 ! filesink location=" + raw;
  const std::string pipelines[] = {
      "souphttpsrc location=" + server.Url() + " ! asfdemux ! kvxwmadec ! " + sink,
      "playbin uri=" + server.Url() + " video-sink=fakesink audio-sink=\"audioconvert ! " + sink +
          "\"",
  };
  for (const std::string& pipeline : pipelines) {
    SCOPED_TRACE(pipeline);
    std::remove(raw.c_str());
    const std::string command =
        "HOME=" + Quoted(dir) + " XDG_CACHE_HOME=" + Quoted(dir + "/cache") + " GST_REGISTRY=" +
        Quoted(dir + "/registry.bin") + " GST_PLUGIN_PATH=" + Quoted(KVX_NET_GST_PLUGIN_DIR) +
        " GST_DEBUG=kvxwmadec:4 GST_DEBUG_NO_COLOR=1 " + preload +
        "timeout -k 5 60 gst-launch-1.0 -q " + pipeline + " 2>&1";
    int status = -1;
    const std::string log = CommandText(command, &status);
    ASSERT_EQ(0, status) << log;
    EXPECT_NE(std::string::npos, log.find("renderer loaded from")) << "not through kvxwmadec\n"
                                                                     << log;
    const std::string bytes = ReadBytes(raw);
    std::vector<int16_t> got(bytes.size() / 2);
    for (size_t i = 0; i < got.size(); ++i) {
      got[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                    (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    }
    // The demuxer's segment ends at the file's duration (4039 ms), within a
    // frame: kvx-play renders the last block whole.
    EXPECT_GT(got.size(), 44100u * 2 * 4);
    ASSERT_LE(got.size(), reference.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), reference.begin()))
        << "the pipeline's samples differ from the file's render";
  }
}
#else
TEST(NetGstreamer, PipelinesOnAUrlGiveTheFilesRender) {
  GTEST_SKIP() << "kvxwmadec is not built in this tree: " << KVX_NET_GST_SKIP_REASON;
}
#endif

}  // namespace
}  // namespace kvx::testing
