// device_suite.h: the tests every device under the host's audio stream
// passes (device_suite_test.cc): the write rules, what a write without
// buffer is told, times across the wrap, underruns, the dry notifications
// and their low-water mark, a seek and the clock's start, all seen through
// the stream. Each test binary instantiates them for its devices:
//
//   INSTANTIATE_TEST_SUITE_P(Simulated, DeviceSuite,
//                            ::testing::Values(kSimulatedKind), DeviceKindName);
//
// The tests use 16-bit mono at 8000 Hz, which every device plays.
#ifndef KVX_TESTS_UNIT_HOST_DEVICE_DEVICE_SUITE_H_
#define KVX_TESTS_UNIT_HOST_DEVICE_DEVICE_SUITE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/device/audio_stream.h"
#include "tests/support/host_census.h"

namespace kvx {
namespace host {

// A kind of device, as the suite makes and plays it.
struct DeviceKind {
  const char* name;
  // A stream with `features` on a new device of this kind.
  ComRef<AudioStream> (*makeStream)(const AudioStreamFeatures& features);
  // Plays `ms` more of the device's clock (its stream is set up).
  void (*advance)(AudioStream& stream, uint32_t ms);
};

inline std::string DeviceKindName(const ::testing::TestParamInfo<DeviceKind>& info) {
  return info.param.name;
}

class DeviceSuite : public HostTest, public ::testing::WithParamInterface<DeviceKind> {
 protected:
  // A stream in mono 8 kHz with its clock started at `startMs`.
  ComRef<AudioStream> NewStream(uint64_t startMs = 0, const AudioStreamFeatures& features = {});
  void Advance(AudioStream& stream, uint32_t ms) { GetParam().advance(stream, ms); }
  Result WriteMs(AudioStream& stream, uint32_t ms, uint32_t time, uint32_t kind);
  Result WriteBytes(AudioStream& stream, const std::vector<uint8_t>& bytes, uint32_t time,
                    uint32_t kind);
  uint32_t AskExpected(AudioStream& stream);
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_TESTS_UNIT_HOST_DEVICE_DEVICE_SUITE_H_
