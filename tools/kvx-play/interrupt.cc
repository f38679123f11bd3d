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

// The finisher in force and its lock; the waiting thread holds the lock
// from the signal to the exit, so the finisher is never replaced under it.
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

// The watch's own stop: sent to the waiting thread alone when the watch
// goes. Blocked with the interrupts, so a stray one from outside is
// waited for, and ignored unless the watch is stopping.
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
    std::lock_guard<std::mutex> guard(FinisherLock());
    if (Finisher()) Finisher()(signal);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(128 + signal);
  }
}

}  // namespace

InterruptWatch::InterruptWatch() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = Interrupts();
  sigaddset(&set, kStopSignal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  stopping.store(false);
  auto* handed = new sigset_t(set);
  started_ = pthread_create(&thread_, nullptr, WaitForInterrupt, handed) == 0;
  if (!started_) delete handed;
}

InterruptWatch::~InterruptWatch() {
  if (!started_) return;
  stopping.store(true);
  pthread_kill(thread_, kStopSignal);
  pthread_join(thread_, nullptr);
}

OnInterrupt::OnInterrupt(std::function<void(int)> finish) {
  std::lock_guard<std::mutex> guard(FinisherLock());
  Finisher() = std::move(finish);
}

OnInterrupt::~OnInterrupt() {
  std::lock_guard<std::mutex> guard(FinisherLock());
  Finisher() = nullptr;
}

}  // namespace kvx::play
