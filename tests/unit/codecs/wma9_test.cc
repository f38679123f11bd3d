// wma9_test.cc: the wma9 decoder library, loaded with dlopen as the plug-in
// loads it and fed with packets from the ASF front end, against the
// reference decoding of the same files: the ffmpeg command line on x86-64,
// kvx-refdecode built in the same configuration on i386 (a 32-bit libavcodec
// rounds some samples differently, so only a reference built alike serves).
//
// What was measured here, and what the time checks hold the decoder to:
// - The front end hands one codec block per packet, at libavformat's packet
//   time in ms. libavcodec gives nothing for the first two packets after
//   opening or a flush, then one frame per packet, each of which ffmpeg
//   stamps with the pts of the packet that produced it (the first frame of
//   a 44100 Hz file made by the ffmpeg command line has pts 92 after packets
//   at 0 and 46), and one frame more when drained.
// - The plug-in's format places the samples it gets after a re-anchoring on
//   packet time A at FramesToMs(MsToFrames(A) + n) - delay for the n-th
//   frame: without help the first decoded sample would land on A, two
//   packets before its pts, and a delay can only move it earlier.
// - The decoder therefore opens its output after each reset with silence
//   as long as MsToFrames(first pts) - MsToFrames(A) frames and reports a
//   delay of 0; the tests below check that every reference frame's first
//   sample then lands within 1 ms of its pts, over a 150 s file too.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/wma9/decoder_settings.h"
#include "contract/com_ref.h"
#include "contract/decoder_interfaces.h"
#include "gtest/gtest.h"
#include "host/com/accounting.h"
#include "host/objects/buffer.h"
#include "host/objects/host_context.h"
#include "host/objects/values.h"
#include "host/source/asf_source.h"
#include "tests/support/asf_edit.h"
#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx {
namespace {

using host::AsfSource;
using host::AsfSubStream;
using host::SourcePacket;
using testing::CommandOutput;
using testing::CommandText;
using testing::FixturePath;

constexpr bool kIs32Bit = sizeof(void*) == 4;

// ---------------------------------------------------------------------------
// The plug-in's time conversions (split and round half up).

uint32_t MsToFrames(uint32_t ms, uint32_t rate) {
  return rate * (ms / 1000) + (rate * (ms % 1000) + 500) / 1000;
}
uint32_t FramesToMs(uint32_t frames, uint32_t rate) {
  return (frames / rate) * 1000 + ((frames % rate) * 1000 + rate / 2) / rate;
}

// ---------------------------------------------------------------------------
// The library and its decoders.

class CodecLibrary {
 public:
  static CodecLibrary& Get() {
    static CodecLibrary library;
    return library;
  }
  CreateDecoderFn create() const { return create_; }
  std::string error() const { return error_; }

 private:
  CodecLibrary() {
    handle_ = dlopen(testing::CodecLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      error_ = dlerror();
      return;
    }
    create_ = reinterpret_cast<CreateDecoderFn>(dlsym(handle_, kCreateDecoderSymbol));
    if (create_ == nullptr) error_ = "no entry point";
  }
  ~CodecLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle_ = nullptr;
  CreateDecoderFn create_ = nullptr;
  std::string error_;
};

ComRef<IAudioDecoder> NewDecoder() {
  ComRef<IAudioDecoder> decoder;
  CreateDecoderFn create = CodecLibrary::Get().create();
  EXPECT_NE(create, nullptr) << CodecLibrary::Get().error();
  if (create == nullptr) return decoder;
  EXPECT_EQ(kOk, create(&kIidAudioDecoder, decoder.PutVoid()));
  return decoder;
}

// One audio stream of a fixture: its wave format and its packets.
struct Stream {
  AsfSubStream format;
  std::vector<SourcePacket> packets;
};

// A fixture's path, or `file` itself when it is a path.
std::string InputPath(const std::string& file) {
  return file.rfind('/', 0) == 0 ? file : FixturePath(file);
}

Stream LoadStream(const std::string& file, uint16_t key = 0) {
  Stream stream;
  AsfSource source;
  Result rc = source.Open(InputPath(file));
  EXPECT_EQ(kOk, rc) << source.error();
  if (Failed(rc) || key >= source.subStreams().size()) return stream;
  stream.format = source.subStreams()[key];
  for (;;) {
    SourcePacket packet;
    bool end = false;
    if (Failed(source.NextPacket(&packet, &end)) || end) break;
    if (packet.key == key) stream.packets.push_back(std::move(packet));
  }
  return stream;
}

ComRef<IAudioDecoder> OpenDecoder(const Stream& stream) {
  ComRef<IAudioDecoder> decoder = NewDecoder();
  if (decoder) {
    EXPECT_EQ(kOk, decoder->Open(nullptr, stream.format.waveFormat.data(),
                                 static_cast<uint32_t>(stream.format.waveFormat.size())));
  }
  return decoder;
}

// What a run of packets through a decoder gave.
struct DecodeRun {
  std::vector<int16_t> pcm;
  std::vector<uint32_t> perPacket;  // samples produced while each packet was current
  int failures = 0;
  bool overCapacity = false;        // a call wrote more than it was allowed
};

// Drives the decoder as the plug-in's format does: SetInputTime at each new
// packet, Decode until the packet is used up (or nothing was used and
// nothing produced), a packet dropped on any result but kOk, and the last
// flag on the final packet when `last`.
DecodeRun Drive(IAudioDecoder* decoder, const std::vector<SourcePacket>& packets, size_t from, size_t to,
          uint32_t capacity, bool last) {
  DecodeRun run;
  ComRef<IDecoderTiming> timing = QueryAs<IDecoderTiming>(decoder, kIidDecoderTiming);
  std::vector<int16_t> out(capacity + 64);
  for (size_t i = from; i < to; ++i) {
    const SourcePacket& packet = packets[i];
    if (timing) (void)timing->SetInputTime(packet.timeMs);
    const uint32_t size = static_cast<uint32_t>(packet.payload.size());
    uint32_t offset = 0;
    uint32_t produced = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
      uint32_t used = 0;
      uint32_t samples = capacity;
      const uint32_t isLast = last && i + 1 == to ? 1 : 0;
      Result rc = decoder->Decode(packet.payload.data() + offset, size - offset, &used, out.data(),
                                  &samples, isLast);
      if (rc != kOk) {
        if (Failed(rc)) ++run.failures;
        break;
      }
      if (samples > capacity) run.overCapacity = true;
      run.pcm.insert(run.pcm.end(), out.begin(), out.begin() + std::min(samples, capacity));
      produced += samples;
      offset += std::min(used, size - offset);
      if (offset == size || (used == 0 && samples == 0)) break;
    }
    run.perPacket.push_back(produced);
  }
  return run;
}

