// wav_writer_test.cc: kvx-play's WAV writer on its own: a file stays plain
// WAV while it is small and is RF64 past what WAV's 32-bit sizes hold. The
// switch is libsndfile's own (its automatic downgrade at close); what is
// tested here without writing 4 GB is that both forms come out whole, the
// RF64 one by turning the downgrade off.
#include "tools/kvx-play/wav_writer.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/kvx_play_run.h"

namespace kvx::testing {
namespace {

TEST(WavWriter, SmallFilesArePlainWavAndTheRf64FormReadsBackTheSame) {
  std::vector<int16_t> samples(2 * 44100);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 37);
  struct Case {
    bool downgrade;
    const char* magic;
  };
  for (const Case& c : {Case{true, "RIFF"}, Case{false, "RF64"}}) {
    SCOPED_TRACE(c.magic);
    const std::string path = TempPath(std::string("writer_") + c.magic + ".wav");
    play::WavStream wav(path, c.downgrade);
    std::string error;
    ASSERT_TRUE(wav.Open(2, 44100, &error)) << error;
    // In pieces of odd sizes, as a device plays them.
    for (size_t at = 0; at < samples.size();) {
      const size_t count = std::min<size_t>(samples.size() - at, 2 * 333);
      ASSERT_TRUE(wav.Write(samples.data() + at, count, &error)) << error;
      at += count;
    }
    ASSERT_TRUE(wav.Close(&error)) << error;
    EXPECT_EQ(c.magic, ReadBytes(path).substr(0, 4));
    Wav back;
    ASSERT_TRUE(ReadWav(path, &back));
    EXPECT_EQ(2, back.channels);
    EXPECT_EQ(44100, back.rate);
    EXPECT_EQ(samples, back.samples);
    std::remove(path.c_str());
  }
}

TEST(WavWriter, AFailedSessionLeavesNoFileAndAnUnwritablePathNamesItself) {
  const std::string path = TempPath("abandoned.wav");
  play::WavStream wav(path);
  std::string error;
  ASSERT_TRUE(wav.Open(1, 8000, &error)) << error;
  const int16_t silence[100] = {};
  ASSERT_TRUE(wav.Write(silence, 100, &error));
  wav.Abandon();
  EXPECT_EQ("", ReadBytes(path));
  play::WavStream nowhere("/nonexistent/dir/x.wav");
  EXPECT_FALSE(nowhere.Open(1, 8000, &error));
  EXPECT_NE(std::string::npos, error.find("/nonexistent/dir/x.wav: No such file or directory"))
      << error;
}

}  // namespace
}  // namespace kvx::testing
