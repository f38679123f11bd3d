// session_core.h: SessionCore, one stream played from a source through one
// renderer as a media player plays it, written once over a SessionClock
// (host/session/session_clock.h), which says when each piece happens.
//
// The call order is the renderer driver's (host/driver/renderer_driver.h):
//   AttachHost, InitStatistics (when the host context answers IRegistry),
//   OpenStream, OnStreamHeader, OnBuffering, the packets up to the preroll,
//   OnPlaybackBegin, all on the caller's thread; then the clock runs the
//   session: packets are delivered up to the play position plus the
//   source's lead, OnTimeSync(play position) every time-sync interval, the
//   devices play and notify, RefreshStatistics every statistics interval of
//   session time (host/driver/host_timing.h), the scripted events. At the end of the source: OnPacketsEnd, the devices
//   play out what was written; then, on the caller's thread again, a last
//   RefreshStatistics and the snapshot of the statistics, CloseStream, the
//   last Release and the census check (and for a loaded plug-in CanUnload2
//   and the unload).
//
// Two times run. The session clock (the clock's NowMs) always advances;
// the play position advances with it only while playing: not while paused,
// and not while the renderer rebuffers. Each audio stream's device clock
// starts at the play position when the stream is made (the first at the
// first packet's time), so its recording opens with what it played, not
// with silence before the stream began.
//
// Scripted events, in order, each once, when the play position first
// reaches its time after the one before has taken effect:
//   seek AT->TO   posted to the packet role, which makes it before its next
//                 packet: OnSeekBegin, every device drops what it has not
//                 played and moves to TO with the play position, the source
//                 seeks, OnSeekEnd; packets come from TO and the clock goes
//                 on;
//   pause AT FOR  OnPause; the play position stands still for FOR ms of the
//                 session clock, then OnTimeSync resumes;
//   stall AT FOR  the source delivers nothing for FOR ms of the session
//                 clock (a slow network), which provokes underflow;
//   end AT        the source has nothing after AT: OnPacketsEnd (posted to
//                 the packet role as a seek is).
// A source that waits for late data while the stream plays (Starved) gets
// the renderer an OnBuffering, once per wait, from the time-sync role.
// A rebuffer report (1, 0) from the renderer stops the play position; the
// core tells the renderer it is buffering (OnBuffering), so that the packets
// the source goes on delivering (at the clock's rate, beyond its lead) are
// decoded as they arrive, and the play position resumes with an OnTimeSync
// after the report (1, 1).
//
// Threads. The pieces a clock calls are safe to call from the threads
// RunThreads starts, one thread per role:
//   packet thread     ServeSourceRequests and DeliverDue: the posted seeks
//                     and ends, the packets, OnPacketsEnd at the end of the
//                     source;
//   time-sync thread  FollowRebuffer, SyncIfDue, TickStatistics,
//                     ShowProgress, FinishIfPlayedOut;
//   device thread     PlayFor: the devices call OnDryNotification from here;
//   control thread    the scripted events and the commands, which post
//                     seeks and ends and return at once.
// A clock that steps calls them all from the caller's thread instead.
//
// The source. Only the packet role touches the source and the packet read
// ahead of it (the caller's thread during the set-up, before the threads
// start; the packet thread after): a seek from a script or a key is posted
// to it, as a player's reader thread takes its seek requests, so that a
// source that blocks in a read holds up nothing but the packets. Every
// posted seek counts a serial number; a packet read from the source is
// stamped with the serial it was read under, and one whose serial is not
// the current one (read before a seek took effect) is dropped, never
// delivered.
//
// Locks. The host never calls into the renderer while it holds a lock that
// another thread calling the renderer waits for in the renderer's lock:
//   - the device mutex keeps the devices and the play position together: a
//     play of the devices and a seek's jump exclude each other. Only the
//     one thread that plays the devices holds it into the renderer (its
//     OnDryNotification); nobody takes it inside a renderer call.
//   - the state mutex guards the clock's flags; it is taken last and held
//     briefly, never across a call into the renderer or a device. The
//     rebuffer reports (which arrive inside renderer calls, on any thread)
//     take only it.
//
// The core's work is split by job: session_core.cc the set-up and the end,
// session_delivery.cc the packets, session_timeline.cc the time syncs,
// rebuffers, the devices and the played-out end, session_events.cc the
// scripted events and commands, session_threads.cc the four threads and
// their waits, session_diagnostics.cc the record of calls and Describe.
//
// One core runs one session; Describe may be called from any thread
// meanwhile (a watchdog does).
#ifndef KVX_HOST_SESSION_SESSION_CORE_H_
#define KVX_HOST_SESSION_SESSION_CORE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contract/com_ref.h"
#include "host/device/audio_player.h"
#include "host/device/audio_stream.h"
#include "host/driver/rebuffer_follower.h"
#include "host/driver/renderer_driver.h"
#include "host/loader/plugin_loader.h"
#include "host/objects/host_context.h"
#include "host/objects/media_stream.h"
#include "host/objects/values.h"
#include "host/session/play_position.h"
#include "host/session/session_clock.h"
#include "host/session/session_options.h"
#include "host/session/session_result.h"
#include "host/source/stream_source.h"
#include "host/trace/session_tracer.h"