DecodeRun DriveAll(IAudioDecoder* decoder, const Stream& stream, uint32_t capacity = 0) {
  uint32_t max = 0;
  EXPECT_EQ(kOk, decoder->GetMaxSamples(&max));
  return Drive(decoder, stream.packets, 0, stream.packets.size(), capacity ? capacity : max, true);
}

// ---------------------------------------------------------------------------
// The references.

std::vector<int16_t> ToSamples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The reference decoding of audio stream `k` of a fixture, as s16le.
std::vector<int16_t> ReferencePcm(const std::string& file, int k = 0) {
  const std::string path = InputPath(file);
  const std::string command =
      kIs32Bit ? testing::RefDecodePath() + " --stream " + std::to_string(k) + " '" + path + "'"
               : "ffmpeg -nostdin -v quiet -i '" + path + "' -map 0:a:" + std::to_string(k) +
                     " -f s16le -";
  int status = 0;
  std::vector<uint8_t> bytes = CommandOutput(command, &status);
  EXPECT_EQ(0, status) << command;
  return ToSamples(bytes);
}

struct RefFrame {
  int64_t ptsMs;
  uint32_t frames;
};

// Each reference frame's pts (-1 for none) and length, from kvx-refdecode --pts.
std::vector<RefFrame> ReferenceFrames(const std::string& file, int k = 0) {
  int status = 0;
  std::istringstream lines(CommandText(testing::RefDecodePath() + " --pts --stream " +
                                           std::to_string(k) + " '" + FixturePath(file) + "'",
                                       &status));
  EXPECT_EQ(0, status);
  std::vector<RefFrame> frames;
  RefFrame frame{};
  while (lines >> frame.ptsMs >> frame.frames) frames.push_back(frame);
  return frames;
}

// Where the plug-in's format puts each reference frame's first sample,
// against its pts: the largest distance in ms, and the lead-in length.
struct Placement {
  bool leadInSilent = false;
  bool restMatches = false;
  uint32_t leadFrames = 0;
  int64_t worstMs = 0;
};

Placement Place(const DecodeRun& run, const std::vector<int16_t>& reference,
                const std::vector<RefFrame>& frames, uint32_t anchorMs, uint32_t rate,
                uint32_t channels, uint32_t delaySamples) {
  Placement p;
  if (run.pcm.size() < reference.size()) return p;
  const size_t lead = run.pcm.size() - reference.size();
  p.leadFrames = static_cast<uint32_t>(lead / channels);
  p.leadInSilent = lead % channels == 0 &&
                   std::all_of(run.pcm.begin(), run.pcm.begin() + lead, [](int16_t s) { return s == 0; });
  p.restMatches = std::equal(reference.begin(), reference.end(), run.pcm.begin() + lead);
  const uint32_t delayMs = FramesToMs(delaySamples / channels, rate);
  uint32_t frame = MsToFrames(anchorMs, rate) + p.leadFrames;
  for (const RefFrame& f : frames) {
    const int64_t at = static_cast<int64_t>(FramesToMs(frame, rate)) - delayMs;
    // The drained frame has no pts: it follows the one before.
    if (f.ptsMs >= 0) p.worstMs = std::max<int64_t>(p.worstMs, std::llabs(at - f.ptsMs));
    frame += f.frames;
  }
  return p;
}

// ---------------------------------------------------------------------------
// Decoding every fixture.

struct FixtureCase {
  const char* file;
  int stream;
};
constexpr FixtureCase kFixtures[] = {
    {"tone_8000_m.wma", 0},   {"tone_8000_s.wma", 0},   {"tone_11025_m.wma", 0},
    {"tone_11025_s.wma", 0},  {"tone_16000_m.wma", 0},  {"tone_16000_s.wma", 0},
    {"tone_22050_m.wma", 0},  {"tone_22050_s.wma", 0},  {"tone_32000_m.wma", 0},
    {"tone_32000_s.wma", 0},  {"tone_44100_m.wma", 0},  {"tone_44100_s.wma", 0},
    {"tone_48000_m.wma", 0},  {"tone_48000_s.wma", 0},  {"noise_44100_s.wma", 0},
    {"two_streams.wma", 0},   {"two_streams.wma", 1},   {"long_44100_s.wma", 0},
};

