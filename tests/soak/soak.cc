// soak.cc: kvx-soak, hours of audio through one renderer session on a
// virtual clock, with the process's peak memory taken after the first
// minute of audio and at the end: the plug-in must not grow.
//
//   kvx-soak [--hours H] [--tolerance-kb K] [FILE]
//
// FILE (default: the build tree's fixtures/long_44100_s.wma) is played in
// a loop: at its end the source seeks back to its start and goes on with
// every time moved on by the file's length, so the renderer sees one
// stream of H hours (default 10). The plug-in is the built wmarender.so,
// loaded as a host loads it, decoding with the built wma9.so.
//
// The host side keeps nothing that grows with the session, so that what
// grows is the plug-in's: the host's own audio player and simulated device
// keeping counts only (RecordPolicy::kCounts) and handing what they play to
// a recording sink that drops it, a factory that records no calls, an
// error-message sink that counts the debug texts and drops them. The
// renderer is driven as every host drives it (host/driver/: the set-up
// order, the calls, the rebuffer follow-up, the host's timing): packets up
// to the play position plus the lead, a time sync every time-sync
// interval, the device playing a clock step at a time and asking for more
// below the low water mark, the statistics refreshed every statistics
// interval. Exit 0 when the session played to
// its end with peak memory grown by no more than the tolerance; 1
// otherwise, with one line saying why.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract/com_ref.h"
#include "contract/iid.h"
#include "contract/interfaces.h"
#include "host/com/accounting.h"
#include "host/device/audio_player.h"
#include "host/device/audio_stream.h"
#include "host/device/simulated_device.h"
#include "host/loader/plugin_loader.h"
#include "host/objects/host_context.h"
#include "host/driver/host_timing.h"
#include "host/driver/rebuffer_follower.h"
#include "host/driver/renderer_driver.h"
#include "host/objects/media_stream.h"
#include "host/objects/packet.h"
#include "host/source/asf_source.h"
#include "tests/support/host_fake.h"

namespace kvx {
namespace soak {
namespace {

using host::kHostTiming;
// The memory baseline is taken once this much audio has played: by then
// every buffer the session needs has been made once.
constexpr uint64_t kBaselineMs = 60000;

// Peak and current resident size of this process, in kB.
struct Memory {
  long peakKb = 0;
  long residentKb = 0;
};

Memory ReadMemory() {
  Memory m;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) m.peakKb = std::atol(line.c_str() + 6);
    if (line.rfind("VmRSS:", 0) == 0) m.residentKb = std::atol(line.c_str() + 6);
  }
  if (m.peakKb == 0) {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) m.peakKb = usage.ru_maxrss;
  }
  return m;
}

// An error-message sink that counts the reports and keeps none.
class CountingSink final
    : public fault::HostFake<CountingSink, IErrorMessages, kIidErrorMessages> {
 public:
  CountingSink() : HostFake("CountingSink") {}

  Result Report(uint32_t, uint32_t, uint32_t, const char* text, void*) override {
    if (text == nullptr) return kInvalidArg;
    ++reports_;
    return kOk;
  }
  uint64_t reports() const { return reports_; }

 private:
  ~CountingSink() override = default;
  uint64_t reports_ = 0;
};

// The file in a loop: at its end it seeks back to the start and moves every
// time on by the file's length: its duration when it gives one, otherwise
// the last packet's time plus the spacing of the last two packets.
class LoopingSource {
 public:
  LoopingSource(host::AsfSource& file, uint32_t lengthMs) : file_(file), lengthMs_(lengthMs) {}

  Result Next(host::SourcePacket* packet) {
    bool end = false;
    if (Result rc = file_.NextPacket(packet, &end); Failed(rc)) return rc;
    if (!end && loops_ == 0) {
      previousMs_ = lastMs_;
      lastMs_ = packet->timeMs;
    }
    if (end) {
      if (Result rc = file_.Seek(0); Failed(rc)) return rc;
      if (lengthMs_ == 0) lengthMs_ = lastMs_ + (lastMs_ - previousMs_);
      offsetMs_ += lengthMs_;
      ++loops_;
      if (Result rc = file_.NextPacket(packet, &end); Failed(rc) || end) return kFail;
    }
    packet->timeMs += static_cast<uint32_t>(offsetMs_);
    return kOk;
  }
  uint32_t loops() const { return loops_; }

 private:
  host::AsfSource& file_;
  uint32_t lengthMs_;
  uint32_t lastMs_ = 0;      // the first pass's last packet time
  uint32_t previousMs_ = 0;  // and the one before
  uint64_t offsetMs_ = 0;
  uint32_t loops_ = 0;
};

// What CloseStream answered, as the driver tells its observer.
struct CloseResult final : host::CallObserver {
  void Entering(const host::RendererCall&) override {}
  void Left(const host::RendererCall& call, Result result) override {
    if (call.kind == host::RendererCall::Kind::kCloseStream) rc = result;
  }
  Result rc = kOk;
};

