// bounded_text.cc: the fixed-buffer text functions.
#include "plugin/support/bounded_text.h"

#include <cstdio>
#include <cstring>

namespace kvx {

int FormatBoundedV(char* buffer, size_t size, const char* format, va_list args) {
  if (buffer == nullptr || size == 0 || format == nullptr) return 0;
  int fullLength = vsnprintf(buffer, size, format, args);
  // vsnprintf terminates on success, but not every failure leaves a NUL.
  buffer[size - 1] = '\0';
  return fullLength;
}

int FormatBounded(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int fullLength = FormatBoundedV(buffer, size, format, args);
  va_end(args);
  return fullLength;
}

char* CopyBounded(char* destination, const char* source, size_t size) {
  if (destination == nullptr || source == nullptr || size == 0) return destination;
  strncpy(destination, source, size);
  destination[size - 1] = '\0';
  return destination;
}

char* AppendBounded(char* destination, const char* source, size_t size) {
  if (destination == nullptr || source == nullptr || size == 0) return destination;
  // strnlen rather than strlen: a buffer holding no NUL at all counts as full
  // instead of being read past its end.
  size_t used = strnlen(destination, size);
  if (used < size) CopyBounded(destination + used, source, size - used);
  return destination;
}

}  // namespace kvx