TEST(Wma9Decoder, EveryFixtureBitExactAndOnItsPts) {
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(::testing::Message() << c.file << " stream " << c.stream);
    Stream stream = LoadStream(c.file, static_cast<uint16_t>(c.stream));
    ASSERT_GE(stream.packets.size(), 4u);
    ComRef<IAudioDecoder> decoder = OpenDecoder(stream);
    ASSERT_TRUE(decoder);
    uint32_t channels = 0, rate = 0, delay = 1, max = 0;
    ASSERT_EQ(kOk, decoder->GetChannels(&channels));
    ASSERT_EQ(kOk, decoder->GetSampleRate(&rate));
    ASSERT_EQ(kOk, decoder->GetDelay(&delay));
    ASSERT_EQ(kOk, decoder->GetMaxSamples(&max));
    EXPECT_EQ(stream.format.channels, channels);
    EXPECT_EQ(stream.format.samplesPerSecond, rate);
    EXPECT_LE(max * 2, 65535u) << "a block must fit the plug-in's 16-bit block size";

    ComRef<IDecoderTiming> timing = QueryAs<IDecoderTiming>(decoder.Get(), kIidDecoderTiming);
    ASSERT_TRUE(timing);
    ASSERT_EQ(kOk, timing->SetStartTime(stream.packets[0].timeMs));
    DecodeRun run = DriveAll(decoder.Get(), stream);
    EXPECT_EQ(0, run.failures);
    EXPECT_FALSE(run.overCapacity);

    const std::vector<int16_t> reference = ReferencePcm(c.file, c.stream);
    const std::vector<RefFrame> frames = ReferenceFrames(c.file, c.stream);
    ASSERT_FALSE(reference.empty());
    EXPECT_GE(max, frames.front().frames * channels);
    Placement p = Place(run, reference, frames, stream.packets[0].timeMs, rate, channels, delay);
    EXPECT_TRUE(p.leadInSilent);
    EXPECT_TRUE(p.restMatches) << "decoded " << run.pcm.size() << " samples, reference "
                               << reference.size();
    EXPECT_LE(p.worstMs, 1) << "lead-in " << p.leadFrames << " frames";

    // Nothing for two packets, then one frame per packet (the first after
    // the lead-in), and the drained frame with the last packet.
    const size_t n = stream.packets.size();
    ASSERT_EQ(n - 1, frames.size());
    EXPECT_EQ(0u, run.perPacket[0]);
    EXPECT_EQ(0u, run.perPacket[1]);
    EXPECT_EQ((p.leadFrames + frames[0].frames) * channels, run.perPacket[2]);
    for (size_t i = 3; i + 1 < n; ++i) {
      ASSERT_EQ(frames[i - 2].frames * channels, run.perPacket[i]) << "packet " << i;
    }
    EXPECT_EQ((frames[n - 3].frames + frames[n - 2].frames) * channels, run.perPacket[n - 1]);
  }
}

// kvx-refdecode is the reference of the 32-bit build; here, where the
// ffmpeg command line runs natively, it must agree with it to the bit and
// with ffprobe on every frame's pts.
TEST(Wma9Decoder, ReferenceProgramAgreesWithFfmpeg) {
  if (kIs32Bit) GTEST_SKIP() << "the ffmpeg command line here is 64-bit";
  for (const char* file : {"tone_8000_s.wma", "tone_44100_s.wma", "garbage.wma"}) {
    SCOPED_TRACE(file);
    const std::string path = FixturePath(file);
    EXPECT_EQ(ToSamples(CommandOutput(testing::RefDecodePath() + " '" + path + "'")),
              ReferencePcm(file));
    std::istringstream probe(CommandText("ffprobe -v error -select_streams a:0 -show_entries "
                                         "frame=pts,nb_samples -of csv=p=0 '" + path + "'"));
    std::vector<RefFrame> probed;
    std::string line;
    while (std::getline(probe, line)) {
      long long pts = -1;  // "N/A": the drained frame has none
      unsigned count = 0;
      if (std::sscanf(line.c_str(), "%lld,%u", &pts, &count) == 2 ||
          std::sscanf(line.c_str(), "N/A,%u", &count) == 1) {
        probed.push_back({pts, count});
      }
    }
    std::vector<RefFrame> frames = ReferenceFrames(file);
    ASSERT_EQ(probed.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(probed[i].ptsMs, frames[i].ptsMs);
      EXPECT_EQ(probed[i].frames, frames[i].frames);
    }
  }
}

// ---------------------------------------------------------------------------
// Reset, capacity, the end of the stream.

// After a Reset the decoder has forgotten the packets before it: fed from a
// later packet, it gives exactly what a new decoder gives from there, after
// the same two silent packets. A gap just before the Reset (its first frame
// not yet come, so the codec's request to drop samples still pending) does
// not carry over: after the Reset the request is followed again.
TEST(Wma9Decoder, ResetFlushesState) {
  Stream stream = LoadStream("tone_44100_s.wma");
  ASSERT_GT(stream.packets.size(), 70u);
  const size_t restart = 60;
  for (bool gapFirst : {false, true}) {
    SCOPED_TRACE(gapFirst ? "a gap just before the Reset" : "no gap");
    ComRef<IAudioDecoder> used = OpenDecoder(stream);
    ComRef<IAudioDecoder> fresh = OpenDecoder(stream);
    ASSERT_TRUE(used && fresh);
    uint32_t max = 0;
    ASSERT_EQ(kOk, used->GetMaxSamples(&max));
    DecodeRun before = Drive(used.Get(), stream.packets, 0, 40, max, false);
    ASSERT_FALSE(before.pcm.empty());
    ComRef<IDecoderTiming> timing = QueryAs<IDecoderTiming>(used.Get(), kIidDecoderTiming);
    if (gapFirst) {
      ASSERT_EQ(kOk, timing->SetInputTime(stream.packets[45].timeMs));
      ASSERT_EQ(kOk, used->NotifyGap(5 * 2048));
    }

    ASSERT_EQ(kOk, used->Reset());
    ASSERT_EQ(kOk, timing->SetStartTime(stream.packets[restart].timeMs));
    DecodeRun after = Drive(used.Get(), stream.packets, restart, stream.packets.size(), max, true);
    DecodeRun expected =
        Drive(fresh.Get(), stream.packets, restart, stream.packets.size(), max, true);
    EXPECT_EQ(0u, after.perPacket[0]);
    EXPECT_EQ(0u, after.perPacket[1]);
    EXPECT_GT(after.perPacket[2], 0u);
    ASSERT_FALSE(expected.pcm.empty());
    EXPECT_TRUE(after.pcm == expected.pcm);
  }
}

