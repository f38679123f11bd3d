// wav_writer.cc: WAV output through libsndfile, with a virtual I/O of its own.
#include "tools/kvx-play/wav_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace kvx::play {
namespace {

// Data gathered before it is written: about 0.4 s of 44.1 kHz stereo.
constexpr size_t kPendingBytes = 65536;

// The sizes of a WAV header written to a pipe: open, to the end of the
// stream.
constexpr uint32_t kOpenSize = 0xFFFFFFFF;

bool WriteAll(int fd, const unsigned char* bytes, size_t size, int* error) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes every byte `pieces` point at, in order, IOV_MAX pieces a call at
// most; `pieces` is used up.
bool WriteAllVec(int fd, std::vector<iovec>& pieces, int* error) {
  size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
    ssize_t n = writev(fd, pieces.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? errno : EIO;
      return false;
    }
    // Past the pieces written whole, into the one written in part.
    size_t written = static_cast<size_t>(n);
    while (first < pieces.size() && written >= pieces[first].iov_len) {
      written -= pieces[first].iov_len;
      ++first;
    }
    if (written > 0) {
      pieces[first].iov_base = static_cast<unsigned char*>(pieces[first].iov_base) + written;
      pieces[first].iov_len -= written;
    }
  }
  return true;
}

void PutLe32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t GetLe32(const unsigned char* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

void PutLe16(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

// The speakers of the usual layouts, for a stream that names none: front
// left and right, centre, LFE, back left and right, side left and right.
uint32_t StandardMask(uint32_t channels) {
  switch (channels) {
    case 1: return 0x4;    // front centre
    case 2: return 0x3;    // front left, right
    case 3: return 0x7;    // and centre
    case 4: return 0x33;   // front and back, left and right
    case 5: return 0x37;   // 5.0
    case 6: return 0x3F;   // 5.1
    case 7: return 0x70F;  // 6.1: back centre, sides
    case 8: return 0x63F;  // 7.1
    default: return 0;     // no speakers named
  }
}

// The wave format chunk kvx-play writes for 16-bit PCM: the plain record
// for up to two channels, as ffmpeg and sox write it and every reader
// takes; above two, the extensible record with the channel mask, whose
// sub-format is PCM.
std::vector<unsigned char> FormatChunk(uint32_t channels, uint32_t rate, uint32_t mask) {
  const bool extensible = channels > 2;
  std::vector<unsigned char> chunk(extensible ? 48 : 24, 0);
  unsigned char* at = chunk.data();
  std::memcpy(at, "fmt ", 4);
  PutLe32(at + 4, static_cast<uint32_t>(chunk.size() - 8));
  PutLe16(at + 8, extensible ? 0xFFFE : 0x0001);
  PutLe16(at + 10, channels);
  PutLe32(at + 12, rate);
  PutLe32(at + 16, rate * channels * 2);
  PutLe16(at + 20, channels * 2);
  PutLe16(at + 22, 16);
  if (extensible) {
    static const unsigned char kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                    0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                                                    0x00, 0x38, 0x9B, 0x71};
    PutLe16(at + 24, 22);  // the extension's size
    PutLe16(at + 26, 16);  // valid bits per sample
    PutLe32(at + 28, mask != 0 ? mask : StandardMask(channels));
    std::memcpy(at + 32, kPcmSubFormat, sizeof kPcmSubFormat);
  }
  return chunk;
}

}  // namespace

bool RewriteWavHeader(std::vector<unsigned char>& header, uint32_t channels, uint32_t rate,
                      uint32_t channelMask) {
  if (header.size() < 12 || std::memcmp(header.data() + 8, "WAVE", 4) != 0) return false;
  const bool rf64 = std::memcmp(header.data(), "RF64", 4) == 0;
  if (!rf64 && std::memcmp(header.data(), "RIFF", 4) != 0) return false;
  // What is rewritten starts after the RIFF header, and after an RF64
  // file's ds64 chunk (its 64-bit sizes), and ends at the data chunk.
  size_t start = 12;
  if (rf64) {
    if (header.size() < 20 || std::memcmp(header.data() + 12, "ds64", 4) != 0) return false;
    start += 8 + GetLe32(header.data() + 16);
  }
  size_t data = start;
  while (data + 8 <= header.size() && std::memcmp(header.data() + data, "data", 4) != 0) {
    const uint32_t size = GetLe32(header.data() + data + 4);
    data += 8 + size + (size & 1);
  }
  if (data + 8 > header.size()) return false;
  const std::vector<unsigned char> format = FormatChunk(channels, rate, channelMask);
  const size_t room = data - start;
  // The record, then one JUNK chunk over what is left before the data (at
  // least its own 8 bytes), so the data stays where it was written.
  if (room != format.size() && room < format.size() + 8) return false;
  std::memcpy(header.data() + start, format.data(), format.size());
  if (room > format.size()) {
    unsigned char* junk = header.data() + start + format.size();
    std::memcpy(junk, "JUNK", 4);
    PutLe32(junk + 4, static_cast<uint32_t>(room - format.size() - 8));
    std::memset(junk + 8, 0, room - format.size() - 8);
  }
  return true;
}

