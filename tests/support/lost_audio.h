// lost_audio.h: how much audio a decode with lost packets lost against the
// clean decode of the same stream, both laid out on one time line from 0
// (a recording, or an element's output from its first buffer). Header-only,
// for the player's and the element's tests of lost packets.
//
// The output is cut into 5 ms slices. A slice is recovered when it is the
// clean decode's exactly, moved by at most a millisecond and a frame either
// way (after a gap the renderer places the audio at the next packet's
// whole-ms time); a slice that is not is lost, and silent when it holds
// nothing but zeros where the clean decode has sound. A slice that reaches
// past the end of the clean decode is neither.
#ifndef KVX_TESTS_SUPPORT_LOST_AUDIO_H_
#define KVX_TESTS_SUPPORT_LOST_AUDIO_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvx {
namespace testing {

struct LostAudio {
  size_t sliceFrames = 0;
  size_t lostSlices = 0;
  size_t silentSlices = 0;
  // Each run of consecutive lost slices, in slices, in order.
  std::vector<size_t> runs;
  // The first slice of the last run (the audio after it is recovered).
  size_t lastRunStart = 0;
  double LostMs(int rate) const { return 1000.0 * lostSlices * sliceFrames / rate; }
  double SilentMs(int rate) const { return 1000.0 * silentSlices * sliceFrames / rate; }
};

inline LostAudio AccountLostAudio(const std::vector<int16_t>& clean,
                                  const std::vector<int16_t>& got, int rate, int channels) {
  LostAudio account;
  const size_t ch = static_cast<size_t>(channels);
  account.sliceFrames = static_cast<size_t>(rate) / 200;
  const size_t slice = account.sliceFrames * ch;
  const int reach = rate / 1000 + 1;
  size_t run = 0;
  for (size_t at = 0; at + slice <= std::min(got.size(), clean.size()); at += slice) {
    bool recovered = false;
    for (int shift = -reach; shift <= reach && !recovered; ++shift) {
      const int64_t from = static_cast<int64_t>(at) + int64_t{shift} * channels;
      if (from < 0 || static_cast<size_t>(from) + slice > clean.size()) continue;
      recovered = std::equal(got.begin() + static_cast<std::ptrdiff_t>(at),
                             got.begin() + static_cast<std::ptrdiff_t>(at + slice),
                             clean.begin() + from);
    }
    if (recovered) {
      if (run > 0) account.runs.push_back(run);
      run = 0;
      continue;
    }
    if (run == 0) account.lastRunStart = at / slice;
    ++run;
    ++account.lostSlices;
    const auto begin = got.begin() + static_cast<std::ptrdiff_t>(at);
    const auto cleanBegin = clean.begin() + static_cast<std::ptrdiff_t>(at);
    if (std::all_of(begin, begin + static_cast<std::ptrdiff_t>(slice), [](int16_t v) { return v == 0; }) &&
        !std::all_of(cleanBegin, cleanBegin + static_cast<std::ptrdiff_t>(slice),
                     [](int16_t v) { return v == 0; })) {
      ++account.silentSlices;
    }
  }
  if (run > 0) account.runs.push_back(run);
  return account;
}

}  // namespace testing
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_LOST_AUDIO_H_
