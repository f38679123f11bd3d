// fixture_paths.h: where a test binary finds the WMA fixtures, the
// reference decoder and the decoder library of its own build tree, and how
// it runs a command for its output. Header-only, for the codec and
// front-end tests.
//
// Test binaries live in the build tree's bin/; the fixtures are generated
// into its fixtures/ (tests/support/wma_fixtures/make_fixtures.sh), kvx-refdecode is built
// into bin/ and wma9.so into lib/codecs/.
#ifndef KVX_TESTS_SUPPORT_WMA_FIXTURES_FIXTURE_PATHS_H_
#define KVX_TESTS_SUPPORT_WMA_FIXTURES_FIXTURE_PATHS_H_

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kvx {
namespace testing {

// The build tree: the folder above the running binary's bin/.
inline std::string BuildTreeDir() {
  char path[4096] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe(path, n > 0 ? static_cast<size_t>(n) : 0);
  std::string bin = exe.substr(0, exe.rfind('/'));
  return bin.substr(0, bin.rfind('/'));
}

inline std::string FixturePath(const std::string& name) {
  return BuildTreeDir() + "/fixtures/" + name;
}

inline std::string RefDecodePath() { return BuildTreeDir() + "/bin/kvx-refdecode"; }

inline std::string CodecLibraryPath() { return BuildTreeDir() + "/lib/codecs/wma9.so"; }

// Runs `command` through the shell and returns what it wrote to standard
// output; `status` receives its exit status (-1 when it could not run).
inline std::vector<uint8_t> CommandOutput(const std::string& command, int* status = nullptr) {
  std::vector<uint8_t> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.insert(out.end(), chunk, chunk + n);
  int rc = pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

inline std::string CommandText(const std::string& command, int* status = nullptr) {
  std::vector<uint8_t> out = CommandOutput(command, status);
  return std::string(out.begin(), out.end());
}

}  // namespace testing
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_WMA_FIXTURES_FIXTURE_PATHS_H_
