// session_diagnostics.cc: what the session records of its calls on the
// renderer and of each thread's activity, and Describe, which shows a
// running session's threads to a watchdog.
#include "host/session/session_core.h"

#include <cstdio>

namespace kvx {
namespace host {
namespace {

// The role of the thread: set by each thread RunThreads starts, the
// caller's on every other.
thread_local int tRole = 0;

}  // namespace

SessionCore::Role SessionCore::CurrentRole() { return static_cast<Role>(tRole); }

void SessionCore::SetCurrentRole(Role role) { tRole = role; }

void SessionCore::ShowActivity(Role role, bool inside, bool playing) {
  const uint64_t now = clock_.NowMs();
  std::lock_guard<SessionMutex> guard(recordMutex_);
  Activity& activity = activity_[role];
  activity.inside = inside;
  if (!inside) return;  // the record keeps what it was in, and since when
  activity.playing = playing;
  activity.sinceMs = now;
}

// A call's record keeps the clock and the play position of its start, and
// joins the list when it returns, as the role's activity shows meanwhile.
void SessionCore::Entering(const RendererCall& call) {
  const uint64_t elapsed = clock_.NowMs();
  const uint64_t position = position_.Ms();
  const uint64_t startUs = tracer_.NowUs();
  const uint64_t steadyStartUs = tracer_.SteadyUs();
  std::lock_guard<SessionMutex> guard(recordMutex_);
  activity_[CurrentRole()] =
      Activity{call.kind, call.first, false, elapsed, true, position, startUs, steadyStartUs};
}

// A call that lasted long enough is a span on its thread's track.
void SessionCore::Left(const RendererCall& call, Result rc) {
  const Role role = CurrentRole();
  uint64_t startUs = 0, steadyStartUs = 0;
  {
    std::lock_guard<SessionMutex> guard(recordMutex_);
    Activity& activity = activity_[role];
    activity.inside = false;
    startUs = activity.startUs;
    steadyStartUs = activity.steadyStartUs;
    if (options_.keepRecords) {
      result_.calls.push_back(SessionCall{call.kind, call.first, call.second, rc,
                                          activity.sinceMs, activity.positionMs});
    }
  }
  tracer_.Call(SessionTracer::kCallerTrack + role, CallName(call.kind), startUs, steadyStartUs,
               options_.traceCallsOverUs, call.first, static_cast<int64_t>(rc));
}

std::string SessionCore::Describe() const {
  static const char* const kNames[kRoles] = {"caller", "packet thread", "time-sync thread",
                                             "device thread", "control thread"};
  std::string text;
  {
    std::lock_guard<SessionMutex> guard(recordMutex_);
    for (int role = 0; role < kRoles; ++role) {
      const Activity& activity = activity_[role];
      std::string call = "playing the devices (OnDryNotification)";
      if (!activity.playing && activity.call) {
        call = std::string(CallName(*activity.call)) + "(" + std::to_string(activity.first) + ")";
      }
      char line[200];
      const unsigned long long since = activity.sinceMs;
      if (!activity.playing && !activity.call) {
        std::snprintf(line, sizeof line, "%s: no call yet\n", kNames[role]);
      } else if (activity.inside) {
        std::snprintf(line, sizeof line, "%s: in %s since %llu ms\n", kNames[role],
                      call.c_str(), since);
      } else {
        std::snprintf(line, sizeof line, "%s: waiting; last in %s from %llu ms\n", kNames[role],
                      call.c_str(), since);
      }
      text += line;
    }
  }
  char line[240];
  std::snprintf(line, sizeof line, "session clock %llu ms, play position %llu ms",
                static_cast<unsigned long long>(clock_.NowMs()),
                static_cast<unsigned long long>(position_.Ms()));
  text += line;
  // The state mutex is only ever held briefly; a stuck holder is news too.
  std::unique_lock<SessionMutex> lock(stateMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return text + ", state mutex held\n";
  std::snprintf(line, sizeof line, ", %s%s%s%s\n", pausedUntil_ ? "paused" : "not paused",
                rebuffer_.rebuffering() ? ", rebuffering" : "",
                packetsEndSent_ ? ", packets ended" : "", seekInProgress_ ? ", seeking" : "");
  return text + line;
}

}  // namespace host
}  // namespace kvx