namespace kvx {
namespace host {

class SessionCore final : private CallObserver {
 public:
  // `options`, `clock`, `source` and `result` outlive the core.
  SessionCore(const SessionOptions& options, SessionClock& clock, StreamSource& source,
              SessionResult& result);
  ~SessionCore();
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // Plays the whole session into the result and lets everything go: the
  // set-up, the clock's Run, the tear-down and the census check. The
  // renderer's last reference is the one handed in.
  void Play(ComRef<IUnknown> renderer);

  // Makes a renderer of the plug-in `loader` has loaded, plays it with
  // `play`, then CanUnload2 and the unload once the last reference is gone.
  static SessionResult PlayLoaded(PluginLoader& loader,
                                  const std::function<SessionResult(ComRef<IUnknown>)>& play);

  // --- The pieces a clock's Run calls (see the thread list above). ---

  // A failure ended the session, or it played out.
  bool Done() const;
  // Control: runs the next scripted event when the play position has
  // reached it; false when none was due. A seek or an end is posted.
  bool RunNextDueEvent();
  // Packets: carries out the seek and the end posted to the packet role
  // (true when it did); whether a stall holds the source back now; delivers
  // every packet due now, and at the end of the source OnPacketsEnd.
  bool ServeSourceRequests();
  bool Stalled() const;
  void DeliverDue();
  // Time sync: follows a rebuffer report (OnBuffering, the limit, the
  // resumption); OnTimeSync when one is due; RefreshStatistics when due;
  // the options' progress callback; ends the session once it played out.
  void FollowRebuffer();
  void SyncIfDue();
  void TickStatistics();
  // The progress callback gets the play position; after a play of
  // `steps` steps of `stepMs` as one (QuietSteps), once for each of them,
  // with the position at its end, as if they had been played one by one.
  void ShowProgress(uint64_t steps = 1, uint64_t stepMs = 0);
  bool FinishIfPlayedOut();
  // Devices: while playing, the play position and the devices `ms` further.
  void PlayFor(uint64_t ms);
  // For a clock that steps (at least 1): how many steps of `stepMs` from
  // here the devices may play as one, the ones after the first being steps
  // in which nothing but the play would happen: no scripted event, packet,
  // time sync or statistics refresh falls due, the renderer is not called
  // (the one device stays above its low-water mark, see
  // AudioStream::QuietPlayMs), nothing ends. 1 whenever more may happen: a
  // pause, a rebuffer, a stall, a seek or an end posted, the packets
  // ended, another stream than one, a trace.
  uint64_t QuietSteps(uint64_t stepMs);
  // Ends a pause whose time has come (OnTimeSync then resumes the stream).
  void EndPauseIfDue();

