// renderer_driver.h: RendererDriver, how a host drives one renderer, the
// same for every host (the session, the element): which interfaces it takes,
// the set-up in a player's order, each call of the stream, the statistics,
// the rebuffer follow-up and the close.
//
// The set-up order:
//   Take          IPlugin and IRenderer of the object the plug-in made;
//   Attach        AttachHost, then InitStatistics on the registry node
//                 (when the host context answers IRegistry);
//   Open          OpenStream, OnStreamHeader; the renderer writes its
//                 effective preroll back into the header (preroll());
//   Buffering     OnBuffering(0, 0) while the packets up to the preroll come;
//   PlaybackBegin then the stream: packets, time syncs, seeks, pauses,
//                 statistics refreshes, OnPacketsEnd;
//   Close         CloseStream, when Open got as far as OpenStream;
//   Release       the statistics and the interfaces let go (before the
//                 renderer's last Release, which is the host's).
//
// Rebuffers. The renderer reports (1, 0) when it runs dry and (1, 1) when
// it has enough again, inside whichever call made it decide. A host keeps a
// RebufferFollower (rebuffer_follower.h), hands it the reports and calls
// FollowRebuffer after its calls: the renderer is told it is buffering
// (OnBuffering) once per rebuffer, so that it decodes the packets that go on
// arriving, and once it reports the end the host resumes the stream with a
// time sync.
//
// Threads. The driver holds no lock and keeps no state a call changes but
// the interfaces (set up and let go on one thread, before and after the
// stream) and whether CloseStream is due: the stream's calls may come from
// the host's threads, each as the renderer allows. A host that records its
// calls hands an observer, told before and after each call on the thread
// that makes it.
#ifndef KVX_HOST_DRIVER_RENDERER_DRIVER_H_
#define KVX_HOST_DRIVER_RENDERER_DRIVER_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "host/driver/rebuffer_follower.h"
#include "host/driver/statistics_schedule.h"
#include "host/objects/host_context.h"
#include "host/objects/packet.h"
#include "host/objects/values.h"
#include "contract/com_ref.h"

namespace kvx {
namespace host {

// One call a host makes on the renderer.
struct RendererCall {
  enum class Kind {
    kAttachHost, kOpenStream, kOnStreamHeader, kOnBuffering, kOnStreamPacket,
    kOnPlaybackBegin, kOnTimeSync, kOnSeekBegin, kOnSeekEnd, kOnPause, kOnPacketsEnd,
    kCloseStream, kInitStatistics, kRefreshStatistics,
  };
  Kind kind;
  // The call's time or first argument: a packet's time, the time of a
  // sync, pause or seek; for InitStatistics the registry node's id.
  uint32_t first = 0;
  // The second argument where there is one (the seek target); for a packet
  // 1 when it was delivered lost.
  uint32_t second = 0;
};

// The call's name, as the interface has it.
const char* CallName(RendererCall::Kind kind);

// Told of every call, on the thread that makes it.
class CallObserver {
 public:
  virtual void Entering(const RendererCall& call) = 0;
  virtual void Left(const RendererCall& call, Result rc) = 0;

 protected:
  ~CallObserver() = default;
};

class RendererDriver {
 public:
  // `observer` (may be null) outlives the driver.
  explicit RendererDriver(CallObserver* observer = nullptr) : observer_(observer) {}
  ~RendererDriver() { Release(); }
  RendererDriver(const RendererDriver&) = delete;
  RendererDriver& operator=(const RendererDriver&) = delete;

  // Takes over the host's reference to `renderer` (its last one, so that
  // Release lets the renderer go) and its IPlugin and IRenderer:
  // kInvalidArg for none, kNoInterface when it does not answer both.
  // `*error` says why.
  [[nodiscard]] Result Take(ComRef<IUnknown> renderer, std::string* error);
  // AttachHost with `context`, then, when it answers IRegistry, the
  // statistics on their node at host time `nowMs` (a renderer that keeps
  // none keeps none).
  [[nodiscard]] Result Attach(HostContext& context, uint64_t nowMs, std::string* error);
  // OpenStream, OnStreamHeader with `header` (any property set: the
  // host's, or a test's that fails on cue); the preroll the renderer wrote
  // back.
  [[nodiscard]] Result Open(IMediaStream* stream, IUnknown* player, IValues& header,
                            std::string* error);
  uint32_t preroll() const { return preroll_; }
  bool opened() const { return opened_; }

  Result Buffering();
  Result PlaybackBegin(uint32_t time);
  Result Deliver(Packet& packet, uint32_t time, bool lost);
  Result TimeSync(uint32_t time);
  Result SeekBegin(uint32_t now, uint32_t target);
  Result SeekEnd(uint32_t now, uint32_t target);
  Result Pause(uint32_t time);
  Result PacketsEnd();

  // A refresh when one is due at host time `nowMs` (the statistics'
  // interval after the last one due); whether one was made.
  bool TickStatistics(uint64_t nowMs);
  // A refresh now, when the renderer keeps statistics.
  void RefreshStatistics();
  const StatisticsSchedule& statistics() const { return statistics_; }
  IUnknown* renderer() const { return unknown_.Get(); }
  IPlugin* plugin() const { return plugin_.Get(); }

  // The rebuffer follow-up: OnBuffering when `follower` holds a rebuffer
  // the renderer has not been told of; then, when the rebuffer it was told
  // of has ended (a report inside OnBuffering ends it at once), `resume`,
  // under `mutex` (which guards the follower; any lockable).
  template <class Mutex, class Resume>
  void FollowRebuffer(RebufferFollower& follower, Mutex& mutex, Resume&& resume);
  // The same for a host that makes the renderer's calls and keeps the
  // follower on one thread: no lock.
  template <class Resume>
  void FollowRebuffer(RebufferFollower& follower, Resume&& resume);

  // CloseStream when it is due; Release lets everything go.
  void Close();
  void Release();

 private:
  template <class Fn>
  Result Call(RendererCall call, Fn&& make);

  CallObserver* const observer_;
  ComRef<IUnknown> unknown_;
  ComRef<IPlugin> plugin_;
  ComRef<IRenderer> renderer_;
  StatisticsSchedule statistics_;
  uint32_t preroll_ = 0;
  bool opened_ = false;  // OpenStream succeeded: CloseStream is due
};

template <class Mutex, class Resume>
void RendererDriver::FollowRebuffer(RebufferFollower& follower, Mutex& mutex, Resume&& resume) {
  bool tell = false;
  {
    std::lock_guard<Mutex> guard(mutex);
    tell = follower.TakeBufferingDue();
  }
  if (tell) (void)Buffering();
  std::lock_guard<Mutex> guard(mutex);
  if (follower.TakeResumeDue()) resume();
}

template <class Resume>
void RendererDriver::FollowRebuffer(RebufferFollower& follower, Resume&& resume) {
  struct NoLock {
    void lock() {}
    void unlock() {}
  } none;
  FollowRebuffer(follower, none, std::forward<Resume>(resume));
}

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DRIVER_RENDERER_DRIVER_H_
