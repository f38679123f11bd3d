// pulse_connection.h: PulseConnection, one client connection to the sound
// server: libpulse's threaded main loop and the context on it. The
// sound-server device opens its streams on one, and the tests' monitor
// recorder does too.
//
// Threads. libpulse runs its own main-loop thread; every callback of the
// context and of its streams arrives there with the main-loop lock held.
// Every other thread takes that lock (PulseLock) around any call into
// libpulse. Nothing here waits by spinning: a caller that waits for the
// server sleeps in pa_threaded_mainloop_wait, which the callbacks signal.
//
// When the server goes away (or the connection fails for another reason),
// the connection marks itself failed, keeps the reason, and calls the
// failure listener on the main-loop thread, with the lock held: the
// listener must only record the fact and wake its own thread.
#ifndef KVX_HOST_DEVICE_PULSE_CONNECTION_H_
#define KVX_HOST_DEVICE_PULSE_CONNECTION_H_

#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kvx {
namespace host {

// How long a connection attempt waits for the server to answer.
constexpr uint32_t kPulseConnectTimeoutMs = 3000;

// The main-loop lock, taken for the length of a scope; a no-op on the
// main-loop thread itself, where callbacks already hold it.
class PulseLock {
 public:
  explicit PulseLock(pa_threaded_mainloop* loop);
  ~PulseLock();
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  pa_threaded_mainloop* const loop_;
  const bool taken_;
};

class PulseConnection {
 public:
  using FailureListener = std::function<void()>;

  // Connects to `server` (a libpulse server string, "unix:/path" say; empty
  // for the standard choice: PULSE_SERVER, then the user's own server in
  // XDG_RUNTIME_DIR, else in /run/user/UID, then the system-wide one),
  // never starting a server itself, within `timeoutMs`. Null with a one-line
  // reason naming the server tried when none answers.
  static std::unique_ptr<PulseConnection> Connect(const std::string& server,
                                                  const std::string& clientName,
                                                  std::string* error,
                                                  uint32_t timeoutMs = kPulseConnectTimeoutMs);
  // Disconnects and stops the main-loop thread. Every stream opened on the
  // connection must be gone first.
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // The server string a connection to `server` tries, for messages.
  static std::string ServerToTry(const std::string& server);

  pa_threaded_mainloop* loop() const { return loop_; }
  // Call with the main-loop lock held.
  pa_context* context() const { return context_; }
  const std::string& server() const { return server_; }

  // Whether the connection has failed, and why (take the lock, or call from
  // a callback).
  bool Failed_Locked() const { return failed_; }
  std::string FailureReason_Locked() const { return failure_; }
  // Gives the connection up as failed with `reason`, for a server that has
  // stopped answering: every wait for it ends at once, so that what is
  // closed after closes without the server. Takes the lock.
  void GiveUp(const std::string& reason);
  // Whether GiveUp ended it (its reason is then the whole message).
  bool GaveUp_Locked() const { return gaveUp_; }
  // The listener for a failure after the connection was made; call with
  // the lock held (or before anything can fail). Empty clears it.
  void SetFailureListener_Locked(FailureListener listener) { listener_ = std::move(listener); }

  // The text of libpulse's last error on this connection (lock held).
  std::string LastError_Locked() const;

 private:
  PulseConnection() = default;
  static void OnContextState(pa_context* context, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::string server_;  // what was tried, for messages
  // Accessed with the main-loop lock held.
  bool failed_ = false;
  bool gaveUp_ = false;
  std::string failure_;
  FailureListener listener_;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_PULSE_CONNECTION_H_
