// wav_writer.cc: WAV output through libsndfile.
#include "tools/kvx-play/wav_writer.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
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

// Samples gathered before they go to libsndfile: about 0.4 s of 44.1 kHz
// stereo.
constexpr size_t kPendingSamples = 32768;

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

// libsndfile's view of a pipe: the header it writes at open is held back
// until the first samples, then sent with its sizes opened; from then on
// what it writes at the end goes out at once, and what it writes back over
// bytes already sent (the header's sizes, when it closes) is dropped.
struct WavStream::Pipe {
  explicit Pipe(int fd) : fd(fd) {}

  static sf_count_t Length(void* user) {
    auto* p = static_cast<Pipe*>(user);
    return p->streaming ? p->sent : static_cast<sf_count_t>(p->header.size());
  }
  static sf_count_t Seek(sf_count_t offset, int whence, void* user) {
    auto* p = static_cast<Pipe*>(user);
    sf_count_t base = whence == SEEK_CUR ? p->position : whence == SEEK_END ? Length(user) : 0;
    if (base + offset < 0) return -1;
    p->position = base + offset;
    return p->position;
  }
  static sf_count_t Read(void*, sf_count_t, void*) { return 0; }
  static sf_count_t Tell(void* user) { return static_cast<Pipe*>(user)->position; }
  static sf_count_t Write(const void* ptr, sf_count_t count, void* user) {
    auto* p = static_cast<Pipe*>(user);
    const auto* bytes = static_cast<const unsigned char*>(ptr);
    if (!p->streaming) {
      const size_t end = static_cast<size_t>(p->position + count);
      if (end > p->header.size()) p->header.resize(end);
      std::memcpy(p->header.data() + p->position, bytes, static_cast<size_t>(count));
      p->position += count;
      return count;
    }
    // Only what lies past the bytes already sent can still go out.
    const sf_count_t skip = std::clamp<sf_count_t>(p->sent - p->position, 0, count);
    if (p->position + skip == p->sent && skip < count) {
      if (!WriteAll(p->fd, bytes + skip, static_cast<size_t>(count - skip), &p->error)) return 0;
      p->sent += count - skip;
    }
    p->position += count;
    return count;
  }

  // Sends the header held back, its RIFF and data sizes opened.
  bool Start() {
    if (streaming) return true;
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

  const int fd;
  uint32_t channels = 0, rate = 0, mask = 0;  // the format the header is rewritten to
  std::vector<unsigned char> header;  // what libsndfile wrote before the first samples
  bool streaming = false;              // the header has gone out
  sf_count_t position = 0;             // libsndfile's idea of where it writes
  sf_count_t sent = 0;                 // bytes written to the pipe
  int error = 0;                       // errno of a failed write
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
    // A header of the same size as the one rewritten into it.
    info.format = (channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    pipe_ = std::make_unique<Pipe>(STDOUT_FILENO);
    pipe_->channels = channels;
    pipe_->rate = rate;
    pipe_->mask = channelMask;
    file_ = sf_open_virtual(&pipe_->io, SFM_WRITE, &info, pipe_.get());
  } else {
    info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
    file_ = sf_open(path_.c_str(), SFM_WRITE, &info);
    if (file_ != nullptr && rf64Downgrade_) {
      sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    }
  }
  if (file_ == nullptr) {
    *error = "cannot write " + Shown() + ": " +
             (errno != 0 ? std::strerror(errno) : sf_strerror(nullptr));
    pipe_.reset();
    return false;
  }
  channels_ = channels;
  rate_ = rate;
  channelMask_ = channelMask;
  return true;
}

bool WavStream::Write(const int16_t* samples, size_t count, std::string* error) {
  if (file_ == nullptr) {
    *error = "cannot write " + Shown() + ": it is not open";
    return false;
  }
  pending_.insert(pending_.end(), samples, samples + count);
  return pending_.size() < kPendingSamples || Flush(error);
}

bool WavStream::Flush(std::string* error) {
  if (pipe_ && !pipe_->Start()) {
    *error = "cannot write " + Shown() + ": " + std::strerror(pipe_->error);
    return false;
  }
  const sf_count_t frames = static_cast<sf_count_t>(pending_.size() / channels_);
  if (frames > 0 && sf_writef_short(file_, pending_.data(), frames) != frames) {
    *error = "cannot write " + Shown() + ": " +
             (pipe_ && pipe_->error != 0 ? std::strerror(pipe_->error)
              : errno != 0               ? std::strerror(errno)
                                         : sf_strerror(file_));
    return false;
  }
  frames_ += frames;
  pending_.clear();
  return true;
}

bool WavStream::Close(std::string* error) {
  if (file_ == nullptr) return true;
  if (!Flush(error)) {
    Abandon();
    return false;
  }
  // Closing writes the header's sizes; a failure there is a file that
  // could not be finished.
  errno = 0;
  const int closed = sf_close(file_);
  file_ = nullptr;
  const bool pipeFailed = pipe_ && pipe_->error != 0;
  if (closed != 0 || pipeFailed) {
    *error = "cannot finish " + Shown() + ": " +
             (pipeFailed ? std::strerror(pipe_->error) : sf_error_number(closed));
    pipe_.reset();
    return false;
  }
  // libsndfile writes the extensible record (and a fact chunk) into every
  // file it may make RF64; the header is made kvx-play's own.
  int rewriteError = 0;
  if (!pipe_ && !RewriteFileHeader(path_, channels_, rate_, channelMask_, &rewriteError)) {
    *error = "cannot finish " + Shown() + ": " + std::strerror(rewriteError);
    return false;
  }
  pipe_.reset();
  return true;
}

void WavStream::Abandon() {
  pending_.clear();
  if (file_ == nullptr) return;
  sf_close(file_);
  file_ = nullptr;
  if (pipe_) {
    pipe_.reset();
    return;
  }
  struct stat info {};
  if (stat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) (void)unlink(path_.c_str());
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