  // Runs the four threads until Done, for clocks on real time.
  void RunThreads();

  // Ends the session where it stands, naming the cause (the first one);
  // from any thread, for the core's own failures and a clock's (a sound
  // server that went away).
  void Fail(Result rc, std::string text);

  // What the running session's threads are doing, one line each: the
  // renderer call a thread is in and since when, or the last one it made;
  // then the clock and the flags. Never blocks on the session's own locks.
  std::string Describe() const;

 private:
  using Kind = RendererCall::Kind;
  // Who makes a call: the caller's thread (set-up and the end) or one of
  // the four roles.
  enum Role { kMain, kPacketRole, kSyncRole, kDeviceRole, kControlRole, kRoles };
  // What one role is doing, for Describe.
  struct Activity {
    std::optional<Kind> call;  // the renderer call it is in, or was in last
    uint32_t first = 0;        // that call's first argument
    bool playing = false;      // it is playing the devices rather than calling
    uint64_t sinceMs = 0;      // session clock when it began
    bool inside = false;       // still inside it
    uint64_t positionMs = 0;   // the play position when it began
    uint64_t startUs = 0;        // tracing on: the trace's clock when it began
    uint64_t steadyStartUs = 0;  // and the steady clock
  };

  // Set-up and the end, on the caller's thread.
  bool MakeHost();
  bool Open();
  void Preroll();
  void SnapshotStatistics();
  void TearDown();

  void PacketThread();
  void SyncThread();
  void DeviceThread();
  void ControlThread();
  void RunCommands();
  void WaitForChange(std::unique_lock<SessionMutex>& lock, uint64_t seen, uint64_t waitMs);
  uint64_t DeliverBatch();
  uint64_t SyncWaitMs_Locked(uint64_t playOutMs) const;
  uint64_t ControlWaitMs_Locked() const;
  uint64_t DeviceWaitMs_Locked(uint64_t lowWaterInMs) const;
  uint64_t LowWaterInMs() const;
  uint64_t BufferedInMs() const;
  // Counts a change the threads may be waiting for and wakes them.
  void Wake();
  void Wake_Locked();

  // Delivers the packet due before `limit` (an interface time); at the end
  // of the source, OnPacketsEnd when `mayEnd`. False once nothing more is
  // due now. The packet role's.
  bool DeliverOne(uint32_t limit, bool mayEnd);
  uint32_t DeliveryLimit() const;
  bool FetchPending_Packet();
  // The posted seek, on the packet role.
  void SeekSource_Packet(uint64_t to, uint64_t serial);
  void TimeSync();
  void FollowStarvedSource();
  bool PlayedOut();
  // Posts a seek to `to` (replacing one not yet made) or the end of the
  // source to the packet role; returns at once.
  void PostSeek(uint64_t to);
  void PostEnd();
  void Pause(uint64_t lastingMs);
  bool EndPauseIfDue_Locked();  // true when it ended the pause
  void PlayingChanged_Locked(bool playing);

  uint64_t StepMs() const { return options_.stepMs > 0 ? options_.stepMs : 1; }
  bool Playing_Locked() const { return !pausedUntil_ && !rebuffer_.rebuffering(); }
  bool Stalled_Locked() const { return stallUntil_ && clock_.NowMs() < *stallUntil_; }
  // The player's streams, in the order it made them; the list is taken
  // again only when the player has made a new one (it never drops one).
  // Under the device mutex.
  const std::vector<ComRef<AudioStream>>& Devices_Locked();
  // The newest audio stream: the one the renderer writes to.
  ComRef<AudioStream> CurrentStream() const;

