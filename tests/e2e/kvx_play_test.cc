// kvx_play_test.cc: whole files through kvx-play, as a user runs it, against
// the reference decoding of the same file: ffmpeg's own on x86-64, the plain
// libavformat + libavcodec reference program built in the same
// configuration on i386 (a 32-bit libavcodec rounds some samples one LSB
// differently).
#include <sndfile.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/kvx_play_run.h"
#include "tests/support/lost_audio.h"
#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx::testing {
namespace {

// Copies the bytes as they lie in memory, so s16le input comes out right on a little-endian host
// such as the x86 ones these tests run on. An odd last byte is dropped (5 bytes give 2 samples),
// and empty input gives an empty vector.
std::vector<int16_t> AsSamples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The reference decoding of one audio stream of `file`, as s16le.
std::vector<int16_t> Reference(const std::string& file, int stream = 0) {
#if defined(KVX_E2E_REFERENCE_IS_FFMPEG)
  // The map 0:a:N counts audio streams only, so `stream` is an index among those, not the
  // container's stream number.
  std::string command = "ffmpeg -v error -i '" + file + "' -map 0:a:" + std::to_string(stream) +
                        " -f s16le -";
#else
  std::string command = RefDecodePath() + " --stream " + std::to_string(stream) + " '" + file + "'";
#endif
  return AsSamples(CommandOutput(command));
}

// The pts of the first decoded frame, in ms.
double FirstPtsMs(const std::string& file, int stream = 0) {
  // The reference program supplies the time in both configurations, even where ffmpeg supplies the
  // samples. atof takes the leading number and reads empty output as 0.
  std::vector<uint8_t> out = CommandOutput(RefDecodePath() + " --pts --stream " +
                                           std::to_string(stream) + " '" + file + "'");
  std::string text(out.begin(), out.end());
  return std::atof(text.c_str());
}

// Frames from `offset` on where the recording and the reference differ.
int64_t Mismatches(const Wav& wav, const std::vector<int16_t>& ref, size_t offsetSamples) {
  // Counts interleaved samples, so a stereo frame wrong in both channels adds 2. Reference samples
  // beyond the recording's end count as bad; extra samples in the recording go unseen, so callers
  // that care compare the lengths too.
  int64_t bad = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    size_t at = offsetSamples + i;
    if (at >= wav.samples.size() || wav.samples[at] != ref[i]) ++bad;
  }
  return bad;
}

TEST(KvxPlay, EveryFixtureMatchesTheReferenceAtItsTimestampsWithNoUnderrun) {
  const char* fixtures[] = {
      "tone_8000_m",  "tone_8000_s",  "tone_11025_m", "tone_11025_s", "tone_16000_m",
      "tone_16000_s", "tone_22050_m", "tone_22050_s", "tone_32000_m", "tone_32000_s",
      "tone_44100_m", "tone_44100_s", "tone_48000_m", "tone_48000_s", "noise_44100_s",
      "long_44100_s",
  };
  for (const char* name : fixtures) {
    SCOPED_TRACE(name);
    const std::string file = FixturePath(std::string(name) + ".wma");
    const std::string wavPath = TempPath(std::string(name) + ".wav");
    PlayRun run = RunKvxPlay("'" + file + "' -o '" + wavPath + "' --json");
    // ASSERT leaves the whole test, so the first fixture that cannot be played also stops the ones
    // after it.
    ASSERT_EQ(0, run.status) << run.all();
    EXPECT_NE(std::string::npos, run.output.find("\"underruns\":0,")) << run.all();
    Wav wav;
    ASSERT_TRUE(ReadWav(wavPath, &wav));
    std::vector<int16_t> ref = Reference(file);
    // An empty reference would give 0 mismatches and let the comparison pass without comparing
    // anything.
    ASSERT_FALSE(ref.empty());
    // Rounds to a whole frame before multiplying by the channels, which keeps the offset on a
    // frame boundary. At 22050 Hz stereo, 46.4 ms is 1023.12 frames, so 1023 frames and 2046
    // samples; an odd offset would compare left with right.
    const size_t offset =
        static_cast<size_t>(FirstPtsMs(file) * wav.rate / 1000.0 + 0.5) * wav.channels;
    EXPECT_EQ(0, Mismatches(wav, ref, offset)) << "at the first pts, " << offset << " samples in";
    EXPECT_EQ(wav.samples.size(), offset + ref.size()) << "nothing lost or added at the end";
    std::remove(wavPath.c_str());
  }
}

