// virtual_clock.h: VirtualClock, the session clock of a deterministic run:
// one thread (the caller's), time advanced by the clock itself in steps, as
// fast as the CPU allows. Two runs of the same session make the same calls
// at the same times and record the same audio.
//
// One step, in this order: the scripted events now due, each seek or end
// made by the packet role before the next event is looked at; the packets due
// (unless a stall holds the source back); the rebuffer follow-up and a due
// OnTimeSync; the clock moves one step and, while playing, the play
// position and the simulated devices with it (they notify the renderer);
// the rebuffer follow-up again, the end of a pause, a due statistics
// refresh, the progress callback. Before each step: whether the session
// played out. Steps in which nothing would happen but the devices' play
// (SessionCore::QuietSteps) are played in one piece with the step before
// them: the renderer's calls and the audio played stay what they would be
// step by step; what a run spends at each step is spent only where
// something happens (a packet, a time sync, a dry notification).
#ifndef KVX_HOST_SESSION_VIRTUAL_CLOCK_H_
#define KVX_HOST_SESSION_VIRTUAL_CLOCK_H_

#include <cstdint>

#include "host/session/session_clock.h"

namespace kvx {
namespace host {

class VirtualClock : public SessionClock {
 public:
  // `stepMs` (0 counts as 1): how far the clock moves in one step.
  explicit VirtualClock(uint32_t stepMs) : stepMs_(stepMs > 0 ? stepMs : 1) {}

  uint64_t NowMs() const override { return nowMs_; }
  void Run(SessionCore& core) override;
  void PlayDevices(const std::vector<ComRef<AudioStream>>& streams, uint32_t ms,
                   bool packetsEnded) override {
    PlaySimulatedDevices(streams, ms, packetsEnded);
  }
  bool RunsThreads() const override { return false; }
  // Never asked: the virtual clock runs no threads.
  void WaitUntil(std::unique_lock<SessionMutex>&, uint64_t,
                 const std::function<bool()>&) override {}
  void Wake() override {}

 private:
  const uint32_t stepMs_;
  uint64_t nowMs_ = 0;  // the session clock; moved by Run only
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SESSION_VIRTUAL_CLOCK_H_
