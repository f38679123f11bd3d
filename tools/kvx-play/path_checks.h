// path_checks.h: the checks kvx-play makes on the files it names before it
// plays anything: that no output or log file is the input (under another
// name, a symbolic link or a hard link included), and that each can be
// written. What fails is one line naming the file and the cause.
#ifndef KVX_TOOLS_KVX_PLAY_PATH_CHECKS_H_
#define KVX_TOOLS_KVX_PLAY_PATH_CHECKS_H_

#include <string>

namespace kvx::play {

// Whether `a` and `b` name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

// Whether `path` could be written (created, or opened for writing when it
// exists); false with the reason in `error`, which names `path`.
bool CanWrite(const std::string& path, std::string* error);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_PATH_CHECKS_H_
