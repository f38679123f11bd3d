/* setpath_lib.c: a library that exports SetDLLAccessPath and keeps the exact
 * bytes of the last path text it received, up to and including the empty
 * entry that ends it, for the test to read back. */
#include <stdint.h>
#include <string.h>

#define KVX_EXPORT __attribute__((visibility("default")))

enum { kCapacity = 4096 };

static char g_lastBlock[kCapacity];
static int g_lastLength;  /* bytes kept, or -1 when the text did not fit */
static int g_calls;

KVX_EXPORT int32_t SetDLLAccessPath(const char* block) {
  ++g_calls;
  g_lastLength = 0;
  if (block == NULL) return 0;
  /* Entries up to the empty one; the final NUL is part of the text. */
  int length = 0;
  while (block[length] != '\0') length += (int)strlen(block + length) + 1;
  ++length;
  if (length > kCapacity) {
    g_lastLength = -1;
    return 0;
  }
  memcpy(g_lastBlock, block, (size_t)length);
  g_lastLength = length;
  return 0;
}

/* Copies the last text received into out (cap bytes) and returns its
 * length, or -1 when it does not fit into out or was too long to keep. */
KVX_EXPORT int TestLibLastBlock(char* out, int cap) {
  if (g_lastLength < 0 || g_lastLength > cap) return -1;
  memcpy(out, g_lastBlock, (size_t)g_lastLength);
  return g_lastLength;
}

/* How many times SetDLLAccessPath was called since the library was loaded. */
KVX_EXPORT int TestLibCallCount(void) { return g_calls; }
