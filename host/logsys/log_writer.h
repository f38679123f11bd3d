// log_writer.h: LogWriter, the writer source a log system hands out: it
// answers ILogWriter and writes through the log system that made it, which it
// keeps alive. Callable from any thread, like its log system.
#ifndef KVX_HOST_LOGSYS_LOG_WRITER_H_
#define KVX_HOST_LOGSYS_LOG_WRITER_H_

#include "contract/com_ref.h"
#include "contract/interfaces.h"
#include "contract/ref_count.h"
#include "host/logsys/live_objects.h"

namespace kvx {
namespace logsys {

class LogSystem;

class LogWriter final : public RefCounted<ILogWriter>, private LiveObject {
 public:
  // A new writer with count 0 for `system`; null when memory runs out.
  static LogWriter* New(LogSystem* system);

  // IUnknown: IUnknown and ILogWriter.
  Result QueryInterface(const Iid& iid, void** out) override;

  // ILogWriter: the format is expanded here, not by the caller.
  Result WriteMessage(const char* category, uint32_t level, uint32_t code, int32_t reserved,
                      const char* format, va_list args) override;
  // 1 while the log system has a file to write to, else 0.
  uint32_t IsEnabled() override;

 private:
  explicit LogWriter(LogSystem* system);
  ~LogWriter() override;

  // The log system that made this writer, kept alive by this reference.
  ComRef<LogSystem> system_;
};

}  // namespace logsys
}  // namespace kvx

#endif  // KVX_HOST_LOGSYS_LOG_WRITER_H_
