// pulse_connection.cc: one client connection to the sound server.
#include "host/device/pulse_connection.h"

#include <pulse/error.h>
#include <pulse/mainloop-api.h>
#include <pulse/rtclock.h>

#include <unistd.h>

#include <cstdlib>

namespace kvx {
namespace host {

PulseLock::PulseLock(pa_threaded_mainloop* loop)
    : loop_(loop), taken_(!pa_threaded_mainloop_in_thread(loop)) {
  if (taken_) pa_threaded_mainloop_lock(loop_);
}

PulseLock::~PulseLock() {
  if (taken_) pa_threaded_mainloop_unlock(loop_);
}

namespace {

// Wakes the connecting thread when the connection attempt has taken too
// long; `userdata` is the flag it sets.
void OnConnectTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* loopAndFlag = static_cast<std::pair<pa_threaded_mainloop*, bool>*>(userdata);
  loopAndFlag->second = true;
  pa_threaded_mainloop_signal(loopAndFlag->first, 0);
}

}  // namespace

std::string PulseConnection::ServerToTry(const std::string& server) {
  if (!server.empty()) return server;
  if (const char* env = std::getenv("PULSE_SERVER"); env != nullptr && *env != '\0') return env;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0') {
    return std::string("unix:") + dir + "/pulse/native";
  }
  // Without either, libpulse would make a runtime directory of its own
  // under /tmp (and a link to it in the home directory) just to look for a
  // server there: the user's server where the system keeps it, then the
  // system-wide one, named outright, look in the same places and write
  // nothing.
  return "unix:/run/user/" + std::to_string(getuid()) + "/pulse/native unix:/var/run/pulse/native";
}

std::unique_ptr<PulseConnection> PulseConnection::Connect(const std::string& server,
                                                          const std::string& clientName,
                                                          std::string* error,
                                                          uint32_t timeoutMs) {
  std::unique_ptr<PulseConnection> connection(new PulseConnection());
  // The servers to try, a list libpulse tries in order; shown as "A or B".
  const std::string servers = ServerToTry(server);
  for (char c : servers) connection->server_ += c == ' ' ? std::string(" or ") : std::string(1, c);
  const std::string where = "no sound server answers at " + connection->server_;
  // libpulse reads PULSE_SERVER itself; the other choices are handed to it.
  const char* env = std::getenv("PULSE_SERVER");
  const bool libpulseChooses = server.empty() && env != nullptr && *env != '\0';
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) {
    *error = where + " (out of memory)";
    return nullptr;
  }
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection->loop_);
  connection->context_ = pa_context_new(api, clientName.c_str());
  if (connection->context_ == nullptr) {
    *error = where + " (out of memory)";
    return nullptr;
  }
  pa_context_set_state_callback(connection->context_, &PulseConnection::OnContextState,
                                connection.get());
  // Never start a server of our own: a player that finds none says so.
  if (pa_context_connect(connection->context_,
                         libpulseChooses ? nullptr : servers.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    *error = where + " (" + pa_strerror(pa_context_errno(connection->context_)) + ")";
    return nullptr;
  }
  pa_threaded_mainloop_set_name(connection->loop_, "kvx-pulse");
  if (pa_threaded_mainloop_start(connection->loop_) < 0) {
    *error = where + " (its client thread could not start)";
    return nullptr;
  }
  PulseLock lock(connection->loop_);
  std::pair<pa_threaded_mainloop*, bool> timedOut{connection->loop_, false};
  pa_time_event* timer = pa_context_rttime_new(
      connection->context_, pa_rtclock_now() + uint64_t{timeoutMs} * 1000, &OnConnectTimeout,
      &timedOut);
  while (pa_context_get_state(connection->context_) != PA_CONTEXT_READY &&
         !connection->failed_ && !timedOut.second) {
    pa_threaded_mainloop_wait(connection->loop_);
  }
  if (timer != nullptr) api->time_free(timer);
  if (pa_context_get_state(connection->context_) == PA_CONTEXT_READY) return connection;
  *error = where + " (" +
           (timedOut.second ? std::string("no answer within ") + std::to_string(timeoutMs) + " ms"
                            : connection->failure_) +
           ")";
  return nullptr;
}

PulseConnection::~PulseConnection() {
  if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

std::string PulseConnection::LastError_Locked() const {
  return pa_strerror(pa_context_errno(context_));
}

void PulseConnection::GiveUp(const std::string& reason) {
  pa_threaded_mainloop_lock(loop_);
  if (!failed_) {
    failed_ = true;
    gaveUp_ = true;
    failure_ = reason;
    if (listener_) listener_();
  }
  pa_threaded_mainloop_signal(loop_, 0);
  pa_threaded_mainloop_unlock(loop_);
}

void PulseConnection::OnContextState(pa_context* context, void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      if (!connection->failed_) {
        connection->failed_ = true;
        connection->failure_ = pa_strerror(pa_context_errno(context));
        if (connection->listener_) connection->listener_();
      }
      break;
    case PA_CONTEXT_UNCONNECTED:
    case PA_CONTEXT_CONNECTING:
    case PA_CONTEXT_AUTHORIZING:
    case PA_CONTEXT_SETTING_NAME:
    case PA_CONTEXT_READY:
      break;
  }
  pa_threaded_mainloop_signal(connection->loop_, 0);
}

}  // namespace host
}  // namespace kvx
