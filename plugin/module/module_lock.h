// module_lock.h: the module-wide count of live renderers.
//
// Every renderer the library's factory creates carries a ModuleLock (its last
// base), so while one exists CanUnload2 tells the host the library is in use. Nothing else
// counts: host objects, the decoder library and the log system do not.
#ifndef KVX_PLUGIN_MODULE_MODULE_LOCK_H_
#define KVX_PLUGIN_MODULE_MODULE_LOCK_H_

#include <cstdint>

namespace kvx {

class ModuleLock {
 public:
  ModuleLock();
  virtual ~ModuleLock();
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;
};

// The number of live ModuleLock objects in this copy of the library.
int32_t ModuleLockCount();

}  // namespace kvx

#endif  // KVX_PLUGIN_MODULE_MODULE_LOCK_H_
