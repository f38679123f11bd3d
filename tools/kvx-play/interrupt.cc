// interrupt.cc: a signal ends the run with the output finished.
#include "tools/kvx-play/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

namespace kvx::play {
namespace {

// The finisher in force and its lock; whoever runs it holds the lock from
// the signal to the exit, so the finisher is never replaced under it.
// Never destroyed: the exit may come from the waiting thread while main's
// statics are being torn down.
std::mutex& FinisherLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::function<void(int)>& Finisher() {
  static auto* finisher = new std::function<void(int)>;
  return *finisher;
}

// What the signal handler reads (kMainThread): whether a finisher is in
// force, the stopper, and the signal it noted for the main thread (0: none).
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
std::atomic<bool> finisherSet{false};
std::atomic<const std::function<void()>*> stopper{nullptr};
std::atomic<int> noted{0};

// The signals taken: those the process was not started ignoring (nohup
// ignores SIGHUP, a shell ignores SIGINT for a background job; a blocked
// signal is never discarded, so taking one would undo that).
sigset_t Interrupts() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signal);
  }
  return set;
}

[[noreturn]] void FinishAndExit(int signal) {
  std::lock_guard<std::mutex> guard(FinisherLock());
  if (Finisher()) Finisher()(signal);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(128 + signal);
}

// The handler (kMainThread) does only what a handler may: it notes the
// signal and stops a read that waits, or exits at once when nothing is
// there to finish or the main thread has not yet seen the signal before.
void NoteInterrupt(int signal) {
  if (!finisherSet.load() || noted.load() != 0) _exit(128 + signal);
  noted.store(signal);
  if (const std::function<void()>* stop = stopper.load()) (*stop)();
}

// The watch's own stop (kOwnThread): sent to the waiting thread alone when
// the watch goes. Blocked with the interrupts, so a stray one from outside
// is waited for, and ignored unless the watch is stopping.
constexpr int kStopSignal = SIGUSR2;
std::atomic<bool> stopping{false};

void* WaitForInterrupt(void* arg) {
  const sigset_t set = *static_cast<const sigset_t*>(arg);
  delete static_cast<const sigset_t*>(arg);
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == kStopSignal) {
      if (stopping.load()) return nullptr;
      continue;
    }
    FinishAndExit(signal);
  }
}

}  // namespace

InterruptWatch::InterruptWatch(InterruptWaiter waiter) : waiter_(waiter) {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = Interrupts();
  if (waiter_ == InterruptWaiter::kMainThread) {
    noted.store(0);
    struct sigaction action {};
    action.sa_handler = NoteInterrupt;
    action.sa_mask = set;  // one handler at a time
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      if (sigismember(&set, signal) == 1) sigaction(signal, &action, nullptr);
    }
    // Taken even when the process was started with them blocked, as the
    // waiting thread takes them.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  sigaddset(&set, kStopSignal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  stopping.store(false);
  auto* handed = new sigset_t(set);
  started_ = pthread_create(&thread_, nullptr, WaitForInterrupt, handed) == 0;
  if (!started_) delete handed;
}

InterruptWatch::~InterruptWatch() {
  if (waiter_ == InterruptWaiter::kMainThread) {
    // As when the waiting thread is gone: a signal from here on waits
    // unanswered until the exit.
    const sigset_t set = Interrupts();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return;
  }
  if (!started_) return;
  stopping.store(true);
  pthread_kill(thread_, kStopSignal);
  pthread_join(thread_, nullptr);
}

OnInterrupt::OnInterrupt(std::function<void(int)> finish, std::function<void()> stop)
    : stop_(std::move(stop)) {
  {
    std::lock_guard<std::mutex> guard(FinisherLock());
    Finisher() = std::move(finish);
  }
  finisherSet.store(true);
  if (stop_) stopper.store(&stop_);
}

OnInterrupt::~OnInterrupt() {
  // A signal the main thread has not seen yet is finished with this one.
  FinishIfInterrupted();
  stopper.store(nullptr);
  finisherSet.store(false);
  std::lock_guard<std::mutex> guard(FinisherLock());
  Finisher() = nullptr;
}

void FinishIfInterrupted() {
  const int signal = noted.load();
  if (signal == 0) return;
  // The finisher is not cut short by a second signal.
  const sigset_t set = Interrupts();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  FinishAndExit(signal);
}

}  // namespace kvx::play
