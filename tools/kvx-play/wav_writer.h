// wav_writer.h: writes what a simulated device played as a 16-bit PCM WAV
// file, or streams it to a pipe, through libsndfile, as the device plays it.
//
// A file is opened as RF64 with libsndfile's automatic downgrade: it is a
// WAV (RIFF) file when it closes under 4 GB, and RF64 (the 64-bit sizes WAV
// cannot hold) past that. Its header is then rewritten (RewriteWavHeader):
// the plain PCM record for up to two channels, which every reader takes, and
// the extensible one with the channel mask above two; a pipe gets the same
// record. Standard output ("-") cannot seek back to the
// header, and how much a device will play is not known before it has
// played it, so there (and for any output given by name that cannot seek)
// the WAV goes out as it is written with its sizes left open (0xFFFFFFFF),
// as ffmpeg and sox write WAV to a pipe: a reader takes the data to the end
// of the stream.
//
// The samples: libsndfile writes the header and counts the data, through
// an output of the stream's own (its virtual I/O); the data's bytes are not
// copied on the way. Samples that lie in a buffer nobody changes (the host
// buffer the device played them from) are held by reference until they are
// written; others are copied once. They go out gathered, a few hundred ms
// in one write (writev), not one write for each stretch a device plays.
//
// One owner; the caller serialises the calls.
#ifndef KVX_TOOLS_KVX_PLAY_WAV_WRITER_H_
#define KVX_TOOLS_KVX_PLAY_WAV_WRITER_H_

#include <sndfile.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "contract/com_ref.h"
#include "contract/interfaces.h"

namespace kvx::play {

class WavStream {
 public:
  // `path`: a file, or "-" for standard output. `rf64Downgrade` false keeps
  // a file RF64 at any size (for a test of the RF64 path with little data).
  explicit WavStream(std::string path, bool rf64Downgrade = true);
  ~WavStream();
  WavStream(const WavStream&) = delete;
  WavStream& operator=(const WavStream&) = delete;

  // Creates the file for `channels` channels at `rate`; above two, the
  // header names the speakers of `channelMask` (0: the usual ones for that
  // many channels). False with a one-line reason in `error`.
  bool Open(uint32_t channels, uint32_t rate, std::string* error, uint32_t channelMask = 0);
  // Appends interleaved samples, whole frames. With a `holder`, the
  // samples lie in that buffer, which nobody changes: it is held until they
  // are written, and nothing is copied; without, they are copied. False
  // with a reason.
  bool Write(const int16_t* samples, size_t count, std::string* error,
             IBuffer* holder = nullptr);
  // Finishes the header (for a pipe: sends what is pending). False with a
  // reason. Closing one that was never opened does nothing.
  bool Close(std::string* error);
  // Gives up on the WAV, for a session that failed: closes it and removes
  // the file (a regular file only: not a device such as /dev/null); for a
  // pipe, stops writing.
  void Abandon();

  bool is_open() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }
  int64_t frames() const { return frames_; }

 private:
  struct Output;
  std::string Shown() const;
  // The reason of a failed write or close, in one line.
  std::string Reason(int closed) const;
  // Hands the run of samples gathered so far to libsndfile.
  bool HandRun(std::string* error);
  // Writes what is gathered.
  bool Flush(std::string* error);

  const std::string path_;
  const bool rf64Downgrade_;
  uint32_t channels_ = 0;
  uint32_t rate_ = 0;
  uint32_t channelMask_ = 0;
  int64_t frames_ = 0;             // frames written
  std::unique_ptr<Output> output_;  // where libsndfile writes
  SNDFILE* file_ = nullptr;
  // What the gathered data points into, kept until it is written: the
  // holders' buffers, and copies of samples that had none.
  std::vector<ComRef<IBuffer>> held_;
  std::vector<std::vector<int16_t>> copies_;
  // Samples not yet handed to libsndfile: one run that lies in one piece of
  // memory (of `runHolder_`, when it has one).
  const int16_t* run_ = nullptr;
  size_t runCount_ = 0;
  IBuffer* runHolder_ = nullptr;
};

// Rewrites the start of a WAV or RF64 file as libsndfile wrote it (`header`:
// from its first byte to at least its data chunk's header), in place and at
// the same length, so that the data stays where it is: the wave format
// record for `channels` channels of 16 bits at `rate` (plain up to two,
// extensible with `channelMask` above) first after the RIFF header (after
// the ds64 chunk in an RF64 file), then one JUNK chunk over whatever else
// stood before the data chunk. False, and nothing changed, for bytes that
// are not such a header or leave no room for it.
bool RewriteWavHeader(std::vector<unsigned char>& header, uint32_t channels, uint32_t rate,
                      uint32_t channelMask);

// The file for the index-th file of a session: FILE.wav for the first,
// FILE-2.wav for the second, and so on.
std::string StreamFileName(const std::string& first, size_t index);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_WAV_WRITER_H_