namespace {

// Rewrites the header of the finished WAV file at `path` (RewriteWavHeader).
bool RewriteFileHeader(const std::string& path, uint32_t channels, uint32_t rate, uint32_t mask,
                       int* error) {
  // A device written as a file (/dev/null) keeps nothing to rewrite.
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return true;
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  // libsndfile's headers end well within this.
  std::vector<unsigned char> header(512);
  const ssize_t got = pread(fd, header.data(), header.size(), 0);
  bool ok = got > 0;
  if (ok) {
    header.resize(static_cast<size_t>(got));
    ok = RewriteWavHeader(header, channels, rate, mask) &&
         pwrite(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
  }
  if (!ok) *error = errno != 0 ? errno : EIO;
  if (close(fd) != 0 && ok) {
    *error = errno;
    ok = false;
  }
  return ok;
}

}  // namespace

// Where libsndfile writes: its view of a file, or of a stream that cannot
// seek back (a pipe, standard output).
//
// A file gets every write at the place libsndfile seeks to. A stream holds
// the header libsndfile writes at open back until the data starts, then
// sends it with its RIFF and data sizes opened; from then on what is
// written at the end goes out, and what is written back over bytes already
// sent (the header's sizes, when it closes) is dropped.
//
// While the stream appends samples (Gather), what libsndfile writes from
// inside them at the end is not copied but kept as a pointer into them,
// and written with the others at the next Flush; the caller keeps the
// samples until then.
struct WavStream::Output {
  Output(int fd, bool streamed, bool ownsFd) : fd(fd), streamed(streamed), ownsFd(ownsFd) {}
  ~Output() {
    if (ownsFd) close(fd);
  }

  static sf_count_t Length(void* user) { return static_cast<Output*>(user)->length; }
  static sf_count_t Seek(sf_count_t offset, int whence, void* user) {
    auto* o = static_cast<Output*>(user);
    const sf_count_t base = whence == SEEK_CUR ? o->position : whence == SEEK_END ? o->length : 0;
    if (base + offset < 0) return -1;
    o->position = base + offset;
    return o->position;
  }
  static sf_count_t Read(void*, sf_count_t, void*) { return 0; }
  static sf_count_t Tell(void* user) { return static_cast<Output*>(user)->position; }
  static sf_count_t Write(const void* ptr, sf_count_t count, void* user) {
    auto* o = static_cast<Output*>(user);
    return o->Put(static_cast<const unsigned char*>(ptr), count) ? count : 0;
  }

  void Gather(const void* from, size_t size) {
    gatherBegin = static_cast<const unsigned char*>(from);
    gatherEnd = gatherBegin + size;
  }
  void EndGather() { gatherBegin = gatherEnd = nullptr; }

  bool Put(const unsigned char* bytes, sf_count_t count) {
    if (bytes >= gatherBegin && bytes + count <= gatherEnd && position == length) {
      pending.push_back(iovec{const_cast<unsigned char*>(bytes), static_cast<size_t>(count)});
      pendingBytes += static_cast<size_t>(count);
      position += count;
      length = position;
      return true;
    }
    if (!Flush()) return false;
    if (streamed) {
      if (!PutStreamed(bytes, count)) return false;
    } else {
      if (!SeekFile(position) || !WriteAll(fd, bytes, static_cast<size_t>(count), &error)) {
        return false;
      }
      fileAt = position + count;
    }
    position += count;
    length = std::max(length, position);
    return true;
  }

  // A stream's write at `position`.
  bool PutStreamed(const unsigned char* bytes, sf_count_t count) {
    if (!streaming) {
      const size_t end = static_cast<size_t>(position + count);
      if (end > header.size()) header.resize(end);
      std::memcpy(header.data() + position, bytes, static_cast<size_t>(count));
      return true;
    }
    // Only what lies past the bytes already sent can still go out.
    const sf_count_t skip = std::clamp<sf_count_t>(sent - position, 0, count);
    if (position + skip == sent && skip < count) {
      if (!WriteAll(fd, bytes + skip, static_cast<size_t>(count - skip), &error)) return false;
      sent += count - skip;
    }
    return true;
  }

