// session_clock.h: SessionClock, the time and the scheduling under one
// session of a renderer. The session core (host/session/session_core.h)
// does everything a player does with the renderer, once; a clock says when
// it happens. Three clocks plug in:
//   - the virtual clock (virtual_clock.h): one thread, time advanced in
//     steps by the clock itself, deterministic, as fast as the CPU allows;
//   - the wall clock (wall_clock.h): the host's own threads on the steady
//     clock, real time or scaled, the simulated devices played by a thread;
//   - the sound server's clock: the same threads, the devices played by
//     the server, time as the server reports it.
//
// What an implementation provides:
//
// Time (NowMs). The session clock in ms since the clock was made, which is
// when the session begins. It never goes backwards and is read from any of
// the session's threads, also inside renderer calls (the rebuffer reports
// read it), so it takes no lock the core holds.
//
// Scheduling (Run). Run drives the session from the end of the preroll
// until SessionCore::Done(), then returns on the caller's thread; the core
// tears down after it. A clock either steps the core's work itself, in a
// fixed order on the caller's thread (the virtual clock), or hands the
// work to the core's threads with SessionCore::RunThreads(), which waits
// through WaitUntil and plays the devices through PlayDevices.
//
// Devices (PlayDevices). Called by the one thread that plays the devices
// (the caller's thread, or the core's device thread), with no host lock
// held but the core's device mutex, which keeps a seek from landing in the
// middle: the devices of `streams` (the player's, oldest first; only the
// newest is written to) play `ms` further on the stream's time line, and
// the play position has already moved by as much. The simulated devices
// play that much audio (PlaySimulatedDevices); a device the sound server
// plays catches up with what the server reports instead. The devices call
// the renderer's OnDryNotification from here, and the renderer takes its
// own lock there: never call this with a lock that a thread inside the
// renderer may wait for.
//
// Threads (RunsThreads). Whether the clock calls the core from more than
// one thread. The core takes its locks only then: on the virtual clock's
// one thread they guard nothing.
//
// Waiting (WaitUntil, Wake). For clocks that run the core's threads: a
// thread waits, with `lock` (on the core's state mutex) released meanwhile,
// until `dueMs` on this clock falls due or `woken()` holds after a Wake;
// it returns with `lock` held again. Wake wakes every waiting thread to
// look at its condition again; the core calls it after every change of the
// state a thread waits for (and may call it without the lock held). A clock
// that never runs threads (the virtual one) is never asked to wait.
#ifndef KVX_HOST_SESSION_SESSION_CLOCK_H_
#define KVX_HOST_SESSION_SESSION_CLOCK_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "contract/com_ref.h"
#include "host/device/audio_stream.h"

namespace kvx {
namespace host {

class SessionCore;

// The session core's mutexes: a std::mutex when the clock runs the core on
// threads; taking one does nothing when it does not.
class SessionMutex {
 public:
  explicit SessionMutex(bool threads) : threads_(threads) {}
  SessionMutex(const SessionMutex&) = delete;
  SessionMutex& operator=(const SessionMutex&) = delete;

  void lock() {
    if (threads_) mutex_.lock();
  }
  bool try_lock() { return !threads_ || mutex_.try_lock(); }
  void unlock() {
    if (threads_) mutex_.unlock();
  }

 private:
  const bool threads_;
  std::mutex mutex_;
};

class SessionClock {
 public:
  virtual ~SessionClock() = default;

  virtual uint64_t NowMs() const = 0;
  // The same time in µs, for a trace's stamps; a clock that keeps only ms
  // gives those.
  virtual uint64_t NowUs() const { return NowMs() * 1000; }
  virtual void Run(SessionCore& core) = 0;
  virtual void PlayDevices(const std::vector<ComRef<AudioStream>>& streams, uint32_t ms,
                           bool packetsEnded) = 0;
  virtual bool RunsThreads() const = 0;
  virtual void WaitUntil(std::unique_lock<SessionMutex>& lock, uint64_t dueMs,
                         const std::function<bool()>& woken) = 0;
  virtual void Wake() = 0;
  // The play position starts (true) or stops (false) advancing: a pause,
  // a rebuffer, their ends. Called with the core's state mutex held, from
  // whichever thread made the change (a rebuffer report arrives inside a
  // renderer call): an implementation only notes it or passes it on
  // without waiting (the sound server's clock corks its devices). The
  // simulated devices need nothing: they play only when told to.
  virtual void PlayingChanged(bool /*playing*/) {}
  // Whether PlayingChanged corks and uncorks devices (a trace shows the
  // corks as spans).
  virtual bool Corks() const { return false; }
};

// Plays every simulated device of `streams` (the player's, oldest first)
// `ms` further. The renderer writes only to the newest: an older one plays
// out what it still holds and then stops, rather than underrun for ever;
// so does the newest once the packets have ended.
void PlaySimulatedDevices(const std::vector<ComRef<AudioStream>>& streams, uint32_t ms,
                          bool packetsEnded);

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SESSION_SESSION_CLOCK_H_
