// threaded_session.cc: one session of a renderer on the wall clock, with
// the host's own packet, time-sync, device and control threads.
#include "host/session/threaded_session.h"

#include <utility>

#include "host/session/session_core.h"

namespace kvx {
namespace host {

ThreadedSession::ThreadedSession(SessionOptions options, double clockScale)
    : options_(std::move(options)), clockScale_(clockScale) {}

ThreadedSession::~ThreadedSession() = default;

SessionResult ThreadedSession::Run(ComRef<IUnknown> renderer, StreamSource& source) {
  SessionResult result;
  WallClock clock(clockScale_);
  SessionCore core(options_, clock, source, result);
  {
    std::lock_guard<std::mutex> guard(liveMutex_);
    live_ = &core;
  }
  core.Play(std::move(renderer));
  std::lock_guard<std::mutex> guard(liveMutex_);
  live_ = nullptr;
  return result;
}

SessionResult ThreadedSession::Run(PluginLoader& loader, StreamSource& source) {
  return SessionCore::PlayLoaded(
      loader, [&](ComRef<IUnknown> renderer) { return Run(std::move(renderer), source); });
}

std::string ThreadedSession::Describe() const {
  std::lock_guard<std::mutex> guard(liveMutex_);
  return live_ != nullptr ? live_->Describe() : "no session running\n";
}

}  // namespace host
}  // namespace kvx