int Fail(const std::string& why) {
  std::fprintf(stderr, "kvx-soak: %s\n", why.c_str());
  return 1;
}

std::string DefaultFixture() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string exe(path, n > 0 ? static_cast<size_t>(n) : 0);
  std::string bin = exe.substr(0, exe.rfind('/'));
  return bin.substr(0, bin.rfind('/')) + "/fixtures/long_44100_s.wma";
}

int Run(double hours, long toleranceKb, const std::string& file) {
  const auto wallStart = std::chrono::steady_clock::now();
  host::AsfSource asf;
  if (Failed(asf.Open(file))) return Fail(asf.error());
  LoopingSource source(asf, asf.durationMs());
  const uint64_t totalMs = static_cast<uint64_t>(hours * 3600.0 * 1000.0);
  if (totalMs < 2 * kBaselineMs) return Fail("the session must be at least two minutes long");
  // Times are 32-bit ms at the interface; a day leaves room for a loop.
  if (totalMs >= 0xFFFFFFFFull - 86400000ull) {
    return Fail("the session is too long for 32-bit times");
  }

  host::PluginLoader loader;
  if (Failed(loader.Load(host::DefaultPluginPath()))) return Fail(loader.error());
  if (Failed(loader.SetAccessPaths(host::DefaultAccessPaths()))) return Fail(loader.error());

  ComRef<host::HostContext> context = host::HostContext::Create();
  ComRef<CountingSink> sink = CountingSink::Create();
  host::AudioStreamFeatures counted;
  counted.lowWaterMs = kHostTiming.lowWaterMs;
  counted.record = host::RecordPolicy::kCounts;
  ComRef<host::AudioPlayer> player = host::AudioPlayer::Create(true, counted);
  ComRef<host::MediaStream> mediaStream = host::MediaStream::Create();
  if (!context || !sink || !player || !mediaStream) return Fail("out of memory");
  context->Offer(kIidErrorMessages, ComRef<IUnknown>::Retain(sink.Get()));
  context->factory().SetRecording(false);
  // What the devices play is dropped as it is played, not recorded.
  player->SetStreamHook([](host::AudioStream& stream) {
    (void)host::SimulatedDevice::Of(stream)->SetRecordingSink(
        [](const PcmFormat&, const int16_t*, size_t, IBuffer*) {});
  });
  // The play position, and the host's clock, which a rebuffer does not
  // hold.
  uint64_t position = 0;
  uint64_t elapsed = 0;
  // The renderer's rebuffer reports, inside its calls.
  host::RebufferFollower rebuffer;
  mediaStream->SetListener(
      [&](const host::RebufferReport& report) { (void)rebuffer.Report(report, elapsed); });
  const auto playAll = [&player](uint32_t ms) {
    for (const ComRef<host::AudioStream>& stream : player->Streams()) {
      host::SimulatedDevice::Of(*stream.Get())->AdvanceMs(ms);
    }
  };

  // The soak keeps a reference of its own, so that it makes the last
  // Release itself and sees what it answers.
  ComRef<IUnknown> unknown;
  if (Failed(loader.CreateInstance(unknown.Put()))) return Fail("KVXCreateInstance failed");
  CloseResult closeResult;
  host::RendererDriver driver(&closeResult);
  std::string error;
  if (Failed(driver.Take(unknown, &error)) ||
      Failed(driver.Attach(*context.Get(), 0, &error)) ||
      Failed(driver.Open(mediaStream.Get(), player.Get(), *asf.Header().Get(), &error))) {
    return Fail(error);
  }
  if (driver.statistics().nodeId() == 0) return Fail("the renderer keeps no statistics");
  const uint64_t leadMs = driver.preroll() + kHostTiming.extraLeadMs;
  bool resume = false;
  const auto followRebuffer = [&] {
    driver.FollowRebuffer(rebuffer, [&resume] { resume = true; });
  };

  uint64_t packets = 0;
  bool haveNext = false;
  host::SourcePacket next;
  bool sourceFailed = false;
  auto deliverUpTo = [&](uint64_t until) {
    while (!sourceFailed) {
      if (!haveNext) {
        if (Failed(source.Next(&next))) {
          sourceFailed = true;
          return;
        }
        haveNext = true;
      }
      if (next.timeMs > until || next.timeMs >= totalMs) return;
      ComRef<host::Packet> packet =
          host::Packet::Create(std::move(next.payload), next.timeMs, next.flags, next.key,
                               next.lost);
      if (!packet) {
        sourceFailed = true;
        return;
      }
      (void)driver.Deliver(*packet.Get(), next.timeMs, next.lost);
      followRebuffer();
      ++packets;
      haveNext = false;
    }
  };

  (void)driver.Buffering();
  deliverUpTo(driver.preroll());
  (void)driver.PlaybackBegin(0);

  Memory baseline;
  bool haveBaseline = false;
  uint64_t nextSync = kHostTiming.timeSyncIntervalMs;
  uint32_t lastHourShown = 0;
  while (position < totalMs && !sourceFailed) {
    deliverUpTo(position + leadMs);
    elapsed += kHostTiming.stepMs;
    // A rebuffer holds the devices and the play position.
    if (rebuffer.OverLimit(elapsed, kHostTiming.rebufferLimitMs)) {
      return Fail("a rebuffer outlasted the host's limit");
    }
    if (!rebuffer.rebuffering()) {
      playAll(kHostTiming.stepMs);
      position += kHostTiming.stepMs;
    }
    if (resume || (!rebuffer.rebuffering() && position >= nextSync)) {
      resume = false;
      (void)driver.TimeSync(static_cast<uint32_t>(position));
      followRebuffer();
      nextSync = position + kHostTiming.timeSyncIntervalMs;
    }
    (void)driver.TickStatistics(position);
    if (!haveBaseline && position >= kBaselineMs) {
      baseline = ReadMemory();
      haveBaseline = true;
    }
    if (position / 3600000 > lastHourShown) {
      lastHourShown = static_cast<uint32_t>(position / 3600000);
      const Memory now = ReadMemory();
      std::fprintf(stderr, "kvx-soak: %u h played, peak %ld kB, resident %ld kB\n", lastHourShown,
                   now.peakKb, now.residentKb);
    }
  }
  if (sourceFailed) {
    return Fail(file + ": " + (asf.error().empty() ? "out of memory for a packet" : asf.error()));
  }
  (void)driver.PacketsEnd();
  for (int i = 0; i < 100; ++i) playAll(kHostTiming.stepMs);
  const Memory atEnd = ReadMemory();

  uint64_t accepted = 0, refused = 0, underruns = 0, underrunMs = 0, dryRounds = 0;
  for (const ComRef<host::AudioStream>& device : player->Streams()) {
    const host::DeviceCounts counts = device->Counts();
    accepted += counts.accepted;
    refused += counts.refused;
    underruns += counts.underruns;
    if (const std::optional<PcmFormat> format = device->Format()) {
      underrunMs += static_cast<uint64_t>(counts.underrunFrames) * 1000 / format->samplesPerSecond;
    }
    dryRounds += counts.dryNotifications;
  }
  const size_t devices = player->StreamCount();
  driver.Close();
  const Result closed = closeResult.rc;
  mediaStream->SetListener({});
  // The streams hold the renderer as their underflow sink: the player lets
  // them go before the last Release.
  player.Reset();
  driver.Release();
  const uint32_t lastRelease = unknown.Detach()->Release();
  const Result canUnload = loader.CanUnload();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

  std::printf("soak         %s, %u loops\n", file.c_str(), source.loops());
  std::printf("played       %.2f h (%llu ms) of audio in %.1f s (%.0fx real time)\n",
              static_cast<double>(position) / 3600000.0,
              static_cast<unsigned long long>(position), seconds,
              static_cast<double>(position) / 1000.0 / seconds);
  std::printf("packets      %llu; audio streams %zu\n", static_cast<unsigned long long>(packets),
              devices);
  std::printf("writes       %llu accepted, %llu refused; %llu underruns (%llu ms); %llu dry rounds\n",
              static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(refused),
              static_cast<unsigned long long>(underruns),
              static_cast<unsigned long long>(underrunMs),
              static_cast<unsigned long long>(dryRounds));
  std::printf("debug texts  %llu\n", static_cast<unsigned long long>(sink->reports()));
  std::printf("memory       after %llu s: peak %ld kB (resident %ld kB); at the end: peak %ld kB "
              "(resident %ld kB); growth %ld kB, tolerance %ld kB\n",
              static_cast<unsigned long long>(kBaselineMs / 1000), baseline.peakKb,
              baseline.residentKb, atEnd.peakKb, atEnd.residentKb,
              atEnd.peakKb - baseline.peakKb, toleranceKb);

  if (Failed(closed)) return Fail("CloseStream failed with " + std::to_string(closed));
  if (lastRelease != 0) return Fail("the last Release left references");
  if (Failed(canUnload)) return Fail("CanUnload2 says the plug-in is still in use");
  if (accepted == 0) return Fail("no audio was written");
  if (atEnd.peakKb - baseline.peakKb > toleranceKb) {
    return Fail("peak memory grew by " + std::to_string(atEnd.peakKb - baseline.peakKb) +
                " kB over the session");
  }
  return 0;
}

}  // namespace
}  // namespace soak
}  // namespace kvx

int main(int argc, char** argv) {
  double hours = 10.0;
  long toleranceKb = 1024;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hours") == 0 && i + 1 < argc) {
      hours = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--tolerance-kb") == 0 && i + 1 < argc) {
      toleranceKb = std::atol(argv[++i]);
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: kvx-soak [--hours H] [--tolerance-kb K] [FILE]\n");
      return 2;
    } else {
      file = argv[i];
    }
  }
  if (hours <= 0) {
    std::fprintf(stderr, "kvx-soak: --hours wants a positive number\n");
    return 2;
  }
  return kvx::soak::Run(hours, toleranceKb, file.empty() ? kvx::soak::DefaultFixture() : file);
}
