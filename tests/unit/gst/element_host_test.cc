// element_host_test.cc: the element's host drives a renderer as the
// renderer driver says every host does (tests/support/driver_cases.h): the
// set-up order, the failures in it, the rebuffer follow-up, the close; and
// its trace holds the rebuffers and seeks where they happened on its clock.
#include "gst/element_host.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/driver_cases.h"
#include "tests/support/host_census.h"
#include "tests/support/trace_check.h"

namespace kvx {
namespace gst {
namespace {

using testing::CallKind;

using testing::json;

constexpr uint32_t kPacketMs = 20;
constexpr uint16_t kBlockAlign = 64;

WmaStreamInfo StreamInfo() {
  WmaStreamInfo info;
  info.channels = 2;
  info.samplesPerSecond = 44100;
  info.bitRate = 32000;
  info.blockAlign = kBlockAlign;
  info.codecData = std::vector<uint8_t>(10, 0);
  return info;
}

class ElementHostTest : public host::HostTest {};

TEST_F(ElementHostTest, DrivesTheRendererInTheDriversOrder) {
  const WmaStreamInfo info = StreamInfo();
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

// The element's clock is the stream time its play position has stepped
// through: the position trails the newest packet by the lead (the host's
// extra second; the fake renderer keeps no preroll), so packet k (of
// 20 ms) is delivered when the clock stands at 20 (k - 1) - 1000 ms, where
// packet k - 1 took it, and a rebuffer lasts as long as the packets between
// its reports.
TEST_F(ElementHostTest, TraceHoldsTheRebuffersAndSeeksWhereTheyHappenedOnItsClock) {
  const struct {
    const char* what;
    testing::DriverScript script;
    int64_t rebufferUs;  // how long the rebuffer span lasts
  } kCases[] = {
      {"a rebuffer that ends inside its OnBuffering", {std::nullopt, 110, -1}, 0},
      {"a rebuffer that ends with a later packet", {std::nullopt, 110, 130},
       (130 - 110) * kPacketMs * 1000},
  };
  constexpr int64_t kLeadMs = 1000;
  const auto deliveredAtUs = [&](int64_t packet) {
    return ((packet - 1) * int64_t{kPacketMs} - kLeadMs) * 1000;
  };
  const std::string path = ::testing::TempDir() + "kvx_element_host_trace_" +
                           std::to_string(getpid()) + ".json";
  const std::vector<uint8_t> payload(kBlockAlign, 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<CallKind> calls;
    {
      ElementHost host;
      std::string error;
      ASSERT_TRUE(host.StartTrace(path, "kvxwmadec test", &error)) << error;
      ASSERT_EQ(kOk, host.Use(
                         [&](IUnknown** out) {
                           *out = testing::MakeFakeRenderer(c.script, &calls).Detach();
                           return kOk;
                         },
                         "the test's renderer", &error));
      ASSERT_EQ(kOk, host.Open(StreamInfo(), &error)) << error;
      for (uint64_t i = 0; i < 150; ++i) {
        ASSERT_EQ(kOk, host.Packet(i * kPacketMs, kPacketMs, payload.data(), payload.size()));
      }
      // A flush, and the stream again from 1 s: a seek back, which does
      // not take the clock back.
      host.Flush();
      for (uint64_t i = 50; i < 160; ++i) {
        ASSERT_EQ(kOk, host.Packet(i * kPacketMs, kPacketMs, payload.data(), payload.size()));
      }
      host.EndOfPackets();
      host.Unload();
      ASSERT_TRUE(host.FinishTrace(&error)) << error;
    }
    const json t = testing::ReadTrace(path);
    testing::ExpectValidTraceEvents(t);

    const std::vector<json> rebuffers = testing::Named(t, "rebuffer");
    ASSERT_EQ(rebuffers.size(), 1u);
    const int64_t from = rebuffers[0].at("ts");
    EXPECT_EQ(from, deliveredAtUs(110));
    EXPECT_EQ(rebuffers[0].at("args").at("at ms"), from / 1000);
    EXPECT_EQ(testing::EndOf(t, rebuffers[0]) - from, c.rebufferUs);

    // The seek: from where the position stood at the flush (where the last
    // packet, 149, took it) to the next packet's time, at that point of the
    // clock; what comes after it is later on the clock.
    const std::vector<json> seeks = testing::Named(t, "seek");
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0].at("args").at("from ms"), deliveredAtUs(150) / 1000);
    EXPECT_EQ(seeks[0].at("args").at("to ms"), 50 * kPacketMs);
    EXPECT_EQ(seeks[0].at("ts"), deliveredAtUs(150));
    const std::vector<json> counters = testing::Named(t, "source");
    ASSERT_FALSE(counters.empty());
    EXPECT_GT(counters.back().at("ts"), seeks[0].at("ts"));
    ASSERT_EQ(testing::Named(t, "buffering").size(), 1u);
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace gst
}  // namespace kvx
