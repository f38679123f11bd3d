// path_checks.cc: the outputs and the log file checked before playing.
#include "tools/kvx-play/path_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kvx::play {

namespace {

// `path` with its directory resolved (links, "." and ".."), for a file
// that may not exist yet; empty when the directory does not exist.
std::string Resolved(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char* real = realpath(dir.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string resolved = std::string(real) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::free(real);
  return resolved;
}

// The file `file` names, as stat gives it; false when there is none.
bool Identify(const NamedFile& file, struct stat* info) {
  if (file.dash()) return fstat(file.dashFd, info) == 0;
  return stat(file.name.c_str(), info) == 0;
}

}  // namespace

bool SameFile(const NamedFile& a, const NamedFile& b) {
  struct stat x {}, y {};
  const bool hasA = Identify(a, &x), hasB = Identify(b, &y);
  if (hasA && hasB) return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
  if (hasA || hasB || a.dash() || b.dash()) return false;
  // Neither exists yet: the same name once the directories are resolved.
  const std::string resolved = Resolved(a.name);
  return !resolved.empty() && resolved == Resolved(b.name);
}

bool IsStandardOutputStream(const std::string& path) {
  if (path == "-") return true;
  if (!SameFile(NamedFile::Output(path), NamedFile::Output("-"))) return false;
  // A regular file or a device that seeks (/dev/null) is written as any
  // file is; a pipe, a socket or a terminal cannot seek.
  return lseek(STDOUT_FILENO, 0, SEEK_CUR) < 0 && errno == ESPIPE;
}

bool CanWrite(const std::string& path, std::string* error) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      *error = "cannot write " + path + ": it is a directory";
      return false;
    }
    if (access(path.c_str(), W_OK) != 0) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  const std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = "cannot write " + path + ": there is no directory " + dir;
    return false;
  }
  if (access(dir.c_str(), W_OK) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno) + " in " + dir;
    return false;
  }
  return true;
}

}  // namespace kvx::play