  // Sends a stream's header held back, made kvx-play's own
  // (RewriteWavHeader), its RIFF and data sizes opened.
  bool Start() {
    if (!streamed || streaming) return true;
    (void)RewriteWavHeader(header, channels, rate, mask);
    if (header.size() >= 12) PutLe32(header.data() + 4, kOpenSize);
    for (size_t at = 12; at + 8 <= header.size();) {
      const uint32_t size = GetLe32(header.data() + at + 4);
      if (std::memcmp(header.data() + at, "data", 4) == 0) {
        PutLe32(header.data() + at + 4, kOpenSize);
        break;
      }
      at += 8 + size + (size & 1);
    }
    streaming = true;
    if (!WriteAll(fd, header.data(), header.size(), &error)) return false;
    sent = static_cast<sf_count_t>(header.size());
    return true;
  }

  // Moves a file's offset to `at`, unless it is there.
  bool SeekFile(sf_count_t at) {
    if (fileAt == at) return true;
    if (lseek(fd, at, SEEK_SET) < 0) {
      error = errno;
      fileAt = -1;
      return false;
    }
    fileAt = at;
    return true;
  }

  // Writes what was gathered, where it belongs: at the end.
  bool Flush() {
    if (pending.empty()) return true;
    const sf_count_t at = length - static_cast<sf_count_t>(pendingBytes);
    if (streamed ? !Start() : !SeekFile(at)) return false;
    const bool ok = WriteAllVec(fd, pending, &error);
    if (ok && streamed) sent += static_cast<sf_count_t>(pendingBytes);
    fileAt = ok && !streamed ? length : -1;
    DropPending();
    return ok;
  }
  void DropPending() {
    pending.clear();
    pendingBytes = 0;
  }

