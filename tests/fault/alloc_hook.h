// alloc_hook.h: the fault tests' replacement of the global operator new and
// delete (every form, nothrow and aligned included): it counts the
// allocations the plug-in's own code makes while counting is on, and can
// make the k-th of them fail, as an exhausted heap would: a plain new then
// throws std::bad_alloc, a nothrow new answers null.
//
// Whose allocation it is comes from the call stack: the innermost frame of
// project code above operator new decides. A frame of the plug-in (any
// function of namespace kvx outside the host and the test helpers, or one
// of the three entry points) makes it the plug-in's; a frame of the host
// (kvx::host), of the test code or of a library loaded at run time (the
// scripted decoder) makes it theirs, and it is never counted or failed.
// Frames of the C++ library are looked through. Function names come from
// the executable's own symbol table, read once at start, so hidden and
// file-local functions of the plug-in are known too.
//
// One session at a time, on the thread that turned counting on.
#ifndef KVX_TESTS_FAULT_ALLOC_HOOK_H_
#define KVX_TESTS_FAULT_ALLOC_HOOK_H_

#include <cstdint>
#include <string>

namespace kvx {
namespace fault {

// What one counted stretch saw.
struct AllocationCount {
  uint64_t pluginAllocations = 0;  // counted allocations, the failed one included
  bool injected = false;           // the k-th allocation was reached and failed
  bool threw = false;              // it was a plain new, which threw std::bad_alloc
  // The plug-in function that asked for the failed allocation, and the
  // address in it (for addr2line); empty when none failed.
  std::string failedIn;
  uintptr_t failedAt = 0;
  // The call into the renderer that was under way then (see CallScope).
  std::string duringCall;
};

// Whether the symbol table was read; without it nothing is counted.
bool AllocationHookReady();

// Starts counting on this thread; `failAt` = k makes the k-th counted
// allocation fail (0: none fails).
void StartCounting(uint64_t failAt);
// Whether the allocation to fail was reached since StartCounting.
bool AllocationFailedYet();
// Stops counting and returns what was seen.
AllocationCount StopCounting();

// Names the call into the renderer under way, for AllocationCount's
// `duringCall`; scopes nest and the outermost names the call.
class CallScope {
 public:
  explicit CallScope(const char* call);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  const char* previous_;
};

}  // namespace fault
}  // namespace kvx

#endif  // KVX_TESTS_FAULT_ALLOC_HOOK_H_
