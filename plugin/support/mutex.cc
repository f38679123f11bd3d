// mutex.cc: the recursive POSIX mutex behind the renderer's lock.
#include "plugin/support/mutex.h"

#include <new>

namespace kvx {

PosixMutex::PosixMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // The recursive type counts nested locks, so a thread needs one DoUnlock for each successful
  // lock before another thread can get in.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  // An initialised mutex no longer depends on its attribute object.
  pthread_mutexattr_destroy(&attr);
}

PosixMutex::~PosixMutex() { pthread_mutex_destroy(&mutex_); }

Result PosixMutex::DoLock() {
  pthread_mutex_lock(&mutex_);
  return kOk;
}

Result PosixMutex::DoUnlock() {
  pthread_mutex_unlock(&mutex_);
  return kOk;
}

// Never waits; the thread already holding the mutex also succeeds and goes one level deeper.
Result PosixMutex::DoTryLock() { return pthread_mutex_trylock(&mutex_) == 0 ? kOk : kFail; }

Result NewMutex(Mutex** out) {
  if (out == nullptr) return kInvalidArg;
  *out = nullptr;
  *out = new (std::nothrow) PosixMutex();
  return *out != nullptr ? kOk : kOutOfMemory;
}

}  // namespace kvx
