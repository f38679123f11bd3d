// child_stop.h: ending a server a test started, by its process id, and
// removing the directory it worked in. Header-only.
#ifndef KVX_TESTS_SUPPORT_CHILD_STOP_H_
#define KVX_TESTS_SUPPORT_CHILD_STOP_H_

#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace kvx {
namespace testing {

// How long a server may take to end after SIGTERM, and after SIGKILL.
constexpr auto kChildStopLimit = std::chrono::seconds(5);

// Waits for the child `pid` until `limit`; true when it ended (and was reaped).
inline bool WaitForChild(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// SIGTERM, then SIGKILL when the child has not ended within the limit.
inline void EndChild(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (!WaitForChild(pid, kChildStopLimit)) {
    ::kill(pid, SIGKILL);
    WaitForChild(pid, kChildStopLimit);
  }
}

inline int RemoveTreeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

// Removes `dir` and everything in it; harmless when empty or missing.
inline void RemoveTree(const std::string& dir) {
  if (!dir.empty()) nftw(dir.c_str(), &RemoveTreeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace testing
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_CHILD_STOP_H_