  // The record of each renderer call the driver makes (CallObserver), on
  // behalf of the role of the thread that makes it, shown in Describe
  // while it runs.
  void Entering(const RendererCall& call) override;
  void Left(const RendererCall& call, Result rc) override;
  void ShowActivity(Role role, bool inside, bool playing);
  // The role of the calling thread: kMain but on the threads RunThreads
  // starts.
  static Role CurrentRole();
  static void SetCurrentRole(Role role);

  const SessionOptions& options_;
  SessionClock& clock_;
  StreamSource& source_;
  SessionResult& result_;

  // The renderer's interfaces and the host side, made and released on the
  // caller's thread; the clock's threads only use them between.
  RendererDriver driver_{this};
  ComRef<HostContext> context_;  // the options' own, or a fresh one
  ComRef<AudioPlayer> player_;   // makes streams with the options' features
  ComRef<MediaStream> mediaStream_;
  ComRef<Values> header_;        // the source's, which the renderer writes back into
  uint32_t lead_ = 0;
  // The control role's: the next scripted event (the packet role reads it).
  std::atomic<size_t> nextEvent_{0};

  // The play position, and the devices' clocks with it (play_position.h).
  // Moved under the device mutex (and by the preroll, before the clock
  // runs); read anywhere, the stream hook included, which runs inside a
  // renderer call.
  PlayPosition position_;

  // The packet role's alone (with the source itself): no lock.
  struct PendingPacket {
    SourcePacket packet;
    uint64_t serial;  // the seek serial it was read under
  };
  std::optional<PendingPacket> pending_;  // read from the source, not yet due
  bool sourceEnded_ = false;
  uint64_t sourceSerial_ = 0;  // the last posted seek the source has made
  // End of the packet role's.

  SessionMutex deviceMutex_;
  // Everything below is accessed under `deviceMutex_`.
  std::vector<ComRef<AudioStream>> devices_;  // see Devices_Locked()
  // Ms of media the devices played forward, against options_.maxPlayedMs:
  // what the position reached beyond `furthest_`, the furthest it had been.
  uint64_t played_ = 0;
  uint64_t furthest_ = 0;
  // End of what `deviceMutex_` guards (with the devices' play).

  mutable SessionMutex stateMutex_;
  // Everything below is accessed under `stateMutex_`.
  bool done_ = false;  // the stream played out, or a failure ended it
  uint64_t nextSync_ = 0;  // play position of the next OnTimeSync
  std::optional<uint64_t> pausedUntil_;  // session clock the pause ends at
  std::optional<uint64_t> stallUntil_;   // session clock the stall ends at
  // Set and cleared by the rebuffer reports, on whichever thread the
  // renderer makes them.
  RebufferFollower rebuffer_;
  bool packetsEndSent_ = false;
  bool starvedTold_ = false;  // the renderer was told of the source's wait going on
  bool playOutSynced_ = false;  // the empty device got one last time sync
  // Posted to the packet role: the serial of the last seek posted (0: none
  // yet) and its target; an end of the source.
  uint64_t seekSerial_ = 0;
  uint64_t seekTargetMs_ = 0;
  bool endPosted_ = false;
  // From the post of a seek until the last one posted has made OnSeekEnd.
  bool seekInProgress_ = false;
  uint64_t wakes_ = 0;  // wake-ups so far (Wake): a waiting thread looks again
  // End of what `stateMutex_` guards.

  mutable SessionMutex recordMutex_;
  // Everything below is accessed under `recordMutex_`: the result's call
  // list, counters and error, and what each role is doing.
  Activity activity_[kRoles];
  // End of what `recordMutex_` guards.

  // Writes the counters of every audio stream; under `deviceMutex_`.
  void TraceDevices_Locked();

  // The trace (tracing off: no writer), and what the device thread last
  // traced of each audio stream (under `deviceMutex_`).
  SessionTracer tracer_{options_.trace};
  uint64_t nextCountersMs_ = 0;
  uint16_t tracedKey_ = 0;  // the packet role's: the sub-stream last delivered
  bool tracedAnyPacket_ = false;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SESSION_SESSION_CORE_H_
