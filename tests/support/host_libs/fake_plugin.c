/* fake_plugin.c: a stand-in plug-in for the loader's tests. KVXCreateInstance
 * makes minimal reference-counted objects (IUnknown only); CanUnload2 answers
 * "in use" while any of them lives; SetDLLAccessPath keeps the exact bytes of
 * the last path block, up to and including the empty entry that ends it.
 * FakePluginLastBlock and FakePluginLiveObjects let the test read that back.
 * The objects are laid out as the host expects: a pointer to a table of
 * QueryInterface, AddRef, Release, each taking the object first. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define KVX_EXPORT __attribute__((visibility("default")))

enum { kCapacity = 4096 };
static const int32_t kOk = 0;
static const int32_t kNoInterface = (int32_t)0x80004002u;
static const int32_t kFail = (int32_t)0x80004005u;
static const uint8_t kIidUnknown[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};

typedef struct FakeObject FakeObject;
typedef struct {
  int32_t (*QueryInterface)(FakeObject* self, const void* iid, void** out);
  uint32_t (*AddRef)(FakeObject* self);
  uint32_t (*Release)(FakeObject* self);
} FakeTable;
struct FakeObject {
  const FakeTable* table;
  uint32_t count;
};

static int g_live;
static char g_lastBlock[kCapacity];
static int g_lastLength = -1; /* -1: none received, or it did not fit */

static uint32_t FakeAddRef(FakeObject* self) { return ++self->count; }

static uint32_t FakeRelease(FakeObject* self) {
  uint32_t left = --self->count;
  if (left == 0) {
    free(self);
    --g_live;
  }
  return left;
}

static int32_t FakeQueryInterface(FakeObject* self, const void* iid, void** out) {
  if (out == NULL) return kFail;
  if (memcmp(iid, kIidUnknown, sizeof kIidUnknown) != 0) {
    *out = NULL;
    return kNoInterface;
  }
  FakeAddRef(self);
  *out = self;
  return kOk;
}

static const FakeTable kTable = {FakeQueryInterface, FakeAddRef, FakeRelease};

KVX_EXPORT int32_t KVXCreateInstance(void** out) {
  if (out == NULL) return kFail;
  FakeObject* object = malloc(sizeof *object);
  if (object == NULL) return kFail;
  object->table = &kTable;
  object->count = 1;
  ++g_live;
  *out = object;
  return kOk;
}

KVX_EXPORT int32_t CanUnload2(void) { return g_live > 0 ? kFail : kOk; }

KVX_EXPORT int32_t SetDLLAccessPath(const char* block) {
  g_lastLength = -1;
  if (block == NULL) return kOk;
  int length = 0;
  while (block[length] != '\0') length += (int)strlen(block + length) + 1;
  ++length; /* the empty entry's NUL */
  if (length > kCapacity) return kOk;
  memcpy(g_lastBlock, block, (size_t)length);
  g_lastLength = length;
  return kOk;
}

/* The last block's bytes; its length, or -1 when none was kept. */
KVX_EXPORT int FakePluginLastBlock(const char** bytes) {
  *bytes = g_lastBlock;
  return g_lastLength;
}

KVX_EXPORT int FakePluginLiveObjects(void) { return g_live; }
