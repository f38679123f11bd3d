// session_control.h: SessionControl, commands to a running session from
// outside it, as a player's keys give them: pause or resume, seek by an
// amount, stop. The player owns it and hands it to the session in its
// options; the session's control thread carries the commands out in the
// order they came, as it carries out scripted events.
//
// Threads: Send may be called from any thread (the player's key thread);
// the session's control thread takes the commands. A wake-up the session
// installs is called after each Send, with the control's lock released, so
// that a control thread waiting on the session's clock looks again.
#ifndef KVX_HOST_SESSION_SESSION_CONTROL_H_
#define KVX_HOST_SESSION_SESSION_CONTROL_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace kvx {
namespace host {

struct SessionCommand {
  enum class Kind {
    kPauseResume,  // pause when playing, resume when paused by a command
    kSeekBy,       // seek `ms` from the play position (clamped at 0)
    kStop,         // end the session where it stands, as if it had played out
  };
  Kind kind;
  int64_t ms = 0;
  int64_t maxMs = 0;  // for a seek: the latest time it may land on (the stream's length); 0: none
};

class SessionControl {
 public:
  void Send(SessionCommand command) {
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      commands_.push_back(command);
      wake = wake_;
    }
    if (wake) wake();
  }

  // For the session: the next command, if any.
  std::optional<SessionCommand> Take() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (commands_.empty()) return std::nullopt;
    SessionCommand command = commands_.front();
    commands_.pop_front();
    return command;
  }
  bool Pending() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return !commands_.empty();
  }
  // The session's wake-up, installed while it runs (empty after).
  void SetWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> guard(mutex_);
    wake_ = std::move(wake);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<SessionCommand> commands_;  // guarded by `mutex_`
  std::function<void()> wake_;           // guarded by `mutex_`
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SESSION_SESSION_CONTROL_H_
