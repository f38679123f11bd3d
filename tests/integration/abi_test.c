/* abi_test.c: the layout a host relies on, checked from C.
 *
 * A host written in any language sees the renderer only as pointers to
 * tables of function pointers: slot 0 QueryInterface, 1 AddRef, 2 Release,
 * then each interface's operations in their fixed order, every function
 * taking the object pointer first. This test loads the built plug-in with
 * dlopen, finds the exports at version G2 and calls the renderer through
 * raw slot numbers only, independently of the C++ declarations. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef int32_t Result;
typedef struct {
  uint32_t data1;
  uint16_t data2, data3;
  uint8_t data4[8];
} Iid;
typedef struct Object {
  void** vtbl;
} Object;

#define HOST_IID(d1) {d1, 0x0901, 0x11D1, {0x8B, 0x06, 0x00, 0xA0, 0x24, 0x40, 0x6D, 0x59}}
static const Iid kUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const Iid kPlugin = HOST_IID(0x00000C00);
static const Iid kRenderer = HOST_IID(0x00000300);
static const Iid kStatistics = HOST_IID(0x00000001);
static const Iid kInterruptSafety = HOST_IID(0x0000010B);
static const Iid kUnderflow = HOST_IID(0x00000709);
static const Iid kValues = HOST_IID(0x00001302);

enum { kQueryInterface = 0, kAddRef = 1, kRelease = 2 };
enum { kPluginDescribe = 3, kPluginAttachHost = 4 };
enum { kRendererDescribe = 3, kRendererCloseStream = 5, kRendererOnBuffering = 13,
       kRendererGetDisplayKind = 14 };
enum { kInterruptSafetyIsSafe = 3 };
enum { kUnderflowOnDry = 3 };

typedef Result (*QueryFn)(Object*, const Iid*, void**);
typedef uint32_t (*RefFn)(Object*);
typedef Result (*DescribePluginFn)(Object*, uint32_t*, const char**, const char**, const char**,
                                   uint32_t*);
typedef Result (*AttachHostFn)(Object*, Object*);
typedef Result (*DescribeRendererFn)(Object*, const char* const**, uint32_t*);
typedef Result (*NoArgFn)(Object*);
typedef Result (*TwoU32Fn)(Object*, uint32_t, uint32_t);
typedef Result (*DisplayKindFn)(Object*, uint32_t*, uint32_t*);
typedef uint32_t (*U32Fn)(Object*);

static int passed, failed;

#define CHECK(cond)                                                  \
  do {                                                               \
    if (cond) {                                                      \
      ++passed;                                                      \
    } else {                                                         \
      ++failed;                                                      \
      fprintf(stderr, "abi_test.c:%d: check failed: %s\n", __LINE__, #cond); \
    }                                                                \
  } while (0)

static Result Query(Object* o, const Iid* iid, void** out) {
  return ((QueryFn)o->vtbl[kQueryInterface])(o, iid, out);
}
static uint32_t AddRef(Object* o) { return ((RefFn)o->vtbl[kAddRef])(o); }
static uint32_t Release(Object* o) { return ((RefFn)o->vtbl[kRelease])(o); }

/* A host context written in C that answers nothing but IUnknown: the
 * renderer's AttachHost must fail with "no such interface" and still work. */
static uint32_t g_contextRefs;
static Result ContextQuery(Object* self, const Iid* iid, void** out) {
  if (memcmp(iid, &kUnknown, sizeof *iid) == 0) {
    *out = self;
    ++g_contextRefs;
    return 0;
  }
  *out = NULL;
  return (Result)0x80004002u;
}
static uint32_t ContextAddRef(Object* self) {
  (void)self;
  return ++g_contextRefs;
}
static uint32_t ContextRelease(Object* self) {
  (void)self;
  return --g_contextRefs;
}
static void* g_contextTable[] = {(void*)ContextQuery, (void*)ContextAddRef, (void*)ContextRelease};

