// wav_writer.cc: WAV output through libsndfile.
#include "tools/kvx-play/wav_writer.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace kvx::play {
namespace {

// A WAV header holds the data size, which is written once the samples are:
// standard output cannot seek back, so its WAV is made in memory first.
struct MemoryFile {
  std::vector<unsigned char> bytes;
  sf_count_t position = 0;
};

sf_count_t MemLength(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }
sf_count_t MemSeek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  sf_count_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? MemLength(user) : 0;
  if (base + offset < 0) return -1;
  m->position = base + offset;
  return m->position;
}
sf_count_t MemRead(void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  sf_count_t available = std::max<sf_count_t>(0, MemLength(user) - m->position);
  sf_count_t n = std::min(count, available);
  std::memcpy(ptr, m->bytes.data() + m->position, static_cast<size_t>(n));
  m->position += n;
  return n;
}
sf_count_t MemWrite(const void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  size_t end = static_cast<size_t>(m->position + count);
  if (end > m->bytes.size()) m->bytes.resize(end);
  std::memcpy(m->bytes.data() + m->position, ptr, static_cast<size_t>(count));
  m->position += count;
  return count;
}
sf_count_t MemTell(void* user) { return static_cast<MemoryFile*>(user)->position; }

bool WriteAll(int fd, const std::vector<unsigned char>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Samples gathered before they go to libsndfile: about 0.4 s of 44.1 kHz
// stereo.
constexpr size_t kPendingSamples = 32768;

}  // namespace

struct WavStream::Memory {
  MemoryFile file;
  SF_VIRTUAL_IO io{MemLength, MemSeek, MemRead, MemWrite, MemTell};
};

WavStream::WavStream(std::string path) : path_(std::move(path)) {}

WavStream::~WavStream() {
  if (file_ != nullptr) sf_close(file_);
}

std::string WavStream::Shown() const { return path_ == "-" ? "standard output" : path_; }

bool WavStream::Open(uint32_t channels, uint32_t rate, std::string* error) {
  if (channels == 0 || rate == 0) {
    *error = "no audio format to write " + path_ + " in";
    return false;
  }
  if (file_ != nullptr) {
    *error = Shown() + " is already open";
    return false;
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(channels);
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  if (path_ == "-") {
    memory_.reset(new Memory);
    file_ = sf_open_virtual(&memory_->io, SFM_WRITE, &info, &memory_->file);
  } else {
    file_ = sf_open(path_.c_str(), SFM_WRITE, &info);
  }
  if (file_ == nullptr) {
    *error = "cannot write " + Shown() + ": " + sf_strerror(nullptr);
    memory_.reset();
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
  const sf_count_t frames = static_cast<sf_count_t>(pending_.size() / channels_);
  if (frames > 0 && sf_writef_short(file_, pending_.data(), frames) != frames) {
    *error = "cannot write " + Shown() + ": " + sf_strerror(file_);
    return false;
  }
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
  const int closed = sf_close(file_);
  file_ = nullptr;
  if (closed != 0) {
    *error = "cannot finish " + Shown() + ": " + sf_error_number(closed);
    memory_.reset();
    return false;
  }
  if (memory_) {
    const bool written = WriteAll(STDOUT_FILENO, memory_->file.bytes);
    memory_.reset();
    if (!written) {
      *error = "cannot write standard output";
      return false;
    }
  }
  return true;
}

void WavStream::Abandon() {
  pending_.clear();
  if (file_ == nullptr) return;
  sf_close(file_);
  file_ = nullptr;
  if (memory_) {
    memory_.reset();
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
