// mutex.h: the renderer's lock: an abstract Mutex and its recursive POSIX
// implementation, with a scoped guard.
//
// One Mutex per renderer serialises the host calls that may arrive on
// different threads (packets, time sync, dry notifications, seek, pause,
// end of packets, end of stream). It is recursive: a thread that holds it may
// take it again, for instance when the audio stream calls the renderer back
// from inside a Write. The recursion hides re-entrance; it does not make it
// safe. The creator owns the object and deletes it.
#ifndef KVX_PLUGIN_SUPPORT_MUTEX_H_
#define KVX_PLUGIN_SUPPORT_MUTEX_H_

#include <pthread.h>

#include "contract/result.h"

namespace kvx {

class Mutex {
 public:
  virtual ~Mutex() = default;
  Result Lock() { return DoLock(); }
  Result Unlock() { return DoUnlock(); }
  // 0 when the lock was taken, kFail when another thread holds it.
  Result TryLock() { return DoTryLock(); }

 protected:
  virtual Result DoLock() = 0;
  virtual Result DoUnlock() = 0;
  virtual Result DoTryLock() = 0;
};

class PosixMutex final : public Mutex {
 public:
  PosixMutex();
  ~PosixMutex() override;
  PosixMutex(const PosixMutex&) = delete;
  PosixMutex& operator=(const PosixMutex&) = delete;

 protected:
  Result DoLock() override;
  Result DoUnlock() override;
  Result DoTryLock() override;

 private:
  pthread_mutex_t mutex_;
};

// Sets *out to null, then to a new recursive PosixMutex owned by the caller.
// kOutOfMemory when none could be made.
[[nodiscard]] Result NewMutex(Mutex** out);

// Holds a Mutex from construction to the end of the scope.
class MutexGuard {
 public:
  explicit MutexGuard(Mutex& mutex) : mutex_(mutex) { (void)mutex_.Lock(); }
  ~MutexGuard() { (void)mutex_.Unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace kvx

#endif  // KVX_PLUGIN_SUPPORT_MUTEX_H_