// Decodes packets [0, lostFrom) and [lostTo, end) of `stream` with a gap
// between, in the format's order: the first packet's time, the gap, its data.
DecodeRun DriveAcrossGap(IAudioDecoder* decoder, const Stream& stream, size_t lostFrom,
                         size_t lostTo, uint32_t capacity) {
  DecodeRun run = Drive(decoder, stream.packets, 0, lostFrom, capacity, false);
  ComRef<IDecoderTiming> timing = QueryAs<IDecoderTiming>(decoder, kIidDecoderTiming);
  EXPECT_EQ(kOk, timing->SetInputTime(stream.packets[lostTo].timeMs));
  EXPECT_EQ(kOk, decoder->NotifyGap(static_cast<uint32_t>(lostTo - lostFrom) * 2048));
  DecodeRun after = Drive(decoder, stream.packets, lostTo, stream.packets.size(), capacity, true);
  run.pcm.insert(run.pcm.end(), after.pcm.begin(), after.pcm.end());
  run.perPacket.insert(run.perPacket.end(), after.perPacket.begin(), after.perPacket.end());
  run.failures += after.failures;
  return run;
}

// Where the output of the `packet`-th packet a run decoded starts.
size_t StartOf(const DecodeRun& run, size_t packet) {
  size_t at = 0;
  for (size_t i = 0; i < packet; ++i) at += run.perPacket[i];
  return at;
}

// After a gap the 0x0161 codec goes on without starting over: every packet
// after the gap gives what it gives in the clean decode (so the output
// comes with its own packet, and the format places it at that packet's
// time), and from the second packet after the gap on the samples are the
// clean decode's. Only the first frame after the gap differs: it overlaps
// with the last frame before it, and is no silence.
TEST(Wma9Decoder, GapCostsTheLostPacketsAndOneFrameOnly) {
  struct Case {
    const char* file;
    size_t lostFrom, lostTo;
  };
  const Case cases[] = {
      {"tone_22050_s.wma", 30, 31},  // one packet, 1024-frame blocks
      {"tone_32000_m.wma", 20, 26},  // several
      {"tone_8000_s.wma", 4, 5},     // 512-frame blocks, soon after the start
      {"tone_44100_s.wma", 40, 41},  // 2048-frame blocks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.file << ", packets " << c.lostFrom << " to "
                                      << c.lostTo - 1 << " lost");
    Stream stream = LoadStream(c.file);
    ASSERT_GT(stream.packets.size(), c.lostTo + 4);
    ComRef<IAudioDecoder> clean = OpenDecoder(stream);
    ComRef<IAudioDecoder> gapped = OpenDecoder(stream);
    ASSERT_TRUE(clean && gapped);
    uint32_t max = 0;
    ASSERT_EQ(kOk, clean->GetMaxSamples(&max));
    const DecodeRun expected = DriveAll(clean.Get(), stream);
    const DecodeRun run = DriveAcrossGap(gapped.Get(), stream, c.lostFrom, c.lostTo, max);
    EXPECT_EQ(0, run.failures);

    const size_t lost = c.lostTo - c.lostFrom;
    ASSERT_EQ(expected.perPacket.size(), run.perPacket.size() + lost);
    for (size_t i = c.lostTo; i < stream.packets.size(); ++i) {
      ASSERT_EQ(expected.perPacket[i], run.perPacket[i - lost]) << "packet " << i;
    }
    const size_t firstAfter = StartOf(run, c.lostFrom);
    const size_t frame = run.perPacket[c.lostFrom];
    ASSERT_GT(frame, 0u) << "the packet after the gap gives its frame";
    EXPECT_TRUE(std::equal(run.pcm.begin(), run.pcm.begin() + firstAfter, expected.pcm.begin()))
        << "the audio before the gap";
    EXPECT_FALSE(std::all_of(run.pcm.begin() + firstAfter, run.pcm.begin() + firstAfter + frame,
                             [](int16_t v) { return v == 0; }))
        << "the first frame after the gap is sound, not silence";
    const size_t cleanAt = StartOf(expected, c.lostTo + 1);
    ASSERT_EQ(run.pcm.size() - (firstAfter + frame), expected.pcm.size() - cleanAt);
    EXPECT_TRUE(std::equal(run.pcm.begin() + firstAfter + frame, run.pcm.end(),
                           expected.pcm.begin() + cleanAt))
        << "from the second frame after the gap on, the clean decode";
  }
}

