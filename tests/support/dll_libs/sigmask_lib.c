/* sigmask_lib.c: records, while it is being loaded, whether the loading
 * thread had every signal blocked. */
#include <pthread.h>
#include <signal.h>
#include <stddef.h>

#define KVX_EXPORT __attribute__((visibility("default")))

static int g_fullDuringLoad = -1;  /* -1: the mask could not be read */

/* Every standard signal the kernel lets a thread block. */
static int IsFull(const sigset_t* set) {
  for (int number = 1; number <= 31; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    if (sigismember(set, number) != 1) return 0;
  }
  return 1;
}

__attribute__((constructor)) static void RecordMask(void) {
  sigset_t set;
  if (pthread_sigmask(SIG_SETMASK, NULL, &set) == 0) g_fullDuringLoad = IsFull(&set);
}

/* 1 when the mask was full during loading, 0 when it was not, -1 unknown. */
KVX_EXPORT int TestLibMaskWasFullDuringLoad(void) { return g_fullDuringLoad; }
