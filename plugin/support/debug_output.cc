// debug_output.cc: formatting, the 1023-character cut and CR LF line ends.
#include "plugin/support/debug_output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kvx {
namespace {

constexpr char kLf = '\n';
constexpr char kCr = '\r';
// The most characters a text may hold in its buffer.
constexpr uint32_t kMaxTextLength = kDebugTextBufferSize - 1;

// True when `format` holds a "%" that is not one half of a doubled "%%".
bool HasFormatDirective(const char* format) {
  for (const char* percent = std::strchr(format, '%'); percent != nullptr;
       percent = std::strchr(percent + 2, '%')) {
    if (percent[1] != '%') return true;
  }
  return false;
}

// Formats a text whose directives are all whole numbers in decimal (%d,
// %i, %u, each also with l; no flags, width or precision) as vsnprintf
// does, cut at kMaxTextLength characters: the renderer's texts, one for
// every block it writes, which vsnprintf takes many times as long to
// format. False, with `text` unfinished, at any other directive.
bool FormatDecimals(char* text, const char* format, va_list args) {
  size_t out = 0;
  const auto append = [text, &out](const char* from, size_t length) {
    length = std::min(length, kMaxTextLength - out);
    std::memcpy(text + out, from, length);
    out += length;
  };
  for (const char* p = format;;) {
    const char* percent = std::strchr(p, '%');
    if (percent == nullptr) {
      append(p, std::strlen(p));
      break;
    }
    append(p, static_cast<size_t>(percent - p));
    p = percent + 1;
    if (*p == '%') {
      append(p++, 1);
      continue;
    }
    const bool wide = *p == 'l';
    if (wide) ++p;
    unsigned long value = 0;
    bool negative = false;
    if (*p == 'd' || *p == 'i') {
      const long number = wide ? va_arg(args, long) : va_arg(args, int);
      negative = number < 0;
      value = negative ? 0ul - static_cast<unsigned long>(number) : static_cast<unsigned long>(number);
    } else if (*p == 'u') {
      value = wide ? va_arg(args, unsigned long) : va_arg(args, unsigned);
    } else {
      return false;
    }
    ++p;
    // The digits from the right, the sign before them.
    char digits[24];
    char* first = digits + sizeof digits;
    do {
      *--first = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    if (negative) *--first = '-';
    append(first, static_cast<size_t>(digits + sizeof digits - first));
  }
  text[out] = '\0';
  return true;
}

// Fills `text` (kDebugTextBufferSize bytes) with the message, cut at
// kMaxTextLength characters.
__attribute__((format(printf, 2, 0))) void FormatText(char* text, const char* format, va_list args) {
  if (!HasFormatDirective(format)) {
    std::strncpy(text, format, kMaxTextLength);
    text[kMaxTextLength] = '\0';
    return;
  }
  va_list decimals;
  va_copy(decimals, args);
  const bool done = FormatDecimals(text, format, decimals);
  va_end(decimals);
  if (done) return;
  int written = std::vsnprintf(text, kDebugTextBufferSize, format, args);
  if (written < 0) text[0] = '\0';  // an encoding error leaves the buffer undefined
}

// Rewrites `text` in place with CR LF line ends. Called only when a LF
// stands somewhere before the text's last character.
void ConvertLineEnds(char* text, size_t length) {
  char converted[kDebugTextBufferSize];
  size_t out = 0;
  for (size_t in = 0; in < length && in < kDebugTextBufferSize && out < kMaxTextLength; ++in) {
    const char c = text[in];
    if (c != kLf) {
      converted[out++] = c;
      continue;
    }
    if (in + 1 == length) break;  // the LF that ends the text is dropped
    if (in > 0 && text[in - 1] == kCr) {
      converted[out++] = kLf;  // already a CR LF: not doubled
      continue;
    }
    converted[out++] = kCr;
    if (out == kMaxTextLength) break;  // a pair that does not fit ends after its CR
    converted[out++] = kLf;
  }
  std::memcpy(text, converted, out);
  text[out] = '\0';
}

}  // namespace

Result DebugOutput(IErrorMessages* sink, uint32_t level, const char* format, va_list args) {
  if (sink == nullptr) return kOk;
  if (format == nullptr) return kInvalidArg;
  char text[kDebugTextBufferSize];
  FormatText(text, format, args);

  const size_t length = std::strlen(text);
  if (const char* firstLf = std::strchr(text, kLf); firstLf != nullptr) {
    if (firstLf == text + length - 1) {
      text[length - 1] = '\0';
    } else {
      ConvertLineEnds(text, length);
    }
  }
  return sink->Report(kDebugFacility, kReportCodeText, level, text, nullptr);
}

Result DebugPrintf(IErrorMessages* sink, uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Result rc = DebugOutput(sink, level, format, args);
  va_end(args);
  return rc;
}

}  // namespace kvx
