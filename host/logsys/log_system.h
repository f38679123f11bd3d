// log_system.h: LogSystem, the object the reference log library makes for a
// plug-in.
//
// The plug-in asks it for its source-position interface and for a writer
// source (a LogWriter) and then writes through those; it never releases them,
// so a log system lives as long as the process. Each message becomes one line
// in the file that the host names in the environment variable KVX_LOG_FILE
// (read once, when the log system is made): when it was written (UTC to the
// millisecond), the category, the level, the code as four characters, the
// last source position and the formatted text. With
// no file named, the log system is silent and its writers say that messages
// are not wanted.
//
// Threads: the plug-in may log from any of the host's threads; the position
// and the file are kept under one mutex. A position and the message after it
// are two calls, so two threads logging at once may pair a message with the
// other's position.
#ifndef KVX_HOST_LOGSYS_LOG_SYSTEM_H_
#define KVX_HOST_LOGSYS_LOG_SYSTEM_H_

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "contract/interfaces.h"
#include "contract/ref_count.h"
#include "host/logsys/live_objects.h"

namespace kvx {
namespace logsys {

// The environment variable that names the log file.
constexpr const char kLogFileVariable[] = "KVX_LOG_FILE";

// The errno of the first line that could not be written (opened, written
// or flushed) by any log system of this library, 0 while none failed. The
// plug-in ignores what its log writes return, so the host asks the library.
int FirstWriteError();

class LogSystem final : public RefCounted<ILogSystem, IPlugin, ILogPosition>, private LiveObject {
 public:
  // A new log system with count 0, its file taken from the environment; null
  // when memory runs out.
  static LogSystem* New();

  // IUnknown: IUnknown (the ILogSystem face), IPlugin and ILogPosition.
  Result QueryInterface(const Iid& iid, void** out) override;

  // ILogSystem. The unnamed slots answer kNotImplemented.
  Result Reserved1() override { return kNotImplemented; }
  Result Reserved2() override { return kNotImplemented; }
  // A new writer source, which answers ILogWriter, with one reference.
  Result GetWriterSource(IUnknown** source) override;

  // IPlugin
  Result DescribePlugin(uint32_t* multiInstance, const char** description,
                        const char** legalNotice, const char** moreInfoUrl,
                        uint32_t* version) override;
  // Accepts the host context without keeping it: the plug-in never releases
  // its log system, so a reference held here would keep the host's context
  // alive for the rest of the process.
  Result AttachHost(IUnknown* context) override;

  // ILogPosition. The unnamed slots answer kNotImplemented.
  Result Reserved3() override { return kNotImplemented; }
  Result Reserved4() override { return kNotImplemented; }
  Result Reserved5() override { return kNotImplemented; }
  // Remembers the file (cut to fit) and line for the following messages.
  Result SetSourcePosition(const char* file, uint32_t line) override;

  // For the writers: true when a file is named.
  bool IsEnabled() const { return path_ != nullptr; }
  // Appends one line; kOk without writing when no file is named, kFail when
  // the file cannot be opened or written.
  Result WriteLine(const char* category, uint32_t level, uint32_t code, const char* format,
                   va_list args) __attribute__((format(printf, 5, 0)));

 private:
  LogSystem();
  ~LogSystem() override;

  // The file named by the host (malloc'd copy), or null: messages not wanted.
  char* path_ = nullptr;

  // Everything below is accessed under `mutex_`.
  std::mutex mutex_;
  // Opened on the first message, appended to; closed at destruction.
  FILE* file_ = nullptr;
  // The last source position; empty before the first.
  char positionFile_[256] = {};
  uint32_t positionLine_ = 0;
  // End of what `mutex_` guards.
};

}  // namespace logsys
}  // namespace kvx

#endif  // KVX_HOST_LOGSYS_LOG_SYSTEM_H_
