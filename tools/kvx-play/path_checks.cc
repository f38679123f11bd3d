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

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  struct stat x {}, y {};
  const bool hasA = stat(a.c_str(), &x) == 0, hasB = stat(b.c_str(), &y) == 0;
  if (hasA && hasB) return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
  if (hasA || hasB) return false;
  // Neither exists yet: the same name once the directories are resolved.
  const std::string resolved = Resolved(a);
  return !resolved.empty() && resolved == Resolved(b);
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
