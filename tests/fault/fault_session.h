// fault_session.h: one whole short session through a renderer of the
// plug-in, driven as every host drives it (host/driver/RendererDriver, its
// set-up order, its rebuffer follow-up) on a virtual clock, with one fault
// injected where a sweep asks: the k-th allocation of the plug-in's code,
// or the k-th call of one host object. Every call into the renderer is made
// inside a guard that catches anything thrown, since nothing may cross the
// interface.
//
// The session: KVXCreateInstance, AttachHost, InitStatistics, OpenStream,
// OnStreamHeader, OnBuffering, three packets, OnPlaybackBegin, then a
// second of packets (100 ms each) with a time sync and 100 ms of device
// play each step, a statistics refresh and a seek back 300 ms half way,
// OnPacketsEnd, half a second of play-out, CloseStream (also after an
// OpenStream that failed), the last Release and CanUnload2. The decoder is
// the scripted decoder library (the caller points the codec directory at
// it and configures it).
//
// One session at a time, on the caller's thread.
#ifndef KVX_TESTS_FAULT_FAULT_SESSION_H_
#define KVX_TESTS_FAULT_FAULT_SESSION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/result.h"
#include "tests/fault/alloc_hook.h"

namespace kvx {
namespace fault {

// Where the one fault of a session goes; 0 everywhere: none.
struct FaultPlan {
  uint64_t allocation = 0;        // the plug-in's k-th allocation
  int createInstance = 0;         // the host factory's k-th CreateInstance
  bool createAggregated = false;  // every CreateAggregated of the host factory
  int streamFactory = 0;          // the k-th CreateInstance of the audio streams' factories
  int headerCall = 0;             // the k-th call of the stream header's IValues
  int newAudioStream = 0;         // the player's k-th NewAudioStream
  int write = 0;                  // the k-th write of a buffer to an audio stream
  int init = 0;                   // the k-th audio stream's Init
};

// The injected failure code of the host-side faults.
constexpr Result kInjectedFailure = kFail;

// One call into the renderer, or a round of device play (the device calls
// OnDryNotification from inside it).
struct CallRecord {
  std::string call;
  Result result = kOk;
  bool threw = false;      // something was thrown out of it
  bool carried = false;    // the injected fault happened during this call
};

struct SessionOutcome {
  std::vector<CallRecord> calls;
  bool created = false;      // KVXCreateInstance gave a renderer
  bool attached = false;     // AttachHost succeeded
  bool headerTaken = false;  // OnStreamHeader succeeded
  // The call that carried the fault; empty when none did.
  std::optional<CallRecord> carrier;
  // Whatever escaped the interface, by call.
  std::vector<std::string> escaped;
  // The ending: CloseStream's result (when OpenStream was called), what the
  // last Release answered, CanUnload2 after it.
  std::optional<Result> closeResult;
  uint32_t lastRelease = 0;
  Result canUnload = kOk;
  bool outPointerNull = false;  // KVXCreateInstance's out-pointer came back null
  // What the host saw: counts for sizing a sweep.
  int createInstanceCalls = 0;
  int createAggregatedCalls = 0;
  int streamFactoryCalls = 0;
  int headerCalls = 0;
  int audioStreamsMade = 0;
  int writes = 0;  // writes of a buffer
  int inits = 0;
  bool streamInitialised = false;  // the first audio stream's Init succeeded
  // The plug-in's allocations, when counted.
  AllocationCount allocations;
  // Whether the host's census was back where it started once the session
  // let everything go; what lives otherwise.
  bool allReleased = false;
  std::string leftovers;
};

// Runs one session with `plan`. Counts the plug-in's allocations when
// `countAllocations` (always when plan.allocation is set).
SessionOutcome RunFaultSession(const FaultPlan& plan, bool countAllocations = false);

}  // namespace fault
}  // namespace kvx

#endif  // KVX_TESTS_FAULT_FAULT_SESSION_H_