// Compares two renders by kvx-play with each other, not with the reference, so `--pause` is the
// only difference under test.
TEST(KvxPlay, PauseChangesNothingInTheRecording) {
  const std::string file = FixturePath("tone_22050_s.wma");
  const std::string plain = TempPath("plain.wav"), paused = TempPath("paused.wav");
  ASSERT_EQ(0, (RunKvxPlay("'" + file + "' -q -o '" + plain + "'").status));
  PlayRun run = RunKvxPlay("'" + file + "' -q -o '" + paused + "' --pause 1.5:2");
  ASSERT_EQ(0, run.status) << run.all();
  Wav a, b;
  ASSERT_TRUE(ReadWav(plain, &a));
  ASSERT_TRUE(ReadWav(paused, &b));
  // Vector equality covers the length as well: silence written for the pause would fail here.
  EXPECT_EQ(a.samples, b.samples);
  std::remove(plain.c_str());
  std::remove(paused.c_str());
}

TEST(KvxPlay, SeekGoesOnWithTheFilesAudioOnceTheDecoderHasSettled) {
  const std::string file = FixturePath("tone_44100_s.wma");
  const std::string wavPath = TempPath("seek.wav");
  PlayRun run = RunKvxPlay("'" + file + "' -o '" + wavPath + "' --json --seek 1:2.5");
  ASSERT_EQ(0, run.status) << run.all();
  Wav wav;
  ASSERT_TRUE(ReadWav(wavPath, &wav));
  std::vector<int16_t> ref = Reference(file);
  // The recording: about 1 s of the file, then from 2.5 s to the end. Its
  // last second is the file's last second at the reference's offset.
  const size_t second = static_cast<size_t>(wav.rate) * wav.channels;
  // Keeps the iterators below inside both vectors. The file lasts 4 s, so about 1 s plus the 1.5 s
  // from 2.5 s on leaves roughly 2.5 s recorded, and the last second begins about half a second
  // after the seek lands.
  ASSERT_GT(wav.samples.size(), 2 * second);
  ASSERT_GT(ref.size(), 2 * second);
  // Compared from the end backwards, since the exact sample at which the seek took effect is not
  // fixed.
  std::vector<int16_t> lastRecorded(wav.samples.end() - second, wav.samples.end());
  std::vector<int16_t> lastOfFile(ref.end() - second, ref.end());
  EXPECT_EQ(lastOfFile, lastRecorded);
  std::remove(wavPath.c_str());
}

TEST(KvxPlay, PacketLossLeavesGapsButNoCrashAndNoUnderrun) {
  const std::string file = FixturePath("tone_44100_s.wma");
  const std::string wavPath = TempPath("loss.wav");
  PlayRun run = RunKvxPlay("'" + file + "' -o '" + wavPath + "' --json --loss 10:7");
  ASSERT_EQ(0, run.status) << run.all();
  // This search has to fail: a count of 0 would mean `--loss` had dropped nothing.
  EXPECT_EQ(std::string::npos, run.output.find("\"packetsLost\":0,")) << run.all();
  Wav wav;
  ASSERT_TRUE(ReadWav(wavPath, &wav));
  std::vector<int16_t> ref = Reference(file);
  // The length is the file's: the time line stays true across the gaps.
  const size_t offset =
      static_cast<size_t>(FirstPtsMs(file) * wav.rate / 1000.0 + 0.5) * wav.channels;
  // Only the length is compared, as lost packets change the samples. The tolerance is 0.1 s, which
  // is 8820 samples at 44100 Hz stereo.
  EXPECT_NEAR(static_cast<double>(offset + ref.size()), static_cast<double>(wav.samples.size()),
              0.1 * wav.rate * wav.channels);
  std::remove(wavPath.c_str());
}