// When the first packet after the time line was anchored fails to decode,
// the format anchors it again on the next packet, at that packet's time:
// the lead-in then counts from there, after a gap as after opening, or the
// first frame would land a packet late.
TEST(Wma9Decoder, AFailedFirstPacketMovesTheAnchorToTheNext) {
  Stream stream = LoadStream("tone_22050_s.wma");
  ASSERT_GT(stream.packets.size(), 40u);
  const std::vector<SourcePacket>& p = stream.packets;
  struct Case {
    const char* what;
    size_t lostFrom, lostTo;  // lostFrom == lostTo: no gap, from the start
  };
  for (const Case& c : {Case{"after a gap", 20, 21}, Case{"after opening", 0, 0}}) {
    SCOPED_TRACE(c.what);
    ComRef<IAudioDecoder> decoder = OpenDecoder(stream);
    ASSERT_TRUE(decoder);
    ComRef<IDecoderTiming> timing = QueryAs<IDecoderTiming>(decoder.Get(), kIidDecoderTiming);
    uint32_t max = 0, rate = 0, channels = 0;
    ASSERT_EQ(kOk, decoder->GetMaxSamples(&max));
    ASSERT_EQ(kOk, decoder->GetSampleRate(&rate));
    ASSERT_EQ(kOk, decoder->GetChannels(&channels));
    std::vector<SourcePacket> damaged = p;
    damaged[c.lostTo].payload.resize(11);  // the framing byte and 10 bytes of its block
    if (c.lostTo > c.lostFrom) {
      (void)Drive(decoder.Get(), damaged, 0, c.lostFrom, max, false);
      ASSERT_EQ(kOk, timing->SetInputTime(p[c.lostTo].timeMs));
      ASSERT_EQ(kOk, decoder->NotifyGap(2048));
    } else {
      ASSERT_EQ(kOk, timing->SetStartTime(p[0].timeMs));
    }
    const DecodeRun run = Drive(decoder.Get(), damaged, c.lostTo, damaged.size(), max, true);
    ASSERT_EQ(1, run.failures);
    EXPECT_EQ(0u, run.perPacket[0]);
    // The first packet with output, and how much silence leads it.
    size_t first = 1;
    while (first < run.perPacket.size() && run.perPacket[first] == 0) ++first;
    ASSERT_LT(first, run.perPacket.size());
    const size_t start = StartOf(run, first);
    size_t lead = 0;
    while (start + lead < run.pcm.size() && run.pcm[start + lead] == 0) ++lead;
    const uint32_t anchor = p[c.lostTo + 1].timeMs, at = p[c.lostTo + first].timeMs;
    EXPECT_EQ((MsToFrames(at, rate) - MsToFrames(anchor, rate)) * channels, lead - lead % channels)
        << "the first frame after the failed packet lands at its packet's time";
  }
}

// The Professional codec starts afresh after a gap: it gives exactly what a
// new decoder gives from the packet after the gap, as the format
// re-anchors its time line on that packet.
TEST(Wma9Decoder, ProfessionalGapStartsTheCodecAfresh) {
  Stream stream = LoadStream("variants/pro_44100_2_16.wma");
  ASSERT_GT(stream.packets.size(), 20u);
  const size_t lostFrom = 8, lostTo = 10;
  ComRef<IAudioDecoder> decoder = OpenDecoder(stream);
  ComRef<IAudioDecoder> fresh = OpenDecoder(stream);
  ASSERT_TRUE(decoder && fresh);
  uint32_t max = 0;
  ASSERT_EQ(kOk, decoder->GetMaxSamples(&max));
  const DecodeRun run = DriveAcrossGap(decoder.Get(), stream, lostFrom, lostTo, max);
  ComRef<IDecoderTiming> timing = QueryAs<IDecoderTiming>(fresh.Get(), kIidDecoderTiming);
  ASSERT_EQ(kOk, timing->SetStartTime(stream.packets[lostTo].timeMs));
  const DecodeRun expected =
      Drive(fresh.Get(), stream.packets, lostTo, stream.packets.size(), max, true);
  ASSERT_FALSE(expected.pcm.empty());
  const size_t firstAfter = StartOf(run, lostFrom);
  EXPECT_GT(firstAfter, 0u);
  ASSERT_EQ(expected.pcm.size(), run.pcm.size() - firstAfter);
  EXPECT_TRUE(std::equal(expected.pcm.begin(), expected.pcm.end(), run.pcm.begin() + firstAfter));
}

// A capacity below one codec frame is respected, and the output is the same
// as with room for whole frames; with room for one sample frame only, too;
// and with room for more than a frame and its lead-in, which then go
// straight into the caller's output.
TEST(Wma9Decoder, AnyCapacityGivesTheSameOutput) {
  struct Case {
    const char* file;
    uint32_t frames;
  };
  for (const Case& c : {Case{"tone_22050_s.wma", 100}, Case{"tone_8000_m.wma", 1},
                        Case{"tone_44100_s.wma", 7000}}) {
    SCOPED_TRACE(::testing::Message() << c.file << ", " << c.frames << " frames");
    Stream stream = LoadStream(c.file);
    ASSERT_FALSE(stream.packets.empty());
    ComRef<IAudioDecoder> whole = OpenDecoder(stream);
    ComRef<IAudioDecoder> small = OpenDecoder(stream);
    ASSERT_TRUE(whole && small);
    DecodeRun expected = DriveAll(whole.Get(), stream);
    DecodeRun run = DriveAll(small.Get(), stream, c.frames * stream.format.channels);
    EXPECT_FALSE(run.overCapacity);
    EXPECT_EQ(0, run.failures);
    EXPECT_EQ(expected.perPacket, run.perPacket);
    ASSERT_FALSE(expected.pcm.empty());
    EXPECT_TRUE(expected.pcm == run.pcm);
  }
}

