// log_library.cc: the log library's exports.
#include "host/logsys/log_system.h"

using kvx::IUnknown;
using kvx::Result;

// For the host: the errno of the first log line that could not be written,
// 0 while every line was.
extern "C" __attribute__((visibility("default"))) int KVXLogWriteError() {
  return kvx::logsys::FirstWriteError();
}

// Makes a log system and hands out its IUnknown (the ILogSystem face) with
// one reference. kInvalidArg without `out`, kOutOfMemory when none could be
// made; *out is null on failure.
extern "C" __attribute__((visibility("default"))) Result KVXCreateLogSystem(IUnknown** out) {
  if (out == nullptr) return kvx::kInvalidArg;
  *out = nullptr;
  kvx::logsys::LogSystem* system = kvx::logsys::LogSystem::New();
  if (system == nullptr) return kvx::kOutOfMemory;
  return system->QueryInterface(kvx::kIidUnknown, reinterpret_cast<void**>(out));
}