int main(void) {
  void* lib = dlopen(KVX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", KVX_PLUGIN_PATH, dlerror());
    return 1;
  }
  Result (*create)(Object**) = (Result(*)(Object**))dlvsym(lib, "KVXCreateInstance", "G2");
  Result (*canUnload)(void) = (Result(*)(void))dlvsym(lib, "CanUnload2", "G2");
  CHECK(create != NULL);
  CHECK(canUnload != NULL);
  CHECK(dlvsym(lib, "SetDLLAccessPath", "G2") != NULL);
  if (create == NULL || canUnload == NULL) return 1;

  CHECK(canUnload() == 0);
  Object* unknown = NULL;
  CHECK(create(&unknown) == 0 && unknown != NULL);
  CHECK(canUnload() == (Result)0x80004005u);

  /* Every interface through slot 0 of the identity; each gives the same
   * identity back. */
  const Iid* iids[] = {&kPlugin, &kRenderer, &kStatistics, &kInterruptSafety, &kUnderflow};
  Object* faces[5] = {0};
  for (int i = 0; i < 5; ++i) {
    CHECK(Query(unknown, iids[i], (void**)&faces[i]) == 0 && faces[i] != NULL);
    Object* back = NULL;
    CHECK(Query(faces[i], &kUnknown, (void**)&back) == 0 && back == unknown);
    if (back) Release(back);
  }
  CHECK(faces[0] == unknown); /* IPlugin is the primary interface */
  void* values = (void*)1;
  CHECK(Query(unknown, &kValues, &values) == (Result)0x80004002u && values == NULL);

  /* IPlugin slot 3: DescribePlugin. */
  uint32_t multi = 0, version = 0;
  const char *description = NULL, *legal = NULL, *url = NULL;
  CHECK(((DescribePluginFn)faces[0]->vtbl[kPluginDescribe])(faces[0], &multi, &description,
                                                             &legal, &url, &version) == 0);
  CHECK(multi == 1 && version == 0xA000249Du);
  CHECK(description && strcmp(description, "Norvane Windows Media Audio Renderer Plugin") == 0);

  /* IRenderer slot 3: DescribeRenderer; slot 14: GetDisplayKind leaves its
   * second output alone; slot 13: OnBuffering; slot 5: CloseStream. */
  const char* const* types = NULL;
  uint32_t granularity = 0;
  CHECK(((DescribeRendererFn)faces[1]->vtbl[kRendererDescribe])(faces[1], &types,
                                                                 &granularity) == 0);
  CHECK(types && types[0] && strcmp(types[0], "audio/x-kv-wma") == 0 && types[1] == NULL);
  CHECK(granularity == 100);
  uint32_t kind = 99, second = 12345;
  CHECK(((DisplayKindFn)faces[1]->vtbl[kRendererGetDisplayKind])(faces[1], &kind, &second) == 0);
  CHECK(kind == 0 && second == 12345);
  CHECK(((TwoU32Fn)faces[1]->vtbl[kRendererOnBuffering])(faces[1], 0, 0) == 0);

  /* IInterruptSafety slot 3, IUnderflowNotification slot 3 (nothing to do
   * before a stream: 0). */
  CHECK(((U32Fn)faces[3]->vtbl[kInterruptSafetyIsSafe])(faces[3]) == 1);
  CHECK(((TwoU32Fn)faces[4]->vtbl[kUnderflowOnDry])(faces[4], 0, 100) == 0);

  /* IPlugin slot 4: AttachHost with a context that has no object factory. */
  Object context = {g_contextTable};
  CHECK(((AttachHostFn)faces[0]->vtbl[kPluginAttachHost])(faces[0], &context) ==
        (Result)0x80004002u);
  CHECK(g_contextRefs == 1); /* the renderer holds the context */
  CHECK(((NoArgFn)faces[1]->vtbl[kRendererCloseStream])(faces[1]) == 0);

  /* Counts through slots 1 and 2: five interfaces plus the creator's. */
  CHECK(AddRef(unknown) == 7);
  CHECK(Release(unknown) == 6);
  for (int i = 0; i < 5; ++i) Release(faces[i]);
  CHECK(Release(unknown) == 0);
  CHECK(g_contextRefs == 0);
  CHECK(canUnload() == 0);
  CHECK(dlclose(lib) == 0);

  printf("abi: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
