// kvx_play_run.h: running the built kvx-play from a test, as a user runs
// it, and reading back the WAV files it writes. Header-only, for the
// end-to-end tests.
#ifndef KVX_TESTS_E2E_KVX_PLAY_RUN_H_
#define KVX_TESTS_E2E_KVX_PLAY_RUN_H_

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx::testing {

struct Wav {
  int channels = 0;
  int rate = 0;
  std::vector<int16_t> samples;
};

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

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string KvxPlay() { return BuildTreeDir() + "/bin/kvx-play"; }

// A path in the test's temporary directory, unique to this process.
inline std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "kvx_e2e_" + std::to_string(getpid()) + "_" + name;
}

inline std::string Quoted(const std::string& path) { return "'" + path + "'"; }

struct PlayRun {
  int status = -1;     // the exit status, or 128 + the signal that ended it
  std::string output;  // standard output
  std::string errors;  // standard error
  std::string all() const { return output + errors; }
};

// Runs kvx-play with `arguments` (shell words) and gathers what it wrote.
inline PlayRun RunKvxPlay(const std::string& arguments) {
  PlayRun run;
  const std::string errors = TempPath("stderr.txt");
  int status = -1;
  std::vector<uint8_t> out =
      CommandOutput(KvxPlay() + " " + arguments + " 2>" + Quoted(errors), &status);
  run.output.assign(out.begin(), out.end());
  run.errors = ReadBytes(errors);
  std::remove(errors.c_str());
  run.status = status < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace kvx::testing

#endif  // KVX_TESTS_E2E_KVX_PLAY_RUN_H_
