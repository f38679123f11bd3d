/* plain_lib.c: a library without SetDLLAccessPath, with one function to look
 * up. */
#define KVX_EXPORT __attribute__((visibility("default")))

KVX_EXPORT int TestLibAnswer(void) { return 42; }
