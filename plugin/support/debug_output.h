// debug_output.h: DebugOutput, the plug-in's debug texts to the host.
//
// A printf-style message is formatted into a fixed 1024-byte buffer (so at
// most 1023 characters reach the host), its line ends are turned into CR LF,
// and it goes to the host's IErrorMessages as Report(7, 0, level, text,
// null). The renderer sends level 5 for its debug texts and 6 for the more
// detailed ones. Only stack buffers are used: safe on any thread.
#ifndef KVX_PLUGIN_SUPPORT_DEBUG_OUTPUT_H_
#define KVX_PLUGIN_SUPPORT_DEBUG_OUTPUT_H_

#include <cstdarg>
#include <cstdint>

#include "contract/interfaces.h"

namespace kvx {

// The facility the host files the plug-in's texts under.
constexpr uint32_t kDebugFacility = kReportFacility;
// The buffer a text is formatted into; one byte is its NUL.
constexpr uint32_t kDebugTextBufferSize = 1024;

// Sends the formatted text to `sink` and returns the result of its Report.
// With a null sink nothing is formatted and the result is 0; a null format
// sends nothing and gives kInvalidArg.
//
// The format is expanded only when it holds a "%" that does not start a
// doubled "%%"; a format without one is sent as written, so a lone "%%" then
// reaches the host as two percent signs. Line ends: a LF that ends the text
// is dropped; any other LF becomes CR LF unless a CR already precedes it.
Result DebugOutput(IErrorMessages* sink, uint32_t level, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// The variadic form of DebugOutput.
Result DebugPrintf(IErrorMessages* sink, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace kvx

#endif  // KVX_PLUGIN_SUPPORT_DEBUG_OUTPUT_H_
