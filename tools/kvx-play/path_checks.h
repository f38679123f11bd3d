// path_checks.h: the checks kvx-play makes on the files it names before it
// plays anything: that no output or log file is an input (under another
// name, a symbolic or hard link, /dev/stdin, or "-" for standard input
// included), and that each can be written. What fails is one line naming
// the file and the cause.
#ifndef KVX_TOOLS_KVX_PLAY_PATH_CHECKS_H_
#define KVX_TOOLS_KVX_PLAY_PATH_CHECKS_H_

#include <string>
#include <utility>

namespace kvx::play {

// A file as the command line names it: a path, or "-" for a standard
// stream: standard input for an input, standard output for an output.
struct NamedFile {
  static NamedFile Input(std::string name) { return {std::move(name), 0}; }
  static NamedFile Output(std::string name) { return {std::move(name), 1}; }
  // A path, "-" included (the log file).
  static NamedFile Path(std::string name) { return {std::move(name), -1}; }
  bool dash() const { return name == "-" && dashFd >= 0; }
  std::string name;
  int dashFd;  // the descriptor "-" stands for; -1: none
};

// Whether `a` and `b` are the same file: the same device and inode for
// files that exist (for "-", those of the descriptor it stands for); the
// same resolved path for two that do not exist yet.
bool SameFile(const NamedFile& a, const NamedFile& b);

// Whether the output `path` is this process's standard output under
// another name (/dev/stdout, /proc/self/fd/1) and that is a stream (a
// pipe, a socket, a terminal), which must be written as "-" is: in order,
// with nothing else (the summary) mixed in.
bool IsStandardOutputStream(const std::string& path);

// Whether `path` could be written (created, or opened for writing when it
// exists); false with the reason in `error`, which names `path`.
bool CanWrite(const std::string& path, std::string* error);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_PATH_CHECKS_H_
