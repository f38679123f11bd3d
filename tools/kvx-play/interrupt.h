// interrupt.h: what kvx-play does on SIGINT, SIGTERM, SIGHUP or SIGQUIT
// (Ctrl-C and Ctrl-\ on a terminal; those it was not started ignoring): it
// puts the terminal back, finishes the output written so far (a WAV file
// with its sizes filled in), says so in one line and exits with 128 + the
// signal's number, as shells report a process ended by a signal.
//
// The signals are waited for in one of two ways, chosen when the
// InterruptWatch is made on the main thread, before any other thread starts:
// - kOwnThread: the signals are blocked, so that every thread inherits
//   that, and one thread of the watch's own waits for them with sigwait and
//   runs the finisher there, never in a signal handler, whatever the other
//   threads are doing. The watch stops and joins that thread when it goes.
// - kMainThread, for a run that has no other thread (an offline render):
//   a second thread would make every allocation of the process take the
//   allocator's locks. A handler notes the signal and calls the stopper
//   (OnInterrupt), which ends a read that waits for a server; the main
//   thread runs the finisher at its next FinishIfInterrupted. With no
//   finisher in force the handler ends the process at once, and so does a
//   second signal that comes before the main thread has seen the first.
#ifndef KVX_TOOLS_KVX_PLAY_INTERRUPT_H_
#define KVX_TOOLS_KVX_PLAY_INTERRUPT_H_

#include <pthread.h>

#include <functional>

namespace kvx::play {

enum class InterruptWaiter { kOwnThread, kMainThread };

// Takes the signals. Writing to a closed pipe then fails with EPIPE
// instead of ending the process. One at a time.
class InterruptWatch {
 public:
  explicit InterruptWatch(InterruptWaiter waiter);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  const InterruptWaiter waiter_;
  pthread_t thread_{};
  bool started_ = false;
};

// While one lives, a signal runs `finish(signal)` before the exit; the
// finisher may take locks the session's threads hold briefly, and on the
// main thread runs only where FinishIfInterrupted is called. `stop`, when
// given, is called from the signal handler under kMainThread: it may do
// only what a handler may (store to a lock-free atomic).
class OnInterrupt {
 public:
  explicit OnInterrupt(std::function<void(int signal)> finish, std::function<void()> stop = {});
  ~OnInterrupt();
  OnInterrupt(const OnInterrupt&) = delete;
  OnInterrupt& operator=(const OnInterrupt&) = delete;

 private:
  const std::function<void()> stop_;
};

// Under kMainThread, a signal that has come runs the finisher here and
// ends the process; otherwise nothing. The caller holds no lock the
// finisher takes.
void FinishIfInterrupted();

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_INTERRUPT_H_