// The last flag drains the codec: without it exactly the final frame is
// missing; with it nothing is, and nothing comes twice.
TEST(Wma9Decoder, LastFlagDrainsTheFinalFrame) {
  Stream stream = LoadStream("tone_16000_m.wma");
  const std::vector<RefFrame> frames = ReferenceFrames("tone_16000_m.wma");
  ComRef<IAudioDecoder> drained = OpenDecoder(stream);
  ComRef<IAudioDecoder> undrained = OpenDecoder(stream);
  ASSERT_TRUE(drained && undrained && !frames.empty());
  uint32_t max = 0;
  ASSERT_EQ(kOk, drained->GetMaxSamples(&max));
  const size_t n = stream.packets.size();
  DecodeRun with = Drive(drained.Get(), stream.packets, 0, n, max, true);
  DecodeRun without = Drive(undrained.Get(), stream.packets, 0, n, max, false);
  ASSERT_EQ(with.pcm.size(), without.pcm.size() + frames.back().frames);
  EXPECT_TRUE(std::equal(without.pcm.begin(), without.pcm.end(), with.pcm.begin()));

  // Asked again at the end, the drained decoder has nothing more.
  std::vector<int16_t> out(max);
  uint32_t used = 77, samples = max;
  EXPECT_EQ(kNoData, drained->Decode(nullptr, 0, &used, out.data(), &samples, 1));
  EXPECT_EQ(0u, used);
  EXPECT_EQ(0u, samples);
}

// ---------------------------------------------------------------------------
// Damaged input.

// A block cut short is a failure for that call, which then reports nothing
// used and nothing produced; the next packet decodes as if the damaged one
// had been dropped.
TEST(Wma9Decoder, CorruptBlockFailsThatCallOnly) {
  Stream stream = LoadStream("tone_22050_m.wma");
  ASSERT_GT(stream.packets.size(), 20u);
  ComRef<IAudioDecoder> decoder = OpenDecoder(stream);
  ComRef<IAudioDecoder> reference = OpenDecoder(stream);
  ASSERT_TRUE(decoder && reference);
  uint32_t max = 0;
  ASSERT_EQ(kOk, decoder->GetMaxSamples(&max));

  std::vector<SourcePacket> damaged = stream.packets;
  damaged[10].payload.resize(11);  // framing byte and 10 bytes of the block
  std::vector<SourcePacket> dropped = stream.packets;
  dropped.erase(dropped.begin() + 10);

  DecodeRun run = Drive(decoder.Get(), damaged, 0, 10, max, false);
  std::vector<int16_t> out(max);
  uint32_t used = 77, samples = max;
  EXPECT_EQ(kFail, decoder->Decode(damaged[10].payload.data(), 11, &used, out.data(), &samples, 0));
  EXPECT_EQ(0u, used);
  EXPECT_EQ(0u, samples);
  DecodeRun rest = Drive(decoder.Get(), damaged, 11, damaged.size(), max, true);
  run.pcm.insert(run.pcm.end(), rest.pcm.begin(), rest.pcm.end());
  EXPECT_EQ(0, rest.failures);
  DecodeRun expected = Drive(reference.Get(), dropped, 0, dropped.size(), max, true);
  ASSERT_FALSE(expected.pcm.empty());
  EXPECT_TRUE(expected.pcm == run.pcm);
}

// Blocks with damaged contents (the container intact) fail their calls and
// cost only their own audio: the rest is what the reference makes of the
// same file, which skips the same blocks.
TEST(Wma9Decoder, DamagedFileDecodesLikeTheReference) {
  Stream stream = LoadStream("garbage.wma");
  ComRef<IAudioDecoder> decoder = OpenDecoder(stream);
  ASSERT_TRUE(decoder);
  DecodeRun run = DriveAll(decoder.Get(), stream);
  EXPECT_GT(run.failures, 0);
  std::vector<int16_t> reference = ReferencePcm("garbage.wma");
  ASSERT_LE(reference.size(), run.pcm.size());
  const size_t lead = run.pcm.size() - reference.size();
  EXPECT_TRUE(std::equal(reference.begin(), reference.end(), run.pcm.begin() + lead));
}

// A header whose block alignment was damaged, over packets that are whole:
// the decoder cuts each packet into the blocks its framing byte counts, and
// decodes what the codec decodes of each, exactly as the ffmpeg command line
// does with the packets whole, failures included (each of them loses a
// block there too). One that says more than the blocks hold leaves every
// block too short for the codec, there as here.
TEST(Wma9Decoder, DamagedBlockAlignmentDecodesThePacketsAsTheyAre) {
  const std::vector<uint8_t> original = testing::ReadBytes(FixturePath("tone_44100_s.wma"));
  const uint8_t record[] = {0x61, 0x01, 0x02, 0x00, 0x44, 0xAC, 0x00, 0x00};  // 0x0161, 2, 44100
  const auto at = std::search(original.begin(), original.end(), std::begin(record), std::end(record));
  ASSERT_NE(original.end(), at);
  const size_t alignAt = static_cast<size_t>(at - original.begin()) + 12;
  ASSERT_EQ(743u, testing::GetLe(original, alignAt, 2));

  struct Case {
    uint16_t blockAlign;
    bool decodes;
  };
  for (const Case& c : {Case{672, true}, Case{400, true}, Case{800, false}}) {
    SCOPED_TRACE(::testing::Message() << "block alignment " << c.blockAlign);
    std::vector<uint8_t> damaged = original;
    testing::PutLe(damaged, alignAt, 2, c.blockAlign);
    const std::string path =
        ::testing::TempDir() + "block_align_" + std::to_string(c.blockAlign) + ".wma";
    testing::WriteBytes(path, damaged);
    Stream stream = LoadStream(path);
    ASSERT_EQ(c.blockAlign, stream.format.blockAlign);
    ComRef<IAudioDecoder> decoder = OpenDecoder(stream);
    ASSERT_TRUE(decoder);
    DecodeRun run = DriveAll(decoder.Get(), stream);
    // The format drains the decoder once more at the end, after a last
    // packet that failed too.
    std::vector<int16_t> out(8192);
    uint32_t used = 0, samples = static_cast<uint32_t>(out.size());
    if (decoder->Decode(nullptr, 0, &used, out.data(), &samples, 1) == kOk) {
      run.pcm.insert(run.pcm.end(), out.begin(), out.begin() + samples);
    }
    if (!c.decodes) {
      std::remove(path.c_str());
      EXPECT_EQ(static_cast<int>(stream.packets.size()), run.failures);
      EXPECT_TRUE(run.pcm.empty());
      continue;
    }
    const std::vector<int16_t> reference = ReferencePcm(path);
    std::remove(path.c_str());
    EXPECT_LT(run.failures, static_cast<int>(stream.packets.size() / 20));
    ASSERT_FALSE(reference.empty());
    ASSERT_LE(reference.size(), run.pcm.size());
    const size_t lead = run.pcm.size() - reference.size();
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), run.pcm.begin() + lead));
  }
}

