// session_events.cc: the session's scripted events (seek, pause, stall,
// end) and the commands from outside (a player's keys), on the control
// role; a seek and an end are posted to the packet role.
#include "host/session/session_core.h"

#include <algorithm>

namespace kvx {
namespace host {
namespace {

// A pause by command lasts until the command to resume: this far ahead on
// the session clock (ms), about 2.7 years, which no session reaches; small
// enough that a clock turning it into a wait in nanoseconds does not
// overflow.
constexpr uint64_t kPauseUntilResumed = uint64_t{1000} * 24 * 3600 * 1000;

}  // namespace

bool SessionCore::RunNextDueEvent() {
  if (nextEvent_ >= options_.events.size() ||
      position_.Ms() < options_.events[nextEvent_].atMs) {
    return false;
  }
  const SessionEvent& event = options_.events[nextEvent_++];
  switch (event.kind) {
    case SessionEvent::Kind::kSeek:
      PostSeek(event.toMs);
      break;
    case SessionEvent::Kind::kPause:
      Pause(event.lastingMs);
      break;
    case SessionEvent::Kind::kStall: {
      std::lock_guard<SessionMutex> guard(stateMutex_);
      stallUntil_ = clock_.NowMs() + event.lastingMs;
      tracer_.Span(SessionTracer::kStallTrack, "source stall", event.lastingMs * 1000);
      break;
    }
    case SessionEvent::Kind::kEnd:
      PostEnd();
      break;
  }
  return true;
}

// The packet role makes the seek (SeekSource_Packet) before its next packet,
// or as soon as a read it is waiting in returns. Meanwhile no time sync goes
// out, and the session does not count as played out.
void SessionCore::PostSeek(uint64_t to) {
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    if (done_) return;
    ++seekSerial_;
    seekTargetMs_ = to;
    seekInProgress_ = true;
  }
  Wake();
}

void SessionCore::PostEnd() {
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    endPosted_ = true;
  }
  Wake();
}

// The play position stands still until the pause ends (EndPauseIfDue),
// then OnTimeSync resumes the stream.
void SessionCore::Pause(uint64_t lastingMs) {
  const uint32_t now = static_cast<uint32_t>(position_.Ms());
  tracer_.Begin(SessionTracer::kPauseTrack, "pause", TraceArgs().Add("at ms", now));
  (void)driver_.Pause(now);
  std::lock_guard<SessionMutex> guard(stateMutex_);
  const bool wasPlaying = Playing_Locked();
  pausedUntil_ = clock_.NowMs() + lastingMs;
  if (wasPlaying) PlayingChanged_Locked(false);
}

void SessionCore::EndPauseIfDue() {
  bool ended = false;
  {
    std::lock_guard<SessionMutex> guard(stateMutex_);
    ended = EndPauseIfDue_Locked();
  }
  if (ended) Wake();
}

bool SessionCore::EndPauseIfDue_Locked() {
  if (!pausedUntil_ || clock_.NowMs() < *pausedUntil_) return false;
  pausedUntil_.reset();
  tracer_.End(SessionTracer::kPauseTrack);
  nextSync_ = position_.Ms();  // OnTimeSync resumes the stream
  if (Playing_Locked()) PlayingChanged_Locked(true);
  return true;
}

// The clock hears that the play position stops or starts; a sound
// server's clock corks or uncorks the devices, which the trace shows.
void SessionCore::PlayingChanged_Locked(bool playing) {
  clock_.PlayingChanged(playing);
  if (!tracer_.on() || !clock_.Corks()) return;
  if (playing) {
    tracer_.End(SessionTracer::kCorkTrack);
  } else {
    tracer_.Begin(SessionTracer::kCorkTrack, "cork");
  }
}

// The options' commands, in the order they came. A pause by command lasts
// until the next command to resume; a seek lands within [0, maxMs]; a stop
// ends the session where it stands, as if it had played out.
void SessionCore::RunCommands() {
  if (!options_.control) return;
  while (std::optional<SessionCommand> command = options_.control->Take()) {
    switch (command->kind) {
      case SessionCommand::Kind::kPauseResume: {
        std::unique_lock<SessionMutex> lock(stateMutex_);
        if (pausedUntil_) {
          pausedUntil_ = clock_.NowMs();
          EndPauseIfDue_Locked();
          lock.unlock();
          Wake();
        } else {
          lock.unlock();
          Pause(kPauseUntilResumed);
        }
        break;
      }
      case SessionCommand::Kind::kSeekBy: {
        // From where the seek before it goes, when that is still to come.
        uint64_t from = position_.Ms();
        {
          std::lock_guard<SessionMutex> guard(stateMutex_);
          if (seekInProgress_) from = seekTargetMs_;
        }
        int64_t to = static_cast<int64_t>(from) + command->ms;
        if (command->maxMs > 0) to = std::min(to, command->maxMs);
        PostSeek(static_cast<uint64_t>(std::max<int64_t>(to, 0)));
        break;
      }
      case SessionCommand::Kind::kStop: {
        {
          std::lock_guard<SessionMutex> guard(stateMutex_);
          done_ = true;
        }
        Wake();
        return;
      }
    }
  }
}

}  // namespace host
}  // namespace kvx
