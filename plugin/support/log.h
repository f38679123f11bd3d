// log.h: the plug-in's structured log messages, sent to the host's optional
// log library.
//
// The host opens the log library (log.so among its plug-ins) on the plug-in's
// behalf through its library-access object; the library's log system gives a
// source-position interface and a writer. The plug-in gives a source
// position, then a message: category "Norvane", level 2, a four-character
// code and a printf-style format with its arguments, passed on unexpanded.
// Without the library every logging call does nothing and costs a pointer
// test.
//
// The log state is process-wide. It is filled by InitLogSystem, which the
// WMA format calls for every stream header; once the log system exists it
// never changes again and is never released, not even when the plug-in is
// unloaded, because the log objects belong to a library the plug-in does
// not own and may be in use by others. Calls of InitLogSystem must not
// overlap; after it has finished, LogSourcePosition and LogMessage only read
// the state and may run on any thread.
#ifndef KVX_PLUGIN_SUPPORT_LOG_H_
#define KVX_PLUGIN_SUPPORT_LOG_H_

#include <cstdint>

#include "contract/interfaces.h"

namespace kvx {

// The category of every message the plug-in writes.
constexpr const char kLogCategory[] = "Norvane";
// The level of every message the plug-in writes.
constexpr uint32_t kLogLevel = 2;
// The log library's file name and its entry point.
constexpr const char kLogLibraryName[] = "log.so";
constexpr const char kLogEntryPoint[] = "KVXCreateLogSystem";

// Packs a four-character code with the first character in the most
// significant byte: FourCharCode("ZRND") == 0x5A524E44.
constexpr uint32_t FourCharCode(const char (&code)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}

// Sets the log system up through the host context (which may be null). Does
// nothing once the log system exists; after a failure before the log system
// was made, the next call tries again. No result: a failure only leaves
// logging off.
void InitLogSystem(IUnknown* context);

// Hands the log system the caller's source file name and line, for the
// message that follows. Nothing without a log system.
void LogSourcePosition(const char* file, uint32_t line);

// Writes one message when a writer exists and says messages are wanted.
void LogMessage(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Releases the whole log state, so that a test leaves no host object behind
// and the next InitLogSystem starts afresh.
void ResetLogStateForTesting();

}  // namespace kvx

#endif  // KVX_PLUGIN_SUPPORT_LOG_H_