// Random bytes in place of every block: failures or noise, never a crash,
// and the decoder still decodes a real stream after a Reset.
TEST(Wma9Decoder, RandomBlocksNeverCrash) {
  Stream stream = LoadStream("tone_32000_s.wma");
  ASSERT_FALSE(stream.packets.empty());
  ComRef<IAudioDecoder> decoder = OpenDecoder(stream);
  ComRef<IAudioDecoder> reference = OpenDecoder(stream);
  ASSERT_TRUE(decoder && reference);
  std::vector<SourcePacket> noise = stream.packets;
  uint32_t state = 12345;
  for (SourcePacket& packet : noise) {
    for (size_t i = 1; i < packet.payload.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      packet.payload[i] = static_cast<uint8_t>(state >> 24);
    }
  }
  uint32_t max = 0;
  ASSERT_EQ(kOk, decoder->GetMaxSamples(&max));
  DecodeRun garbage = Drive(decoder.Get(), noise, 0, noise.size(), max, true);
  EXPECT_FALSE(garbage.overCapacity);
  ASSERT_EQ(kOk, decoder->Reset());
  DecodeRun expected = DriveAll(reference.Get(), stream);
  ASSERT_FALSE(expected.pcm.empty());
  EXPECT_TRUE(DriveAll(decoder.Get(), stream).pcm == expected.pcm);
}

// ---------------------------------------------------------------------------
// Arguments, opening, interfaces, configuration.

std::vector<uint8_t> WaveFormatBytes(uint16_t tag, uint16_t channels, uint32_t rate,
                                     uint16_t blockAlign, std::vector<uint8_t> extra) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),
                            static_cast<uint8_t>(channels), static_cast<uint8_t>(channels >> 8)};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(rate >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(16000 >> (8 * i)));
  b.push_back(static_cast<uint8_t>(blockAlign));
  b.push_back(static_cast<uint8_t>(blockAlign >> 8));
  b.push_back(16);
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(extra.size()));
  b.push_back(static_cast<uint8_t>(extra.size() >> 8));
  b.insert(b.end(), extra.begin(), extra.end());
  return b;
}

TEST(Wma9Decoder, OpenRefusesBadRecords) {
  const std::vector<uint8_t> good = LoadStream("tone_22050_s.wma").format.waveFormat;
  ASSERT_EQ(28u, good.size());
  std::vector<uint8_t> cut(good.begin(), good.begin() + 17);
  std::vector<uint8_t> extraTooLong = good;
  extraTooLong[16] = 11;  // one byte more than follows
  std::vector<uint8_t> codecData(good.begin() + 18, good.end());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"shorter than the fixed part", cut},
      {"extra size past the end", extraTooLong},
      {"the older codec 0x0160", WaveFormatBytes(0x0160, 2, 22050, 1024, codecData)},
      {"an unknown tag", WaveFormatBytes(0x0001, 2, 22050, 1024, codecData)},
      {"no channels", WaveFormatBytes(0x0161, 0, 22050, 1024, codecData)},
      {"no rate", WaveFormatBytes(0x0161, 2, 0, 1024, codecData)},
      {"no block alignment", WaveFormatBytes(0x0161, 2, 22050, 0, codecData)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComRef<IAudioDecoder> decoder = NewDecoder();
    ASSERT_TRUE(decoder);
    EXPECT_EQ(kFail, decoder->Open(nullptr, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())));
    uint32_t value = 0;
    EXPECT_EQ(kWrongState, decoder->GetChannels(&value));
  }
  ComRef<IAudioDecoder> decoder = NewDecoder();
  EXPECT_EQ(kFail, decoder->Open(nullptr, nullptr, 0));
  // A refused Open leaves a decoder that a good Open still sets up.
  EXPECT_EQ(kOk, decoder->Open(nullptr, good.data(), static_cast<uint32_t>(good.size())));
}

TEST(Wma9Decoder, DecodeChecksItsArguments) {
  ComRef<IAudioDecoder> unopened = NewDecoder();
  ASSERT_TRUE(unopened);
  int16_t out[64] = {};
  uint8_t in[4] = {};
  uint32_t used = 9, samples = 64, value = 0;
  EXPECT_EQ(kWrongState, unopened->Decode(in, 4, &used, out, &samples, 0));
  EXPECT_EQ(kWrongState, unopened->GetMaxSamples(&value));
  EXPECT_EQ(kWrongState, unopened->GetSampleRate(&value));
  EXPECT_EQ(kWrongState, unopened->GetDelay(&value));
  EXPECT_EQ(kWrongState, unopened->Reset());

  Stream stream = LoadStream("tone_22050_s.wma");
  ComRef<IAudioDecoder> decoder = OpenDecoder(stream);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(kInvalidArg, decoder->Decode(in, 4, nullptr, out, &samples, 0));
  EXPECT_EQ(kInvalidArg, decoder->Decode(in, 4, &used, out, nullptr, 0));
  samples = 64;
  EXPECT_EQ(kInvalidArg, decoder->Decode(nullptr, 4, &used, out, &samples, 0));
  samples = 64;
  EXPECT_EQ(kInvalidArg, decoder->Decode(in, 4, &used, nullptr, &samples, 0));
  samples = 1;  // less than one stereo sample frame
  EXPECT_EQ(kInvalidArg, decoder->Decode(in, 4, &used, out, &samples, 0));
  EXPECT_EQ(kInvalidArg, decoder->GetChannels(nullptr));
}

