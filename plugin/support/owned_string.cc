// owned_string.cc: replacing an owned heap string.
#include "plugin/support/owned_string.h"

#include <cstring>
#include <new>

namespace kvx {

void ReplaceOwnedString(char** string, const char* text) {
  if (string == nullptr) return;
  // Deleting null is harmless, so a first use only needs *string to be null. The old copy goes
  // before `text` is read: `text` must not point into it.
  delete[] *string;
  *string = nullptr;
  if (text == nullptr) return;
  const size_t length = std::strlen(text);
  char* copy = new (std::nothrow) char[length + 1];
  if (copy == nullptr) return;
  std::memcpy(copy, text, length + 1);
  *string = copy;
}

}  // namespace kvx
