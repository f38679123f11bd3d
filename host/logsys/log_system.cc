// log_system.cc: the log system's interfaces and its one line per message.
#include "host/logsys/log_system.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "contract/interface_table.h"
#include "host/logsys/log_writer.h"

namespace kvx {
namespace logsys {
namespace {

constexpr const char kDescription[] = "Reference log system";
constexpr const char kLegalNotice[] = "";
constexpr const char kMoreInfo[] = "";
constexpr uint32_t kVersion = 1;

// The longest message text a line carries; longer texts are cut.
constexpr size_t kMaxText = 1024;

// When a line was written: UTC to the millisecond, in the one form that
// sorts as text ("2026-12-25T08:10:11.123Z").
void TimeStamp(char* out, size_t size) {
  timespec now{};
  tm utc{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || gmtime_r(&now.tv_sec, &utc) == nullptr) {
    std::snprintf(out, size, "%s", "0000-00-00T00:00:00.000Z");
    return;
  }
  std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(now.tv_nsec / 1000000));
}

// A code's byte as a character of the line: anything unprintable shows as '.'.
char CodeChar(uint32_t code, int shift) {
  const auto c = static_cast<unsigned char>(code >> shift);
  return c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
}

// One message per line: line ends inside the text become spaces, and those
// at its end go.
void FlattenLines(char* text) {
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
    text[--length] = '\0';
  }
  for (char* c = text; *c != '\0'; ++c) {
    if (*c == '\n' || *c == '\r') *c = ' ';
  }
}

}  // namespace

LogSystem* LogSystem::New() { return new (std::nothrow) LogSystem(); }

LogSystem::LogSystem() {
  const char* path = std::getenv(kLogFileVariable);
  // strdup may fail; the log system is then silent, as with no file named.
  if (path != nullptr && path[0] != '\0') path_ = strdup(path);
}

LogSystem::~LogSystem() {
  if (file_ != nullptr) std::fclose(file_);
  std::free(path_);
}

Result LogSystem::QueryInterface(const Iid& iid, void** out) {
  const InterfaceEntry table[] = {
      {&kIidUnknown, AsUnknown<ILogSystem>(this)},  // identity: the log system itself
      {&kIidPlugin, AsUnknown<IPlugin>(this)},
      {&kIidLogPosition, AsUnknown<ILogPosition>(this)},
  };
  return FindInterface(table, iid, out);
}

Result LogSystem::GetWriterSource(IUnknown** source) {
  if (source == nullptr) return kInvalidArg;
  *source = nullptr;
  LogWriter* writer = LogWriter::New(this);
  if (writer == nullptr) return kOutOfMemory;
  return writer->QueryInterface(kIidUnknown, reinterpret_cast<void**>(source));
}

Result LogSystem::DescribePlugin(uint32_t* multiInstance, const char** description,
                                 const char** legalNotice, const char** moreInfoUrl,
                                 uint32_t* version) {
  if (multiInstance != nullptr) *multiInstance = 1;
  if (description != nullptr) *description = kDescription;
  if (legalNotice != nullptr) *legalNotice = kLegalNotice;
  if (moreInfoUrl != nullptr) *moreInfoUrl = kMoreInfo;
  if (version != nullptr) *version = kVersion;
  return kOk;
}

Result LogSystem::AttachHost(IUnknown* /*context*/) { return kOk; }

Result LogSystem::SetSourcePosition(const char* file, uint32_t line) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::snprintf(positionFile_, sizeof positionFile_, "%s", file != nullptr ? file : "?");
  positionLine_ = line;
  return kOk;
}

namespace {
std::atomic<int> firstWriteError{0};

Result WriteFailed() {
  int none = 0;
  firstWriteError.compare_exchange_strong(none, errno != 0 ? errno : EIO);
  return kFail;
}
}  // namespace

int FirstWriteError() { return firstWriteError.load(); }

Result LogSystem::WriteLine(const char* category, uint32_t level, uint32_t code,
                            const char* format, va_list args) {
  if (!IsEnabled()) return kOk;
  char text[kMaxText];
  if (format == nullptr || std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
  FlattenLines(text);

  std::lock_guard<std::mutex> guard(mutex_);
  if (file_ == nullptr) file_ = std::fopen(path_, "a");
  if (file_ == nullptr) return WriteFailed();
  const char* position = positionFile_[0] != '\0' ? positionFile_ : "-";
  char stamp[80];
  TimeStamp(stamp, sizeof stamp);
  int written = std::fprintf(file_, "%s %s %u %c%c%c%c %s:%u %s\n", stamp,
                             category != nullptr ? category : "-", level, CodeChar(code, 24),
                             CodeChar(code, 16), CodeChar(code, 8), CodeChar(code, 0), position,
                             positionLine_, text);
  // The plug-in never releases its log system, so the file is never closed
  // while it runs: every line is flushed at once for whoever reads the file.
  if (written < 0 || std::fflush(file_) != 0) return WriteFailed();
  return kOk;
}

}  // namespace logsys
}  // namespace kvx
