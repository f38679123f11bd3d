// log_lines.h: the lines of a file written by the log library, each with
// the time stamp it opens with taken off, for comparing what was logged.
#ifndef KVX_TESTS_SUPPORT_LOG_LINES_H_
#define KVX_TESTS_SUPPORT_LOG_LINES_H_

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

namespace kvx {
namespace testing_support {

// The stamp every line opens with: UTC to the millisecond, then a space
// ("2026-12-25T08:10:11.123Z ").
constexpr size_t kLogStampLength = 25;

// Whether `line` opens with a stamp of that form.
inline bool HasLogStamp(const std::string& line) {
  static const char kShape[] = "dddd-dd-ddTdd:dd:dd.dddZ ";
  if (line.size() < kLogStampLength) return false;
  for (size_t i = 0; i < kLogStampLength; ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// The file's lines without their stamps; a line with no stamp is kept
// whole, so that a comparison with the expected text fails on it.
inline std::vector<std::string> ReadLogLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(HasLogStamp(line) ? line.substr(kLogStampLength) : line);
  }
  return lines;
}

}  // namespace testing_support
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_LOG_LINES_H_
