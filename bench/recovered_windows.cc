// recovered_windows.cc: kvx-recovered-windows, how much of a clean decode a
// damaged decode still holds, in 20 ms windows, as the damaged-file sweep
// counts it (bench/damage_sweep.sh).
//
//   kvx-recovered-windows RATE CHANNELS CLEAN DAMAGED
//
// CLEAN and DAMAGED are 16-bit interleaved PCM, raw or WAV (its data chunk),
// each as a sink would play it: sample 0 at time 0, silence where nothing
// was given. Each 20 ms window of CLEAN is recovered when DAMAGED holds the
// same audio at the same place, give or take a millisecond (a time line
// re-anchored on a packet's whole-ms time may move by that much): shifted
// by up to a millisecond, the difference carries at most 1 % of the
// window's energy (20 dB below it). A window of near silence is recovered
// by near silence. Prints "WINDOWS RECOVERED" on one line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A window whose mean square lies below this (an RMS of 8 of 32768) is
// near silence.
constexpr double kSilentMeanSquare = 64.0;
// The difference may carry this share of the window's energy.
constexpr double kMaxErrorShare = 0.01;

bool ReadPcm(const char* path, std::vector<int16_t>* samples) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0, size = bytes.size();
  if (size >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
      std::memcmp(bytes.data() + 8, "WAVE", 4) == 0) {
    // The chunks after the RIFF header, up to "data"; a streamed WAV may
    // leave its sizes open, so the data runs to the end of the file.
    size_t at = 12;
    start = size;
    while (at + 8 <= size) {
      uint32_t length = 0;
      std::memcpy(&length, bytes.data() + at + 4, 4);
      if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
        start = at + 8;
        break;
      }
      at += 8 + static_cast<size_t>(length) + (length & 1);
    }
  }
  samples->resize((size - std::min(start, size)) / 2);
  if (!samples->empty()) std::memcpy(samples->data(), bytes.data() + start, samples->size() * 2);
  return true;
}

double MeanSquare(const int16_t* at, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(at[i]) * at[i];
  return count != 0 ? sum / static_cast<double>(count) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kvx-recovered-windows RATE CHANNELS CLEAN DAMAGED\n");
    return 2;
  }
  const long rate = std::strtol(argv[1], nullptr, 10);
  const long channels = std::strtol(argv[2], nullptr, 10);
  if (rate < 1000 || rate > 384000 || channels < 1 || channels > 8) {
    std::fprintf(stderr, "kvx-recovered-windows: rate or channel count out of range\n");
    return 2;
  }
  std::vector<int16_t> clean, damaged;
  if (!ReadPcm(argv[3], &clean) || !ReadPcm(argv[4], &damaged)) {
    std::fprintf(stderr, "kvx-recovered-windows: cannot read %s\n",
                 clean.empty() ? argv[3] : argv[4]);
    return 2;
  }
  const size_t ch = static_cast<size_t>(channels);
  const size_t window = static_cast<size_t>(rate / 50) * ch;  // 20 ms
  const long reach = (rate + 999) / 1000;                     // 1 ms, in frames
  const size_t windows = clean.size() / window;
  size_t recovered = 0;
  for (size_t w = 0; w < windows; ++w) {
    const int16_t* ref = clean.data() + w * window;
    const double energy = MeanSquare(ref, window);
    for (long shift = -reach; shift <= reach; ++shift) {
      const long first = static_cast<long>(w * window) + shift * channels;
      if (first < 0 || static_cast<size_t>(first) + window > damaged.size()) continue;
      const int16_t* got = damaged.data() + first;
      bool match;
      if (energy < kSilentMeanSquare) {
        match = MeanSquare(got, window) < kSilentMeanSquare;
      } else {
        double error = 0;
        for (size_t i = 0; i < window; ++i) {
          const double d = static_cast<double>(got[i]) - ref[i];
          error += d * d;
        }
        match = error / static_cast<double>(window) <= kMaxErrorShare * energy;
      }
      if (match) {
        ++recovered;
        break;
      }
    }
  }
  std::printf("%zu %zu\n", windows, recovered);
  return 0;
}
