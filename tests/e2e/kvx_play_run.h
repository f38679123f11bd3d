// kvx_play_run.h: running the built kvx-play from a test, as a user runs
// it, and reading back what it writes (the WAV files through wav_file.h).
// Header-only, for the end-to-end tests.
#ifndef KVX_TESTS_E2E_KVX_PLAY_RUN_H_
#define KVX_TESTS_E2E_KVX_PLAY_RUN_H_

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/wav_file.h"
#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx::testing {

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
