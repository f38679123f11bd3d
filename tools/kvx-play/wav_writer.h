// wav_writer.h: writes what a simulated device played as a 16-bit PCM WAV
// file (or to standard output), through libsndfile.
#ifndef KVX_TOOLS_KVX_PLAY_WAV_WRITER_H_
#define KVX_TOOLS_KVX_PLAY_WAV_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kvx::play {

// Writes interleaved samples of `channels` channels at `rate` to `path`
// ("-" for standard output). False with a one-line reason in `error`.
bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, uint32_t channels,
              uint32_t rate, std::string* error);

// The file for the index-th audio stream of a session: FILE.wav for the
// first, FILE-2.wav for the second, and so on.
std::string StreamFileName(const std::string& first, size_t index);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_WAV_WRITER_H_
