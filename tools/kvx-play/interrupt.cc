// interrupt.cc: a signal ends the run with the output finished.
#include "tools/kvx-play/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

namespace kvx::play {
namespace {

// The finisher in force and its lock; the waiting thread holds the lock
// from the signal to the exit, so the finisher is never replaced under it.
// Never destroyed: the waiting thread outlives main.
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
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signal);
  }
  return set;
}

}  // namespace

void BlockInterrupts() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = Interrupts();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    std::lock_guard<std::mutex> guard(FinisherLock());
    if (Finisher()) Finisher()(signal);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(128 + signal);
  }).detach();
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
