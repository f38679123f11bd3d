// log_writer.cc: the writer interface of the reference log system.
#include "host/logsys/log_writer.h"

#include <new>

#include "contract/interface_table.h"
#include "host/logsys/log_system.h"

namespace kvx {
namespace logsys {

// Nobody owns the new object until LogSystem::GetWriterSource queries it for its first reference.
LogWriter* LogWriter::New(LogSystem* system) { return new (std::nothrow) LogWriter(system); }

// This makes no reference cycle, since the log system keeps no pointer to its writers.
LogWriter::LogWriter(LogSystem* system) : system_(ComRef<LogSystem>::Retain(system)) {}

LogWriter::~LogWriter() = default;

Result LogWriter::QueryInterface(const Iid& iid, void** out) {
  const InterfaceEntry table[] = {
      {&kIidLogWriter, AsUnknown<ILogWriter>(this)},  // identity
  };
  return FindInterface(table, iid, out);
}

Result LogWriter::WriteMessage(const char* category, uint32_t level, uint32_t code,
                               int32_t /*reserved*/, const char* format, va_list args) {
  // Formatting uses up `args`, so the caller must not read from it again afterwards.
  return system_->WriteLine(category, level, code, format, args);
}

// Needs no lock, as the path is set only at construction; 1 does not promise that the file can be
// opened.
uint32_t LogWriter::IsEnabled() { return system_->IsEnabled() ? 1 : 0; }

}  // namespace logsys
}  // namespace kvx
