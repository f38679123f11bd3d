// pulse_clock.h: PulseClock, the session clock of a player whose audio
// the sound server plays (host/device/pulse_output.h): the session's time
// follows what the server has played.
//
// Time (NowMs). While a device plays (its server stream is running), the
// clock moves on by what the server reports it played of the newest such
// device; while none does (before the first audio, paused, rebuffering,
// between a seek's flush and its new audio) it moves on with the steady
// clock, so that a pause or a stall still ends. It never goes backwards.
// While the server sends nothing (stopped, or hung: the timing the library
// interpolates from grows old) the clock stands, since nothing plays; a
// server silent for longer than its limit has stopped answering, and that
// ends the session.
// So the play position the session keeps, and the time syncs it sends,
// follow the device's own clock, not the machine's.
//
// The session runs on the core's threads (SessionCore::RunThreads); they
// wait on this clock: the steady clock, with the due time converted at the
// moment the wait begins (the two run at one rate within the server's
// drift, and every wait is a step of a few ms). The device thread's
// PlayDevices has each device catch up with the server (its play position,
// then the dry notifications) instead of playing audio itself; and it is
// where a failure of the server is noticed, which ends the session.
//
// Playing or holding: the clock tells the output when the session's play
// position starts or stops (PlayingChanged), and the output corks or
// uncorks every device.
#ifndef KVX_HOST_SESSION_PULSE_CLOCK_H_
#define KVX_HOST_SESSION_PULSE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "host/device/pulse_output.h"
#include "host/driver/host_timing.h"
#include "host/session/session_clock.h"

namespace kvx {
namespace host {

class PulseClock : public SessionClock {
 public:
  // `output` outlives the clock. A server silent for longer than
  // `silenceLimitMs` while a device plays ends the session.
  explicit PulseClock(PulseOutput& output,
                      uint64_t silenceLimitMs = kHostTiming.serverSilenceLimitMs);

  uint64_t NowMs() const override;
  bool Corks() const override { return true; }
  void Run(SessionCore& core) override;
  void PlayDevices(const std::vector<ComRef<AudioStream>>& streams, uint32_t ms,
                   bool packetsEnded) override;
  bool RunsThreads() const override { return true; }
  void WaitUntil(std::unique_lock<SessionMutex>& lock, uint64_t dueMs,
                 const std::function<bool()>& woken) override;
  void Wake() override { changed_.notify_all(); }
  void PlayingChanged(bool playing) override;

  // Why the server failed the session, once it did; empty before.
  std::string Failure() const;

 private:
  using Steady = std::chrono::steady_clock;

  // The reason to end the session when the server has been silent for
  // longer than its limit; empty while it is not.
  std::string SilenceFailure() const;

  PulseOutput& output_;
  const uint64_t silenceLimitMs_;
  SessionCore* core_ = nullptr;  // the session Run plays; not owned
  std::condition_variable_any changed_;

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`; NowMs updates it.
  mutable Steady::time_point lastSteady_;
  mutable PulseClockReading lastReading_;  // device null: none read last time
  mutable uint64_t nowUs_ = 0;
  mutable uint64_t silentMs_ = 0;  // how long the playing server has sent nothing; 0: it answers
  std::string failure_;
  // End of what `mutex_` guards.
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SESSION_PULSE_CLOCK_H_
