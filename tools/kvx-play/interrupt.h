// interrupt.h: what kvx-play does on SIGINT, SIGTERM, SIGHUP or SIGQUIT
// (Ctrl-C and Ctrl-\ on a terminal; those it was not started ignoring): it
// puts the terminal back, finishes the output written so far (a WAV file
// with its sizes filled in), says so in one line and exits with 128 + the
// signal's number, as shells report a process ended by a signal.
//
// An InterruptWatch is made on the main thread before any other thread
// starts, so that every thread inherits the blocked signals; one thread of
// its own then waits for them with sigwait and runs the finisher there,
// never in a signal handler. The watch stops and joins that thread when it
// goes, so a normal exit leaves no thread behind.
#ifndef KVX_TOOLS_KVX_PLAY_INTERRUPT_H_
#define KVX_TOOLS_KVX_PLAY_INTERRUPT_H_

#include <pthread.h>

#include <functional>

namespace kvx::play {

// Blocks the signals and starts the waiting thread. Writing to a closed
// pipe then fails with EPIPE instead of ending the process. One at a time.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  pthread_t thread_{};
  bool started_ = false;
};

// While one lives, a signal runs `finish(signal)` before the exit; the
// finisher may take locks the session's threads hold briefly.
class OnInterrupt {
 public:
  explicit OnInterrupt(std::function<void(int signal)> finish);
  ~OnInterrupt();
  OnInterrupt(const OnInterrupt&) = delete;
  OnInterrupt& operator=(const OnInterrupt&) = delete;
};

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_INTERRUPT_H_
