// session_driver.h: SessionDriver, which plays one stream from a source
// through one renderer, as a media player does, on a virtual clock: single
// thread, deterministic, as fast as the CPU allows.
//
// The call order:
//   AttachHost, OpenStream, OnStreamHeader, OnBuffering, the packets up to
//   the preroll, OnPlaybackBegin; then the clock advances in steps: packets
//   are delivered up to the play position plus the source's lead,
//   OnTimeSync(play position) every 100 ms, the devices play and notify.
//   At the end of the source: OnPacketsEnd, the devices play out what was
//   written, CloseStream, the last Release (and for a loaded plug-in
//   CanUnload2 and the unload).
//
// Two clocks run. The session clock (elapsed) always advances, one step at
// a time; the play position advances with it only while playing: not while
// paused, and not while the renderer rebuffers. Each audio stream's device
// clock starts at the play position when the stream is made (the first at
// the first packet's time), so its recording opens with what it played, not
// with silence before the stream began.
//
// Scripted events, in order, each once, when the play position first
// reaches its time after the one before has happened:
//   seek AT->TO   OnSeekBegin, every device drops what it has not played
//                 and moves to TO, the source seeks, OnSeekEnd; packets
//                 come from TO and the clock goes on from there;
//   pause AT FOR  OnPause; the play position stands still for FOR ms of the
//                 session clock, then OnTimeSync resumes;
//   stall AT FOR  the source delivers nothing for FOR ms of the session
//                 clock (a slow network), which provokes underflow;
//   end AT        the source has nothing after AT: OnPacketsEnd.
// A rebuffer report (1, 0) from the renderer stops the play position; the
// driver tells the renderer it is buffering (OnBuffering), so that the
// packets the source goes on delivering are decoded as they arrive, and
// the clock resumes with an OnTimeSync after the report (1, 1).
//
// Statistics: when the host context answers IRegistry, the driver makes the
// renderer's node there, calls InitStatistics once at the start and
// RefreshStatistics once a second of session time.
//
// One driver runs one session at a time on the caller's thread. It calls
// the renderer with no host lock held; the renderer calls the devices back
// on that same thread.
#ifndef KVX_HOST_SESSION_SESSION_DRIVER_H_
#define KVX_HOST_SESSION_SESSION_DRIVER_H_

#include "host/loader/plugin_loader.h"
#include "host/session/session_options.h"
#include "host/session/session_result.h"
#include "host/source/stream_source.h"
#include "plugin/module/com_ref.h"

namespace kvx {
namespace host {

class SessionDriver {
 public:
  explicit SessionDriver(SessionOptions options = {});
  ~SessionDriver();
  SessionDriver(const SessionDriver&) = delete;
  SessionDriver& operator=(const SessionDriver&) = delete;

  // Plays `source` through a renderer the caller made (a test renderer
  // linked in). The driver takes over the caller's reference and makes the
  // last Release itself, so that the census check can see everything go.
  SessionResult Run(ComRef<IUnknown> renderer, StreamSource& source);

  // Plays `source` through a renderer of the plug-in `loader` has loaded
  // (and handed its directories): KVXCreateInstance, the session, then
  // CanUnload2 and the unload once the last reference is gone.
  SessionResult Run(PluginLoader& loader, StreamSource& source);

 private:
  class Session;
  const SessionOptions options_;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SESSION_SESSION_DRIVER_H_
