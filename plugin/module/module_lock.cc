// module_lock.cc: the count behind CanUnload2. Renderers are created and
// released on any host thread, so the count changes only atomically; the
// host reads it with a plain load and takes no lock.
#include "plugin/module/module_lock.h"

#include <atomic>

namespace kvx {
namespace {

std::atomic<int32_t> g_moduleLockCount{0};

}  // namespace

ModuleLock::ModuleLock() { g_moduleLockCount.fetch_add(1, std::memory_order_relaxed); }

ModuleLock::~ModuleLock() { g_moduleLockCount.fetch_sub(1, std::memory_order_relaxed); }

int32_t ModuleLockCount() { return g_moduleLockCount.load(std::memory_order_relaxed); }

}  // namespace kvx
