// pcm_compare.h: 16-bit PCM against a reference decoding on one time line,
// for the element's tests. Header-only.
//
// The reference (ffmpeg's decoding of a file) starts `offset` samples into
// the time line (its lead-in); a sample at index `at` of the output is the
// reference's sample at `at - offset`.
#ifndef KVX_TESTS_SUPPORT_PCM_COMPARE_H_
#define KVX_TESTS_SUPPORT_PCM_COMPARE_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx {
namespace testing {

// ffmpeg's 16-bit decoding of a fixture's first audio stream.
inline std::vector<int16_t> ReferenceDecoding(const std::string& fixture) {
  std::vector<uint8_t> bytes =
      CommandOutput("ffmpeg -v error -i '" + FixturePath(fixture) + "' -map 0:a:0 -f s16le -");
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Where the reference decoding starts on the time line, in ms (the pts of
// its first frame), and in samples at `rate` and `channels`.
inline double ReferenceStartMs(const std::string& fixture) {
  return std::atof(CommandText(RefDecodePath() + " --pts '" + FixturePath(fixture) + "'").c_str());
}
inline size_t ReferenceOffset(const std::string& fixture, int rate, int channels) {
  return static_cast<size_t>(ReferenceStartMs(fixture) * rate / 1000.0 + 0.5) *
         static_cast<size_t>(channels);
}

// Samples in [fromSample, toSample) of `out` that differ from the reference
// at the same place (a sample the reference does not have counts as one).
inline int64_t Mismatches(const std::vector<int16_t>& out, const std::vector<int16_t>& ref,
                          size_t offset, size_t fromSample, size_t toSample) {
  int64_t bad = 0;
  for (size_t at = fromSample; at < toSample; ++at) {
    if (at >= out.size() || at < offset || at - offset >= ref.size() ||
        out[at] != ref[at - offset]) {
      ++bad;
    }
  }
  return bad;
}

// After a jump in the time line (a gap, a seek) the renderer places the
// audio at the packet's whole-ms time, which may lie up to a ms beside the
// frame where the file has it. The shift, in frames, within one ms either
// way, at which samples [fromSample, toSample) of `out` are the
// reference's exactly; none when there is no such shift.
inline std::optional<int> ShiftToReference(const std::vector<int16_t>& out,
                                           const std::vector<int16_t>& ref, size_t offset,
                                           size_t fromSample, size_t toSample, int rate,
                                           int channels) {
  const int most = rate / 1000 + 1;
  for (int shift = -most; shift <= most; ++shift) {
    const int64_t moved = static_cast<int64_t>(offset) + int64_t{shift} * channels;
    if (moved < 0) continue;
    if (Mismatches(out, ref, static_cast<size_t>(moved), fromSample, toSample) == 0) return shift;
  }
  return std::nullopt;
}

}  // namespace testing
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_PCM_COMPARE_H_