TEST(Wma9Decoder, AnswersItsInterfacesAndRefusesOthers) {
  CreateDecoderFn create = CodecLibrary::Get().create();
  ASSERT_NE(create, nullptr) << CodecLibrary::Get().error();
  void* junk = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(kNoInterface, create(&kIidBuffer, &junk));
  EXPECT_EQ(nullptr, junk);
  EXPECT_EQ(kInvalidArg, create(&kIidAudioDecoder, nullptr));

  ComRef<IAudioDecoder> decoder = NewDecoder();
  ASSERT_TRUE(decoder);
  ComRef<IUnknown> identity = QueryAs<IUnknown>(decoder.Get(), kIidUnknown);
  EXPECT_EQ(static_cast<IUnknown*>(decoder.Get()), identity.Get());
  for (const Iid* iid : {&kIidAudioDecoder, &kIidDecoderTiming, &kIidDecoderConfig,
                         &kIidDecoderSettings}) {
    ComRef<IUnknown> other = QueryAs<IUnknown>(decoder.Get(), *iid);
    EXPECT_TRUE(other) << IidName(*iid);
    if (other) {
      EXPECT_EQ(identity.Get(), QueryAs<IUnknown>(other.Get(), kIidUnknown).Get());
    }
  }
  for (const Iid* iid : {&kIidBuffer, &kIidValues, &kIidRenderer}) {
    junk = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(kNoInterface, decoder->QueryInterface(*iid, &junk));
    EXPECT_EQ(nullptr, junk);
  }
  identity.Reset();
  EXPECT_EQ(0u, decoder.Detach()->Release());
}

TEST(Wma9Decoder, ConfigKeepsCodecFourCCAndDrcValues) {
  const host::Census before = host::CurrentCensus();
  {
    ComRef<IAudioDecoder> decoder = NewDecoder();
    ASSERT_TRUE(decoder);
    ComRef<IDecoderConfig> config = QueryAs<IDecoderConfig>(decoder.Get(), kIidDecoderConfig);
    ComRef<IDecoderSettings> settings =
        QueryAs<IDecoderSettings>(decoder.Get(), kIidDecoderSettings);
    ASSERT_TRUE(config && settings);
    ComRef<host::HostContext> context = host::HostContext::Create();
    ASSERT_EQ(kOk, config->SetContext(context.Get()));

    ComRef<host::Values> values = host::Values::Create();
    values->SetString("CodecFourCC", "wma9");
    values->SetUInt32("DRCPeakReference", 32767);
    values->SetUInt32("DRCAverageTarget", 6000);
    ASSERT_EQ(kOk, config->SetProperties(values.Get()));
    char text[16] = "junk";
    uint32_t value = 0;
    EXPECT_EQ(kOk, settings->GetCodecFourCC(text, sizeof text));
    EXPECT_STREQ("wma9", text);
    EXPECT_EQ(kFail, settings->GetCodecFourCC(text, 4));  // no room for the NUL
    EXPECT_EQ(kOk, settings->GetDrcValue("DRCPeakReference", &value));
    EXPECT_EQ(32767u, value);
    EXPECT_EQ(kOk, settings->GetDrcValue("DRCAverageTarget", &value));
    EXPECT_EQ(6000u, value);
    EXPECT_EQ(kFail, settings->GetDrcValue("DRCPeakTarget", &value));
    EXPECT_EQ(kFail, settings->GetDrcValue("Volume", &value));

    // A second set replaces the first: values it lacks are forgotten.
    ComRef<host::Values> plain = host::Values::Create();
    plain->SetString("CodecFourCC", "wma9");
    ASSERT_EQ(kOk, config->SetProperties(plain.Get()));
    EXPECT_EQ(kFail, settings->GetDrcValue("DRCPeakReference", &value));
    EXPECT_EQ(kInvalidArg, config->SetProperties(nullptr));

    // Configuration does not stand in the way of decoding.
    Stream stream = LoadStream("tone_11025_m.wma");
    ASSERT_EQ(kOk, decoder->Open(nullptr, stream.format.waveFormat.data(),
                                 static_cast<uint32_t>(stream.format.waveFormat.size())));
    EXPECT_FALSE(DriveAll(decoder.Get(), stream).pcm.empty());
  }
  // The decoder let go of the context it kept, and of everything else.
  const host::Census after = host::CurrentCensus();
  EXPECT_EQ(before.liveObjects, after.liveObjects) << host::DescribeLiveObjects();
  EXPECT_EQ(before.references, after.references);
}

// The library exports its entry point and nothing else.
TEST(Wma9Decoder, ExportsOnlyTheEntryPoint) {
  int status = 0;
  std::string symbols = CommandText("nm -D --defined-only '" + testing::CodecLibraryPath() +
                                        "' | awk '{print $3}'",
                                    &status);
  ASSERT_EQ(0, status);
  EXPECT_EQ("ZACreateDecoderInstance\n", symbols);
}

}  // namespace
}  // namespace kvx
