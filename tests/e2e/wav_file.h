// wav_file.h: reading back a WAV file that kvx-play wrote, through
// libsndfile. Header-only, for the end-to-end tests.
#ifndef KVX_TESTS_E2E_WAV_FILE_H_
#define KVX_TESTS_E2E_WAV_FILE_H_

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvx::testing {

struct Wav {
  int channels = 0;
  int rate = 0;
  std::vector<int16_t> samples;
};

// False when there is no such file, or it holds fewer frames than it says.
inline bool ReadWav(const std::string& path, Wav* wav) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return false;
  wav->channels = info.channels;
  wav->rate = info.samplerate;
  wav->samples.resize(static_cast<size_t>(info.frames * info.channels));
  sf_count_t got = sf_readf_short(file, wav->samples.data(), info.frames);
  sf_close(file);
  return got == info.frames;
}

// The samples alone; empty when there is no such file.
inline std::vector<int16_t> WavSamples(const std::string& path) {
  Wav wav;
  ReadWav(path, &wav);
  return std::move(wav.samples);
}

}  // namespace kvx::testing

#endif  // KVX_TESTS_E2E_WAV_FILE_H_
