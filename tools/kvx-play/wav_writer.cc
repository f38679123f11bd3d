// wav_writer.cc: WAV output through libsndfile.
#include "tools/kvx-play/wav_writer.h"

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

bool WavStream::Open(uint32_t channels, uint32_t rate, std::string* error) {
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
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    pipe_ = std::make_unique<Pipe>(STDOUT_FILENO);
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
