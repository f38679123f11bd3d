// wav_writer.cc: WAV output through libsndfile.
#include "tools/kvx-play/wav_writer.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kvx::play {
namespace {

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

// A WAV header holds the data size, which is written once the samples are:
// standard output cannot seek back, so the file is made in memory first.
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

}  // namespace

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, uint32_t channels,
              uint32_t rate, std::string* error) {
  if (channels == 0 || rate == 0) {
    *error = "no audio format to write " + path + " in";
    return false;
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(channels);
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  const bool toStdout = path == "-";
  MemoryFile memory;
  SF_VIRTUAL_IO io{MemLength, MemSeek, MemRead, MemWrite, MemTell};
  std::unique_ptr<SNDFILE, SndfileCloser> file(toStdout ? sf_open_virtual(&io, SFM_WRITE, &info, &memory)
                                                        : sf_open(path.c_str(), SFM_WRITE, &info));
  const std::string shown = toStdout ? "standard output" : path;
  if (!file) {
    *error = "cannot write " + shown + ": " + sf_strerror(nullptr);
    return false;
  }
  const sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
  if (frames > 0 && sf_writef_short(file.get(), samples.data(), frames) != frames) {
    *error = "cannot write " + shown + ": " + sf_strerror(file.get());
    return false;
  }
  file.reset();  // writes the header's sizes
  if (toStdout && !WriteAll(STDOUT_FILENO, memory.bytes)) {
    *error = "cannot write standard output";
    return false;
  }
  return true;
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
