// threaded_session.h: ThreadedSession, which plays one stream through one
// renderer the way a real player does: from threads of its own, on the wall
// clock (host/session/wall_clock.h). It takes the same options and gives
// the same result as SessionDriver (host/session/session_driver.h), and
// keeps the same call order: the session is the session core's
// (host/session/session_core.h). The set-up up to OnPlaybackBegin runs on
// the caller's thread; then four threads:
//
//   packet thread   the one thread that reads the source: it delivers the
//                   packets that start before the play position plus the
//                   source's lead (while the renderer rebuffers, the source
//                   goes on delivering at the clock's rate), makes the
//                   seeks posted to it (OnSeekBegin, the devices' jump, the
//                   source's seek, OnSeekEnd) and, at the end of the source,
//                   OnPacketsEnd;
//   time-sync thread  OnTimeSync(play position) every time-sync interval of
//                   it, the OnBuffering that follows a rebuffer report, the
//                   statistics refresh every statistics interval of the
//                   session clock (host/driver/host_timing.h), the progress
//                   callback, and the decision that the stream has played
//                   out;
//   device thread   plays every audio stream on the session clock, which is
//                   the wall clock scaled by `clockScale`; the audio streams
//                   call the renderer's OnDryNotification from here;
//   control thread  the scripted events and the commands: pauses and stalls
//                   itself; seeks and the end posted to the packet thread,
//                   without waiting for a read the source may be blocked in.
// Once the stream has played out (or a failure ended it) the threads stop
// and the caller's thread closes the stream and makes the last Release.
//
// The session clock runs `clockScale` ms per wall-clock ms: 1 is real time
// (kvx-play --realtime), 20 plays the same threads twenty times faster (the
// stress tests). The play position advances with it while playing: not while
// paused, not while the renderer rebuffers.
//
// One ThreadedSession runs one session at a time; Describe may be called
// from any thread meanwhile (a watchdog does).
#ifndef KVX_HOST_SESSION_THREADED_SESSION_H_
#define KVX_HOST_SESSION_THREADED_SESSION_H_

#include <mutex>
#include <string>

#include "contract/com_ref.h"
#include "host/loader/plugin_loader.h"
#include "host/session/session_options.h"
#include "host/session/session_result.h"
#include "host/session/wall_clock.h"
#include "host/source/stream_source.h"

namespace kvx {
namespace host {

class SessionCore;

class ThreadedSession {
 public:
  // Real time.
  static constexpr double kRealTime = WallClock::kRealTime;

  // `options` as for SessionDriver: `stepMs` is how often (in session ms)
  // the device thread plays the devices, and how often the other threads
  // look at the clock. `clockScale` must be positive.
  explicit ThreadedSession(SessionOptions options = {}, double clockScale = kRealTime);
  ~ThreadedSession();
  ThreadedSession(const ThreadedSession&) = delete;
  ThreadedSession& operator=(const ThreadedSession&) = delete;

  // As SessionDriver::Run: plays `source` through `renderer` (the caller's
  // reference is taken over; the session makes the last Release).
  SessionResult Run(ComRef<IUnknown> renderer, StreamSource& source);
  // As SessionDriver::Run: a renderer of the loaded plug-in, then
  // CanUnload2 and the unload once the last reference is gone.
  SessionResult Run(PluginLoader& loader, StreamSource& source);

  // What the running session's threads are doing, one line each: the
  // renderer call a thread is in and since when, or the last one it made;
  // then the clock and the flags. "no session running" otherwise. For a
  // watchdog that finds a session stuck; never blocks on the session's
  // own locks.
  std::string Describe() const;

 private:
  const SessionOptions options_;
  const double clockScale_;
  mutable std::mutex liveMutex_;
  const SessionCore* live_ = nullptr;  // guarded by `liveMutex_`; set during Run
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SESSION_THREADED_SESSION_H_
