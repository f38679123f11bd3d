// host_timing.h: HostTiming, the host's pace as a player keeps it with a
// renderer: how often it looks at the clock, syncs the time and refreshes
// the statistics, how far it reads ahead, how long it lets a rebuffer run.
// Every host of the renderer reads these from kHostTiming (the session, the
// element, the soak test, the benchmarks, kvx-play); a session's options
// start from them and a test may change its own copy.
#ifndef KVX_HOST_DRIVER_HOST_TIMING_H_
#define KVX_HOST_DRIVER_HOST_TIMING_H_

#include <cstdint>
#include <string_view>

#include "host/device/audio_stream.h"

namespace kvx {
namespace host {

struct HostTiming {
  // The clock's step: the devices play this much between two looks at the
  // source, and a thread with something due waits at least this long.
  uint32_t stepMs = 10;
  // OnTimeSync with the play position this often, in ms of the play position.
  uint32_t timeSyncIntervalMs = 100;
  // The devices ask for more audio (OnDryNotification) below this much.
  uint32_t lowWaterMs = kDefaultLowWaterMs;
  // RefreshStatistics this often.
  uint64_t statisticsIntervalMs = 1000;
  // A source keeps this much more than the preroll delivered ahead of the
  // play position (its pull).
  uint32_t extraLeadMs = 1000;
  // The packet thread delivers this far beyond the lead whenever it
  // delivers, so that it wakes once for several packets.
  uint32_t deliveryBatchMs = 200;
  // A thread with nothing due looks again after this long.
  uint64_t idleWaitMs = 1000;
  // A rebuffer longer than this (session clock) ends the session.
  uint64_t rebufferLimitMs = 60000;
  // After the end of the packets a host lets the renderer play out for at
  // most this long past the lead, so that one that writes for ever cannot
  // hold it.
  uint64_t playOutLimitMs = 60000;
  // How far past what a stream can play a host lets it play before it takes
  // it for a runaway: the renderer's start and end, the device's last
  // partial step and the underruns of lost packets stay far inside this.
  uint64_t playSlackMs = 10000;
  // A sound server that has sent nothing (no timing update of a stream
  // that plays) for longer than this has stopped answering: the session
  // ends rather than wait for it for ever. Until then its silence does not
  // move the session's clock.
  uint64_t serverSilenceLimitMs = 30000;
  // Packet times are whole ms and packet lengths are not: a packet this
  // much later than the one expected is a gap, less is rounding.
  uint32_t gapToleranceMs = 5;
  // The registry node of the renderer's statistics.
  std::string_view statisticsNode = "Player.Source0.Renderer";
};

inline constexpr HostTiming kHostTiming{};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DRIVER_HOST_TIMING_H_
