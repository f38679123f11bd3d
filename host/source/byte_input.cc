// byte_input.cc: files, pipes and memory as the ASF front end's input.
// 64-bit file offsets in the 32-bit build too: a file past 2 GiB is still
// a file to read (and to seek in).
#define _FILE_OFFSET_BITS 64

#include "host/source/byte_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvx {
namespace host {
namespace {

class FileInput final : public ByteInput {
 public:
  // `owned`: close the descriptor at the end (not standard input's).
  FileInput(int fd, bool owned) : fd_(fd), owned_(owned) {
    struct stat info {};
    if (fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) size_ = static_cast<uint64_t>(info.st_size);
  }
  ~FileInput() override {
    if (owned_) close(fd_);
  }
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;

  int64_t Read(uint8_t* out, size_t size) override {
    for (;;) {
      const ssize_t n = read(fd_, out, size);
      if (n >= 0) return n;
      if (errno != EINTR) return -1;
    }
  }
  bool Seekable() const override { return size_.has_value(); }
  bool Seek(uint64_t offset) override {
    if (!size_ || offset > *size_) return false;
    return lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
  }
  std::optional<uint64_t> Size() const override { return size_; }

 private:
  const int fd_;
  const bool owned_;
  std::optional<uint64_t> size_;  // a regular file's; none for a pipe, a FIFO, a terminal
};

class BufferInput final : public ByteInput {
 public:
  explicit BufferInput(std::vector<uint8_t> data) : data_(std::move(data)) {}

  int64_t Read(uint8_t* out, size_t size) override {
    const size_t n = std::min(size, data_.size() - at_);
    if (n > 0) std::memcpy(out, data_.data() + at_, n);
    at_ += n;
    return static_cast<int64_t>(n);
  }
  bool Seekable() const override { return true; }
  bool Seek(uint64_t offset) override {
    if (offset > data_.size()) return false;
    at_ = static_cast<size_t>(offset);
    return true;
  }
  std::optional<uint64_t> Size() const override { return data_.size(); }

 private:
  const std::vector<uint8_t> data_;
  size_t at_ = 0;  // the read position
};

}  // namespace

std::unique_ptr<ByteInput> OpenFileInput(const std::string& path, std::string* error) {
  if (path == "-") return std::make_unique<FileInput>(STDIN_FILENO, false);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);
    *error = std::strerror(EISDIR);
    return nullptr;
  }
  return std::make_unique<FileInput>(fd, true);
}

std::unique_ptr<ByteInput> MemoryInput(std::vector<uint8_t> data) {
  return std::make_unique<BufferInput>(std::move(data));
}

}  // namespace host
}  // namespace kvx
