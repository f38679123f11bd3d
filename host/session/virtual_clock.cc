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
    nowMs_ += stepMs_;
    core.PlayFor(stepMs_);
    core.FollowRebuffer();
    core.EndPauseIfDue();
    core.TickStatistics();
    core.ShowProgress();
  }
}

}  // namespace host
}  // namespace kvx
