// bounded_text.h: formatting, copying and appending into fixed-size C text
// buffers without ever writing past their end.
//
// Every function takes the whole buffer's size in bytes and leaves a NUL in
// the buffer's last byte, so the result is always a terminated text of at most
// size - 1 characters. A missing buffer, source or size of 0 makes the call do
// nothing. Plain functions with no state; any thread may call them.
#ifndef KVX_PLUGIN_SUPPORT_BOUNDED_TEXT_H_
#define KVX_PLUGIN_SUPPORT_BOUNDED_TEXT_H_

#include <cstdarg>
#include <cstddef>

namespace kvx {

// Formats into `buffer` (at most size - 1 characters, then the NUL) and
// returns the length the full text would have had, as vsnprintf does; a text
// cut short is recognised by a result of size or more. Returns 0 and touches
// nothing when buffer, size or format is missing.
int FormatBoundedV(char* buffer, size_t size, const char* format, va_list args);
int FormatBounded(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Copies `source` as strncpy does (the bytes behind the text are NUL-filled
// up to `size`) and then stores a NUL in the last byte, so at most size - 1
// characters arrive. Returns `destination`; with anything missing, copies
// nothing.
char* CopyBounded(char* destination, const char* source, size_t size);

// Appends `source` behind the text already in `destination`, a buffer of
// `size` bytes in all, cutting it to the room that is left. A destination
// that is already full stays unchanged. Returns `destination`.
char* AppendBounded(char* destination, const char* source, size_t size);

}  // namespace kvx

#endif  // KVX_PLUGIN_SUPPORT_BOUNDED_TEXT_H_
