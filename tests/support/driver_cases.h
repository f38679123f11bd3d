// driver_cases.h: the renderer driver's cases, shared by the tests of every
// host that drives a renderer through it (the session, the element): a fake
// renderer that records the calls it gets, fails the one a case names and
// reports a rebuffer where a case says, and the table of cases with what any
// host must then have done.
//
// What every host must do, whatever its clock:
//   - the set-up in the driver's order, AttachHost, InitStatistics,
//     OpenStream, OnStreamHeader, OnBuffering, stopping at a failed step
//     (a failed InitStatistics stops nothing); CloseStream once after a
//     successful OpenStream, never without one;
//   - after a rebuffer report (1, 0), OnBuffering once, and no OnTimeSync
//     until the report (1, 1); then an OnTimeSync resumes the stream.
#ifndef KVX_TESTS_SUPPORT_DRIVER_CASES_H_
#define KVX_TESTS_SUPPORT_DRIVER_CASES_H_

#include <optional>
#include <string>
#include <vector>

#include "contract/com_ref.h"
#include "contract/interfaces.h"
#include "host/driver/renderer_driver.h"

namespace kvx {
namespace testing {

using CallKind = host::RendererCall::Kind;

struct DriverScript {
  std::optional<CallKind> fails;  // this call answers kFail
  // Inside this OnStreamPacket (counted from 0) the renderer reports
  // (1, 0); -1: never.
  int rebufferAtPacket = -1;
  // Inside this OnStreamPacket it reports (1, 1); -1: inside the
  // OnBuffering that follows the start instead.
  int resumeAtPacket = -1;
};

struct DriverCase {
  const char* what;
  DriverScript script;
  // The set-up calls the renderer gets, in order, before anything else.
  std::vector<CallKind> setUp;
  bool opens;  // the set-up succeeds: packets follow
};

// The cases; a host delivers at least 140 packets of 20 ms to a stream that
// opens (the first 100 or so, a preroll of a second and a lead of two, come
// before its clock has run), and the rebuffers come after those.
const std::vector<DriverCase>& DriverCases();

// A renderer that follows `script` and appends each call it gets to
// `calls` (which outlives it); the caller holds the only reference.
ComRef<IUnknown> MakeFakeRenderer(const DriverScript& script, std::vector<CallKind>* calls);

// Checks `calls` (what the fake renderer got from a host) against what
// every host must do in case `c`; empty when it holds, else what failed.
std::string CheckDriverCalls(const DriverCase& c, const std::vector<CallKind>& calls);

}  // namespace testing
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_DRIVER_CASES_H_
