// virtual_clock.cc: the steps of a deterministic session.
#include "host/session/virtual_clock.h"

#include "host/session/session_core.h"

namespace kvx {
namespace host {

void VirtualClock::Run(SessionCore& core) {
  while (!core.Done() && !core.FinishIfPlayedOut()) {
    // A seek or an end an event posts takes effect before the next event.
    while (core.RunNextDueEvent()) {
      (void)core.ServeSourceRequests();
    }
    if (core.Done()) return;
    if (!core.Stalled()) core.DeliverDue();
    core.FollowRebuffer();
    core.SyncIfDue();
    // Steps in which nothing would happen but the play are played as one.
    const uint64_t steps = core.QuietSteps(stepMs_);
    nowMs_ += steps * stepMs_;
    core.PlayFor(steps * stepMs_);
    core.FollowRebuffer();
    core.EndPauseIfDue();
    core.TickStatistics();
    core.ShowProgress(steps, stepMs_);
  }
}

}  // namespace host
}  // namespace kvx
