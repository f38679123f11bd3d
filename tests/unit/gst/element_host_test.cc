// element_host_test.cc: the element's host drives a renderer as the
// renderer driver says every host does (tests/support/driver_cases.h): the
// set-up order, the failures in it, the rebuffer follow-up, the close.
#include "gst/element_host.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/driver_cases.h"
#include "tests/support/host_census.h"

namespace kvx {
namespace gst {
namespace {

using testing::CallKind;

class ElementHostTest : public host::HostTest {};

TEST_F(ElementHostTest, DrivesTheRendererInTheDriversOrder) {
  constexpr uint32_t kPacketMs = 20;
  constexpr uint16_t kBlockAlign = 64;
  WmaStreamInfo info;
  info.channels = 2;
  info.samplesPerSecond = 44100;
  info.bitRate = 32000;
  info.blockAlign = kBlockAlign;
  info.codecData = std::vector<uint8_t>(10, 0);
  const std::vector<uint8_t> payload(kBlockAlign, 0);
  for (const testing::DriverCase& c : testing::DriverCases()) {
    SCOPED_TRACE(c.what);
    std::vector<CallKind> calls;
    {
      ElementHost host;
      std::string error;
      const Result loaded = host.Use(
          [&](IUnknown** out) {
            *out = testing::MakeFakeRenderer(c.script, &calls).Detach();
            return kOk;
          },
          "the test's renderer", &error);
      const Result opened = Succeeded(loaded) ? host.Open(info, &error) : loaded;
      EXPECT_EQ(c.opens, Succeeded(opened)) << error;
      if (!c.opens) {
        EXPECT_FALSE(error.empty());
      }
      if (Succeeded(opened)) {
        for (uint64_t i = 0; i < 150; ++i) {
          ASSERT_EQ(kOk, host.Packet(i * kPacketMs, kPacketMs, payload.data(), payload.size()));
        }
        host.EndOfPackets();
      }
      host.Unload();
    }
    EXPECT_EQ("", testing::CheckDriverCalls(c, calls));
  }
}

}  // namespace
}  // namespace gst
}  // namespace kvx