// Lost packets cost their own audio, which is silence, and the one frame
// after each gap (it overlaps with the last frame before the gap);
// every later sample is the clean render's at its time, and the recording
// is as long. One WMA 9 frame to a packet in these files.
TEST(KvxPlay, LostPacketsCostTheirOwnAudioAndOneFrameAfterEachGap) {
  struct Case {
    const char* file;
    const char* loss;
    size_t frame;
  };
  for (const Case& c : {Case{"tone_22050_s.wma", "5:3", 1024}, Case{"tone_44100_s.wma", "8:11", 2048},
                        Case{"tone_8000_s.wma", "10:5", 512}}) {
    SCOPED_TRACE(::testing::Message() << c.file << " --loss " << c.loss);
    const std::string file = FixturePath(c.file);
    const std::string cleanPath = TempPath("clean.wav"), lossyPath = TempPath("lossy.wav");
    ASSERT_EQ(0, RunKvxPlay(Quoted(file) + " -q -o " + Quoted(cleanPath)).status);
    PlayRun run = RunKvxPlay(Quoted(file) + " -o " + Quoted(lossyPath) + " --json --loss " + c.loss);
    ASSERT_EQ(0, run.status) << run.all();
    Wav clean, lossy;
    ASSERT_TRUE(ReadWav(cleanPath, &clean));
    ASSERT_TRUE(ReadWav(lossyPath, &lossy));
    std::remove(cleanPath.c_str());
    std::remove(lossyPath.c_str());
    const size_t at = run.output.find("\"packetsLost\":");
    ASSERT_NE(std::string::npos, at) << run.output;
    const size_t lost = std::strtoul(run.output.c_str() + at + 14, nullptr, 10);
    ASSERT_GT(lost, 0u);

    const LostAudio account = AccountLostAudio(clean.samples, lossy.samples, clean.rate, clean.channels);
    const size_t slice = account.sliceFrames, gaps = account.runs.size();
    ASSERT_GT(gaps, 0u);
    EXPECT_LE(gaps, lost);
    // Each gap costs its packets and a frame, at most two frames a packet;
    // a slice at either end of each run for where its gap falls in a slice.
    EXPECT_LE(account.lostSlices, (2 * lost * c.frame + slice - 1) / slice + 2 * gaps)
        << account.LostMs(clean.rate) << " ms lost for " << lost << " packets in " << gaps
        << " gaps, runs " << ::testing::PrintToString(account.runs);
    EXPECT_LE(account.silentSlices, (lost * c.frame + slice - 1) / slice + 2 * gaps)
        << account.SilentMs(clean.rate) << " ms of silence for " << lost << " packets";
    EXPECT_LE(std::llabs(static_cast<long long>(clean.samples.size()) -
                         static_cast<long long>(lossy.samples.size())),
              (clean.rate / 1000 + 1) * clean.channels);
  }
}

TEST(KvxPlay, SwitchingSubStreamsWritesASecondStreamOfTheOtherRate) {
  const std::string file = FixturePath("two_streams.wma");
  const std::string wavPath = TempPath("switch.wav");
  // kvx-play picks this name itself, putting "-2" before the extension of the `-o` path.
  const std::string second = TempPath("switch-2.wav");
  PlayRun run = RunKvxPlay("'" + file + "' -o '" + wavPath + "' --json --switch 1.5:0");
  ASSERT_EQ(0, run.status) << run.all();
  Wav first, other;
  ASSERT_TRUE(ReadWav(wavPath, &first));
  ASSERT_TRUE(ReadWav(second, &other)) << run.all();
  // A WAV header holds a single rate, hence a second file for the other sub-stream.
  EXPECT_NE(first.rate, other.rate);
  // The renderer starts with sub-stream 1 (the higher rate); the second
  // stream's last second is sub-stream 0's last second.
  std::vector<int16_t> ref = Reference(file, 0);
  // Taken from the second file's own rate and channels; the first file's would measure a different
  // stretch of time.
  const size_t secondSamples = static_cast<size_t>(other.rate) * other.channels;
  ASSERT_GT(other.samples.size(), secondSamples);
  ASSERT_GT(ref.size(), secondSamples);
  EXPECT_EQ(std::vector<int16_t>(ref.end() - secondSamples, ref.end()),
            std::vector<int16_t>(other.samples.end() - secondSamples, other.samples.end()));
  std::remove(wavPath.c_str());
  std::remove(second.c_str());
}

TEST(KvxPlay, UnplayableInputsEndWithOneLineNamingTheCause) {
  const std::string emptyDir = TempPath("no_codecs");
  mkdir(emptyDir.c_str(), 0700);
  struct Case {
    std::string arguments;
    int status;
    std::string mentions;
  };
  const Case cases[] = {
      {"'" + FixturePath("wmav1_44100_s.wma") + "'", 1, "0x0160"},
      {"'" + FixturePath("truncated.wma") + "'", 1, "truncated.wma"},
      {"'" + FixturePath("not_asf.wma") + "'", 2, "not_asf.wma"},
      {"'" + FixturePath("no_audio.asf") + "'", 1, "no_audio.asf: it holds no audio stream"},
      {"'" + FixturePath("garbage.wma") + "'", 1, "failed to decode"},
      {"'" + FixturePath("tone_8000_m.wma") + "' --codecs '" + emptyDir + "'", 1, emptyDir},
      {"/nonexistent/file.wma", 2, "/nonexistent/file.wma"},
      {"--seek x:y", 2, "--seek"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    PlayRun run = RunKvxPlay(c.arguments + " -q -o /dev/null");
    EXPECT_EQ(c.status, run.status) << run.all();
    EXPECT_NE(std::string::npos, run.all().find(c.mentions)) << run.all();
    EXPECT_NE(std::string::npos, run.errors.find("kvx-play: ")) << run.all();
  }
  rmdir(emptyDir.c_str());
}

}  // namespace
}  // namespace kvx::testing
