// wav_writer.h: writes what a simulated device played as a 16-bit PCM WAV
// file (or to standard output), through libsndfile, as the device plays it.
#ifndef KVX_TOOLS_KVX_PLAY_WAV_WRITER_H_
#define KVX_TOOLS_KVX_PLAY_WAV_WRITER_H_

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvx::play {

// One WAV written piece by piece as its audio arrives. A file is written
// as it goes, and its header's sizes when it is closed. Standard output
// ("-") cannot seek back to the header, and how much a device will play is
// not known before it has played it (underruns, seeks and the end of the
// stream decide), so for "-" the WAV is made in memory and written out
// whole when it is closed.
class WavStream {
 public:
  explicit WavStream(std::string path);
  ~WavStream();
  WavStream(const WavStream&) = delete;
  WavStream& operator=(const WavStream&) = delete;

  // Creates the file for `channels` channels at `rate`. False with a
  // one-line reason in `error`.
  bool Open(uint32_t channels, uint32_t rate, std::string* error);
  // Appends interleaved samples, whole frames. False with a reason.
  bool Write(const int16_t* samples, size_t count, std::string* error);
  // Finishes the header (and for "-" writes the WAV out). False with a
  // reason. Closing one that was never opened does nothing.
  bool Close(std::string* error);
  // Gives up on the WAV, for a session that failed: closes it and removes
  // the file (a regular file only: not a device such as /dev/null), or for
  // "-" drops it unwritten.
  void Abandon();

  bool is_open() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }

 private:
  struct Memory;
  std::string Shown() const;
  // Hands what is pending to libsndfile.
  bool Flush(std::string* error);

  const std::string path_;
  uint32_t channels_ = 0;
  std::unique_ptr<Memory> memory_;  // the WAV being made for "-"
  SNDFILE* file_ = nullptr;
  // Samples gathered into larger pieces: a device plays a few ms at a time,
  // and libsndfile makes one write to the file for each piece it is given.
  std::vector<int16_t> pending_;
};

// The file for the index-th audio stream of a session: FILE.wav for the
// first, FILE-2.wav for the second, and so on.
std::string StreamFileName(const std::string& first, size_t index);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_WAV_WRITER_H_