  const int fd;
  const bool streamed;  // cannot seek back: standard output, a pipe
  const bool ownsFd;
  uint32_t channels = 0, rate = 0, mask = 0;  // the format a stream's header is rewritten to
  std::vector<unsigned char> header;  // a stream's: what libsndfile wrote before the data
  bool streaming = false;              // a stream's header has gone out
  sf_count_t sent = 0;                 // bytes written to a stream
  sf_count_t position = 0;             // libsndfile's idea of where it writes
  sf_count_t length = 0;               // how far it has written
  sf_count_t fileAt = 0;               // a file's own offset; -1 when not known
  int error = 0;                       // errno of a failed write
  const unsigned char* gatherBegin = nullptr;  // the samples being appended
  const unsigned char* gatherEnd = nullptr;
  std::vector<iovec> pending;  // gathered, not yet written, in order
  size_t pendingBytes = 0;
  SF_VIRTUAL_IO io{Length, Seek, Read, Write, Tell};
};

WavStream::WavStream(std::string path, bool rf64Downgrade)
    : path_(std::move(path)), rf64Downgrade_(rf64Downgrade) {}

WavStream::~WavStream() {
  if (file_ != nullptr) sf_close(file_);
}

std::string WavStream::Shown() const { return path_ == "-" ? "standard output" : path_; }

bool WavStream::Open(uint32_t channels, uint32_t rate, std::string* error, uint32_t channelMask) {
  if (channels == 0 || rate == 0) {
    *error = "no audio format to write " + Shown() + " in";
    return false;
  }
  if (file_ != nullptr) {
    *error = Shown() + " is already open";
    return false;
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(channels);
  errno = 0;
  if (path_ == "-") {
    output_ = std::make_unique<Output>(STDOUT_FILENO, true, false);
  } else {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      *error = "cannot write " + Shown() + ": " + std::strerror(errno);
      return false;
    }
    // An output that cannot seek back to the header is written as a
    // stream.
    output_ = std::make_unique<Output>(fd, lseek(fd, 0, SEEK_CUR) < 0, true);
  }
  // A stream's header is of the same size as the one rewritten into it.
  info.format = (output_->streamed ? (channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV)
                                   : SF_FORMAT_RF64) |
                SF_FORMAT_PCM_16;
  output_->channels = channels;
  output_->rate = rate;
  output_->mask = channelMask;
  file_ = sf_open_virtual(&output_->io, SFM_WRITE, &info, output_.get());
  if (file_ != nullptr && !output_->streamed && rf64Downgrade_) {
    sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  }
  if (file_ == nullptr) {
    *error = "cannot write " + Shown() + ": " +
             (output_->error != 0 ? std::strerror(output_->error) : sf_strerror(nullptr));
    output_.reset();
    return false;
  }
  channels_ = channels;
  rate_ = rate;
  channelMask_ = channelMask;
  return true;
}

std::string WavStream::Reason(int closed) const {
  if (output_ && output_->error != 0) return std::strerror(output_->error);
  if (closed != 0) return sf_error_number(closed);
  return file_ != nullptr ? sf_strerror(file_) : "unknown error";
}

bool WavStream::Write(const int16_t* samples, size_t count, std::string* error,
                      IBuffer* holder) {
  if (file_ == nullptr) {
    *error = "cannot write " + Shown() + ": it is not open";
    return false;
  }
  if (count / channels_ == 0) return true;
  // A stretch that goes on where the last one of the same buffer ended (a
  // block played over several steps) lengthens the run.
  if (holder != nullptr && holder == runHolder_ && samples == run_ + runCount_) {
    runCount_ += count;
  } else {
    if (!HandRun(error)) return false;
    // What libsndfile hands on from these samples is kept as pointers into
    // them until the next flush: they must stay where they are until then.
    const int16_t* data = samples;
    if (holder != nullptr) {
      held_.push_back(ComRef<IBuffer>::Retain(holder));
    } else {
      copies_.emplace_back(samples, samples + count);
      data = copies_.back().data();
    }
    run_ = data;
    runCount_ = count;
    runHolder_ = holder;
  }
  return output_->pendingBytes + runCount_ * sizeof(int16_t) < kPendingBytes || Flush(error);
}

bool WavStream::HandRun(std::string* error) {
  if (runCount_ == 0) return true;
  const sf_count_t frames = static_cast<sf_count_t>(runCount_ / channels_);
  output_->Gather(run_, runCount_ * sizeof(int16_t));
  const sf_count_t written = sf_writef_short(file_, run_, frames);
  output_->EndGather();
  run_ = nullptr;
  runCount_ = 0;
  runHolder_ = nullptr;
  if (written != frames) {
    *error = "cannot write " + Shown() + ": " + Reason(0);
    return false;
  }
  frames_ += frames;
  return true;
}

bool WavStream::Flush(std::string* error) {
  if (!HandRun(error)) return false;
  const bool ok = output_->Flush() && output_->Start();
  held_.clear();
  copies_.clear();
  if (!ok) *error = "cannot write " + Shown() + ": " + Reason(0);
  return ok;
}

bool WavStream::Close(std::string* error) {
  if (file_ == nullptr) return true;
  if (!Flush(error)) {
    Abandon();
    return false;
  }
  // Closing writes the header's sizes; a failure there is a file that
  // could not be finished.
  const int closed = sf_close(file_);
  file_ = nullptr;
  if (closed != 0 || output_->error != 0) {
    *error = "cannot finish " + Shown() + ": " + Reason(closed);
    output_.reset();
    return false;
  }
  const bool streamed = output_->streamed;
  output_.reset();
  // libsndfile writes the extensible record (and a fact chunk) into every
  // file it may make RF64; the header is made kvx-play's own.
  int rewriteError = 0;
  if (!streamed && !RewriteFileHeader(path_, channels_, rate_, channelMask_, &rewriteError)) {
    *error = "cannot finish " + Shown() + ": " + std::strerror(rewriteError);
    return false;
  }
  return true;
}

void WavStream::Abandon() {
  if (file_ == nullptr) return;
  // What was gathered is not written.
  run_ = nullptr;
  runCount_ = 0;
  runHolder_ = nullptr;
  output_->DropPending();
  held_.clear();
  copies_.clear();
  sf_close(file_);
  file_ = nullptr;
  const bool streamed = output_->streamed;
  output_.reset();
  if (path_ == "-") return;
  struct stat info {};
  if (!streamed && stat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    (void)unlink(path_.c_str());
  }
}

std::string StreamFileName(const std::string& first, size_t index) {
  if (index == 0 || first == "-") return first;
  std::string stem = first;
  std::string extension;
  std::string::size_type dot = first.rfind('.');
  std::string::size_type slash = first.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem = first.substr(0, dot);
    extension = first.substr(dot);
  }
  return stem + "-" + std::to_string(index + 1) + extension;
}

}  // namespace kvx::play
