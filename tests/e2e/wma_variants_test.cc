// wma_variants_test.cc: the WMA 9 Lossless fixtures (written by
// kvx-wmavariants from our own tones) decode back to their input through
// libavcodec, and then through kvx-play: 16-bit sources bit for bit as
// written, 24-bit ones bit for bit as the ffmpeg command line converts them
// to 16 bits, with a seek and with lost packets. The Professional fixtures
// (a tone per channel) decode without an error to their length, and
// kvx-play renders them as libavcodec decodes them. Headers beyond what the
// decoders take are refused in one line.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/kvx_play_run.h"
#include "tests/support/wma_variants/pro_writer.h"
#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx::testing {
namespace {

std::string VariantPath(const std::string& name, const char* suffix = ".wma") {
  return FixturePath("variants/" + name + suffix);
}

// The ffmpeg command line's decoding of `file` with `options` (the output
// codec and format), as bytes. The Lossless decoder is integer only, so
// the 64-bit command line is also the reference of the 32-bit build.
std::string FfmpegDecode(const std::string& file, const std::string& options) {
  std::vector<uint8_t> out =
      CommandOutput("ffmpeg -nostdin -v error -i " + Quoted(file) + " " + options + " -");
  return std::string(out.begin(), out.end());
}

std::string AsBytes(const std::vector<int16_t>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

struct LosslessCase {
  const char* name;  // kvx-wmavariants' test set
  int channels;
  int rate;
  int bits;
  double seconds;
};
const LosslessCase kLossless[] = {
    {"lossless_8000_1_16", 1, 8000, 16, 1.0},    {"lossless_44100_1_16", 1, 44100, 16, 1.0},
    {"lossless_44100_2_16", 2, 44100, 16, 1.5},  {"lossless_48000_2_24", 2, 48000, 24, 1.0},
    {"lossless_88200_2_16", 2, 88200, 16, 1.0},  {"lossless_96000_2_16", 2, 96000, 16, 1.0},
    {"lossless_96000_2_24", 2, 96000, 24, 1.0},  {"lossless_44100_6_16", 6, 44100, 16, 1.0},
    {"lossless_48000_6_24", 6, 48000, 24, 1.0},  {"lossless_96000_6_16", 6, 96000, 16, 1.0},
    {"lossless_96000_6_24", 6, 96000, 24, 1.0},  {"lossless_48000_8_16", 8, 48000, 16, 0.5},
};

size_t SourceBytes(const LosslessCase& c) {
  return static_cast<size_t>(c.seconds * c.rate) * c.channels * (c.bits / 8);
}

// The writer's own proof: every later comparison rests on it.
TEST(LosslessFixtures, DecodeThroughLibavcodecToExactlyTheWritersSamples) {
  for (const LosslessCase& c : kLossless) {
    SCOPED_TRACE(c.name);
    const std::string input = ReadBytes(VariantPath(c.name, ".pcm"));
    ASSERT_EQ(SourceBytes(c), input.size());
    const std::string options = c.bits == 24 ? "-c:a pcm_s24le -f s24le" : "-f s16le";
    EXPECT_TRUE(FfmpegDecode(VariantPath(c.name), options) == input);
  }
}

// What kvx-play renders of `name`, with `options`; fails the test when it
// does not end with status 0 and no underrun.
Wav Render(const std::string& name, const std::string& options, std::string* json = nullptr) {
  Wav wav;
  const std::string wavPath = TempPath(name + ".wav");
  PlayRun run = RunKvxPlay(Quoted(VariantPath(name)) + " -o " + Quoted(wavPath) + " --json " +
                           options);
  EXPECT_EQ(0, run.status) << run.all();
  EXPECT_NE(std::string::npos, run.output.find("\"underruns\":0,")) << run.all();
  EXPECT_TRUE(ReadWav(wavPath, &wav)) << run.all();
  std::remove(wavPath.c_str());
  if (json != nullptr) *json = run.output;
  return wav;
}

TEST(KvxPlayVariants, LosslessRendersBitExactInEveryLayoutAndRate) {
  for (const LosslessCase& c : kLossless) {
    SCOPED_TRACE(c.name);
    Wav wav = Render(c.name, "");
    EXPECT_EQ(c.channels, wav.channels);
    EXPECT_EQ(c.rate, wav.rate);
    // 16-bit sources: the samples written; 24-bit: ffmpeg's conversion.
    const std::string expected = c.bits == 16
                                     ? ReadBytes(VariantPath(c.name, ".pcm"))
                                     : FfmpegDecode(VariantPath(c.name), "-c:a pcm_s16le -f s16le");
    ASSERT_EQ(SourceBytes(c) * 2 / (c.bits / 8), expected.size());
    EXPECT_TRUE(AsBytes(wav.samples) == expected) << "channel for channel, to the last sample";
  }
}

TEST(KvxPlayVariants, LosslessSeekGoesOnWithTheSourceFromTheSeekPoint) {
  const LosslessCase& c = kLossless[2];  // 1.5 s of stereo at 44.1 kHz
  ASSERT_EQ(std::string("lossless_44100_2_16"), c.name);
  Wav wav = Render(c.name, "--seek 0.4:0.9");
  const std::string input = ReadBytes(VariantPath(c.name, ".pcm"));
  const std::string recorded = AsBytes(wav.samples);
  // The source up to 0.4 s, then from 0.9 s to its end: the packets' times
  // are whole ms, so the audio after the seek may start up to 1 ms off, and
  // the Lossless decoder has nothing to settle.
  const size_t frameBytes = 2 * c.channels;
  const size_t before = static_cast<size_t>(0.4 * c.rate) * frameBytes;
  const size_t after = input.size() - static_cast<size_t>(0.9 * c.rate) * frameBytes;
  const size_t ms = static_cast<size_t>(c.rate / 1000) * frameBytes;
  EXPECT_NEAR(static_cast<double>(before + after), static_cast<double>(recorded.size()),
              static_cast<double>(ms));
  EXPECT_TRUE(recorded.substr(0, before) == input.substr(0, before)) << "before the seek";
  const size_t last = after - 2 * ms;
  EXPECT_TRUE(recorded.substr(recorded.size() - last) == input.substr(input.size() - last))
      << "after the seek";
}

// At 8 kHz a frame is 512 samples, 64 ms exactly, so the packets' times
// (whole ms) hold the frames' places and a lost frame is a silent one.
TEST(KvxPlayVariants, LosslessLostPacketsAreSilentFramesAndTheRestIsExact) {
  const LosslessCase& c = kLossless[0];
  ASSERT_EQ(std::string("lossless_8000_1_16"), c.name);
  std::string json;
  Wav wav = Render(c.name, "--loss 20:7", &json);
  EXPECT_EQ(std::string::npos, json.find("\"packetsLost\":0,")) << json;
  const std::string input = ReadBytes(VariantPath(c.name, ".pcm"));
  const std::string recorded = AsBytes(wav.samples);
  ASSERT_EQ(input.size(), recorded.size()) << "the time line stays true across the gaps";
  const size_t frameBytes = 512 * 2;
  int silent = 0;
  for (size_t at = 0; at < input.size(); at += frameBytes) {
    SCOPED_TRACE(at / frameBytes);
    const std::string got = recorded.substr(at, frameBytes);
    if (got == std::string(got.size(), '\0')) {
      ++silent;
    } else {
      EXPECT_TRUE(got == input.substr(at, frameBytes)) << "a frame is either the source's or lost";
    }
  }
  EXPECT_GT(silent, 0);
}

struct ProCase {
  const char* name;
  int channels;
  int rate;
};
const ProCase kPro[] = {
    {"pro_44100_2_16", 2, 44100}, {"pro_48000_2_24", 2, 48000}, {"pro_48000_6_16", 6, 48000},
    {"pro_96000_2_16", 2, 96000}, {"pro_96000_6_24", 6, 96000},
};

// The 16-bit reference decoding of a Professional file: the ffmpeg command
// line's on x86-64, the same libraries' in the 32-bit build (its libavcodec
// rounds floats its own way).
std::string ProReference(const std::string& file) {
#if defined(KVX_E2E_REFERENCE_IS_FFMPEG)
  return FfmpegDecode(file, "-f s16le");
#else
  std::vector<uint8_t> out = CommandOutput(RefDecodePath() + " " + Quoted(file));
  return std::string(out.begin(), out.end());
#endif
}

// The power of `channel` at `hz`, over the whole recording.
double PowerAt(const std::vector<int16_t>& samples, int channels, int channel, double hz,
               int rate) {
  const double pi = std::acos(-1.0);
  double re = 0, im = 0;
  const size_t frames = samples.size() / channels;
  for (size_t i = 0; i < frames; ++i) {
    const double x = samples[i * channels + channel];
    re += x * std::cos(2 * pi * hz * i / rate);
    im += x * std::sin(2 * pi * hz * i / rate);
  }
  return (re * re + im * im) / (static_cast<double>(frames) * frames);
}

// The Professional writer's files decode without an error to a second of
// audio, a tone of its own in each channel; kvx-play's render is the
// reference decoding, from the first sample to the last.
TEST(KvxPlayVariants, ProfessionalRendersAsLibavcodecDecodesIt) {
  for (const ProCase& c : kPro) {
    SCOPED_TRACE(c.name);
    const std::string file = VariantPath(c.name);
    int status = -1;
    std::vector<uint8_t> errors = CommandOutput(
        "ffmpeg -nostdin -v error -i " + Quoted(file) + " -f null - 2>&1", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", std::string(errors.begin(), errors.end())) << "the decoder said nothing";
    const std::string reference = ProReference(file);
    ASSERT_EQ(size_t{1} * c.rate * c.channels * 2, reference.size()) << "one second";

    Wav wav = Render(c.name, "");
    EXPECT_EQ(c.channels, wav.channels);
    EXPECT_EQ(c.rate, wav.rate);
    EXPECT_TRUE(AsBytes(wav.samples) == reference) << "from the first sample to the last";
    const uint32_t spf = c.rate > 48000 ? 4096 : 2048;
    for (int ch = 0; ch < c.channels; ++ch) {
      SCOPED_TRACE(ch);
      auto toneHz = [&](int channel) {
        return (fixtures::ProToneLine(channel) + 0.5) * c.rate / (2.0 * spf);
      };
      const double own = toneHz(ch), other = toneHz((ch + 1) % c.channels);
      EXPECT_GT(PowerAt(wav.samples, c.channels, ch, own, c.rate),
                100 * PowerAt(wav.samples, c.channels, ch, other, c.rate))
          << "each channel holds its own tone";
    }
  }
}

// --list and the summary of --stats name the variant, the channels, the
// rate and the source's bit depth (the codec data's, not the 16 bits the
// renderer writes).
TEST(KvxPlayVariants, ListAndStatsNameTheVariantLayoutRateAndSourceDepth) {
  struct Case {
    const char* name;
    const char* line;
    const char* codec;
  };
  const Case cases[] = {
      {"lossless_96000_6_24", "sub-stream   0: WMA 9 Lossless (0x0163), 6 ch, 96000 Hz, 24-bit, ",
       "Renderer.CodecName = \"Windows Media Audio 9 Lossless\""},
      {"pro_48000_2_24", "sub-stream   0: WMA 9 Professional (0x0162), 2 ch, 48000 Hz, 24-bit, ",
       "Renderer.CodecName = \"Windows Media Audio 9 Professional\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayRun list = RunKvxPlay("--list " + Quoted(VariantPath(c.name)));
    EXPECT_EQ(0, list.status) << list.all();
    EXPECT_NE(std::string::npos, list.output.find(c.line)) << list.output;
    const std::string wavPath = TempPath(std::string(c.name) + ".wav");
    PlayRun stats = RunKvxPlay(Quoted(VariantPath(c.name)) + " -o " + Quoted(wavPath) + " --stats");
    std::remove(wavPath.c_str());
    EXPECT_EQ(0, stats.status) << stats.all();
    EXPECT_NE(std::string::npos, stats.output.find(c.line)) << stats.output;
    EXPECT_NE(std::string::npos, stats.output.find(c.codec)) << stats.output;
  }
}

// Headers the decoders refuse: one line that says what the stream is and
// why, status 1, and no output file.
TEST(KvxPlayVariants, WhatTheDecodersDoNotTakeIsRefusedAtTheHeaderInOneLine) {
  struct Case {
    const char* name;
    const char* says;
  };
  const Case cases[] = {
      {"refused_standard_6ch",
       "sub-stream 0 is WMA 9 (format tag 0x0161), 6 ch, 44100 Hz, 16-bit: the WMA 9 decoder "
       "takes mono or stereo only"},
      {"refused_standard_96k",
       "sub-stream 0 is WMA 9 (format tag 0x0161), 2 ch, 96000 Hz, 16-bit: the WMA 9 decoder "
       "takes 8000 to 48000 Hz"},
      {"refused_lossless_20bit",
       "sub-stream 0 is WMA 9 Lossless (format tag 0x0163), 2 ch, 48000 Hz, 20-bit: the WMA 9 "
       "Lossless decoder takes 16- and 24-bit sources only"},
      {"refused_lossless_10ch",
       "sub-stream 0 is WMA 9 Lossless (format tag 0x0163), 10 ch, 48000 Hz, 16-bit: the WMA 9 "
       "Lossless decoder takes 1 to 8 channels, counted in the channel mask (0x3FF here, 10)"},
      {"refused_lossless_no_rate",
       "sub-stream 0 gives 0 average bytes per second, which no stream has: its format record is "
       "damaged"},
      {"refused_pro_10ch",
       "sub-stream 0 is WMA 9 Professional (format tag 0x0162), 10 ch, 48000 Hz, 16-bit: the "
       "WMA 9 Professional decoder takes 1 to 8 channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wavPath = TempPath(std::string(c.name) + ".wav");
    PlayRun run = RunKvxPlay(Quoted(VariantPath(c.name)) + " -o " + Quoted(wavPath));
    EXPECT_EQ(1, run.status) << run.all();
    EXPECT_EQ("kvx-play: " + VariantPath(c.name) + ": " + c.says + "\n", run.errors);
    EXPECT_EQ("", run.output);
    EXPECT_NE(0, access(wavPath.c_str(), F_OK)) << "nothing written";
    std::remove(wavPath.c_str());
  }
}

}  // namespace
}  // namespace kvx::testing
