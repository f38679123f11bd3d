// session_driver.h: SessionDriver, which plays one stream from a source
// through one renderer, as a media player does, on the virtual clock
// (host/session/virtual_clock.h): single thread, deterministic, as fast as
// the CPU allows. The session itself, its call order, its scripted events
// and its rebuffers are the session core's (host/session/session_core.h).
//
// One driver runs one session at a time on the caller's thread. It calls
// the renderer with no host lock held; the renderer calls the devices back
// on that same thread.
#ifndef KVX_HOST_SESSION_SESSION_DRIVER_H_
#define KVX_HOST_SESSION_SESSION_DRIVER_H_

#include "contract/com_ref.h"
#include "host/loader/plugin_loader.h"
#include "host/session/session_options.h"
#include "host/session/session_result.h"
#include "host/source/stream_source.h"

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
  const SessionOptions options_;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SESSION_SESSION_DRIVER_H_
