// pulse_clock.cc: the session clock that follows the sound server.
#include "host/session/pulse_clock.h"

#include "host/session/session_core.h"

namespace kvx {
namespace host {

namespace {

// Timing older than this comes from a server that has stopped sending it:
// the library asks for an update at least every 1.5 s while a stream plays.
constexpr uint64_t kStaleTimingMs = 2000;

}  // namespace

PulseClock::PulseClock(PulseOutput& output, uint64_t silenceLimitMs)
    : output_(output), silenceLimitMs_(silenceLimitMs), lastSteady_(Steady::now()) {}

uint64_t PulseClock::NowMs() const {
  // Read outside the clock's lock: it takes the devices' and libpulse's.
  const std::optional<PulseClockReading> reading = output_.Reading();
  const Steady::time_point steady = Steady::now();
  std::lock_guard<std::mutex> guard(mutex_);
  int64_t elapsedUs =
      std::chrono::duration_cast<std::chrono::microseconds>(steady - lastSteady_).count();
  // The server's count, when the same device ran at both readings; the
  // steady clock across anything else (a device that started or stopped in
  // between, another device, none).
  silentMs_ = reading && reading->ageMs > kStaleTimingMs ? reading->ageMs : 0;
  if (silentMs_ > 0) {
    // Nothing plays while the server is silent: the clock stands, and the
    // frames interpolated meanwhile are not counted.
    elapsedUs = 0;
  } else if (reading && reading->device == lastReading_.device && reading->rate != 0 &&
             reading->frames >= lastReading_.frames) {
    elapsedUs = (reading->frames - lastReading_.frames) * 1000000 / reading->rate;
    // Keep the remainder in the frames not yet counted.
    const int64_t counted = elapsedUs * reading->rate / 1000000;
    lastReading_.frames += counted;
  } else {
    lastReading_ = reading ? *reading : PulseClockReading{};
  }
  lastSteady_ = steady;
  if (elapsedUs > 0) nowUs_ += static_cast<uint64_t>(elapsedUs);
  return nowUs_ / 1000;
}

void PulseClock::Run(SessionCore& core) {
  core_ = &core;
  output_.SetPlaying(true);
  core.RunThreads();
  output_.SetPlaying(false);
  core_ = nullptr;
}

void PulseClock::PlayingChanged(bool playing) { output_.SetPlaying(playing); }

std::string PulseClock::SilenceFailure() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (silentMs_ <= silenceLimitMs_) return {};
  return "the sound server at " + output_.server() + " stopped answering (nothing from it for " +
         std::to_string(silentMs_ / 1000) + " s)";
}

void PulseClock::PlayDevices(const std::vector<ComRef<AudioStream>>&, uint32_t,
                             bool packetsEnded) {
  std::string failure = output_.Failure();
  if (failure.empty()) {
    failure = SilenceFailure();
    if (!failure.empty()) output_.GiveUp(failure);
  }
  if (failure.empty()) {
    output_.CatchUp(packetsEnded);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!failure_.empty()) return;
    failure_ = failure;
  }
  if (core_ != nullptr) core_->Fail(kFail, failure);
}

void PulseClock::WaitUntil(std::unique_lock<SessionMutex>& lock, uint64_t dueMs,
                           const std::function<bool()>& woken) {
  const uint64_t now = NowMs();
  // While the server is silent the clock stands and the devices do not
  // play, so the limit is checked here, where every thread waits.
  if (std::string failure = SilenceFailure(); !failure.empty() && core_ != nullptr) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!failure_.empty()) return;
      failure_ = failure;
    }
    lock.unlock();  // the session takes its own locks to end
    output_.GiveUp(failure);  // what closes after must not wait for the server
    core_->Fail(kFail, failure);
    lock.lock();
    return;
  }
  const auto wait = std::chrono::milliseconds(dueMs > now ? dueMs - now : 0);
  changed_.wait_until(lock, Steady::now() + wait, woken);
}

std::string PulseClock::Failure() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return failure_;
}

}  // namespace host
}  // namespace kvx
