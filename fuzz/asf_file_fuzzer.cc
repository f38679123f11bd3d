// asf_file_fuzzer.cc: fuzz target of a whole file through the player's
// path: the input's bytes are a file in memory, read through libavformat's
// custom I/O by the ASF front end (host/source/asf_source.h), whose header
// and packets (one sub-stream at a time, as kvx-play sends them) are played
// through the renderer and the simulated device on the virtual clock by the
// session driver, with the scripted decoder library decoding.
//
// The session is given the bound kvx-play gives it (the longest the file
// can play, plus slack), and the harness holds it to that and to a bound on
// the clock's steps: a file that makes the devices play beyond the bound,
// or keeps the clock running, is a finding, as is a crash, a sanitizer
// report or a leak. Every input must also leave nothing behind: after the
// session the host's census is back where it was, no decoder instance
// lives and the plug-in can unload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "contract/com_ref.h"
#include "fuzz/session.h"
#include "host/com/accounting.h"
#include "host/driver/host_timing.h"
#include "host/session/session_driver.h"
#include "host/source/asf_source.h"
#include "host/source/byte_input.h"
#include "host/source/switch_plan.h"
#include "tests/support/scripted_decoder/scripted_decoder.h"

extern "C" {
#include <libavutil/log.h>
}

extern "C" kvx::Result KVXCreateInstance(kvx::IUnknown** out);
extern "C" kvx::Result CanUnload2();

namespace kvx {
namespace fuzz {
namespace {

// A rebuffer that lasts this long ends the session (kvx-play's is a
// minute; a shorter one keeps the inputs quick and changes no path).
constexpr uint64_t kRebufferLimitMs = 5000;
// The clock's steps are bounded by this many times what the session may
// play and one rebuffer: the clock stands still only while the renderer
// rebuffers, and a session that steps far beyond what it plays is caught
// before libFuzzer's timeout would see it.
constexpr uint64_t kStepsOverPlayed = 8;

const scripted::Library& Decoders() {
  static const scripted::Library library(std::string(KVX_FUZZ_TEST_LIB_DIR) +
                                         "scripted_codecs/wma9.so");
  return library;
}

void PlayFile(const uint8_t* data, size_t size) {
  host::AsfSource asf;
  if (Failed(asf.Open(host::MemoryInput(std::vector<uint8_t>(data, data + size)), "input"))) {
    return;
  }
  // A file in memory knows its size, so the source always knows a bound.
  KVX_FUZZ_CHECK(asf.longestMs() > 0, "no bound for a file in memory");
  host::SwitchPlan source(asf, static_cast<uint16_t>(asf.preferredSubStream()));

  host::SessionOptions options;
  options.maxPlayedMs = asf.longestMs() + host::kHostTiming.playSlackMs;
  options.rebufferLimitMs = kRebufferLimitMs;
  options.keepRecords = false;
  options.keepWriteBytes = false;
  const uint64_t maxSteps =
      kStepsOverPlayed * (options.maxPlayedMs + kRebufferLimitMs) / options.stepMs + 1000;
  uint64_t steps = 0;
  options.progress = [&](uint64_t) {
    KVX_FUZZ_CHECK(++steps <= maxSteps, "the clock ran %llu steps, beyond %llu",
                   static_cast<unsigned long long>(steps),
                   static_cast<unsigned long long>(maxSteps));
  };
  // Each device's frames, against the bound (one step of the clock more:
  // the check comes after the step that reaches it).
  std::vector<uint64_t> frames;
  const uint64_t boundMs = options.maxPlayedMs + options.stepMs;
  options.recordingSink = [&](size_t stream, const PcmFormat& format, const int16_t*,
                              size_t count, IBuffer*) {
    if (frames.size() <= stream) frames.resize(stream + 1);
    frames[stream] += count / (format.channels != 0 ? format.channels : 1);
    KVX_FUZZ_CHECK(frames[stream] * 1000 <= boundMs * format.samplesPerSecond,
                   "device %zu played %llu frames at %u Hz, beyond the bound of %llu ms", stream,
                   static_cast<unsigned long long>(frames[stream]), format.samplesPerSecond,
                   static_cast<unsigned long long>(boundMs));
  };

  ComRef<IUnknown> renderer;
  KVX_FUZZ_CHECK(KVXCreateInstance(renderer.Put()) == kOk && renderer, "KVXCreateInstance");
  const host::SessionResult result =
      host::SessionDriver(std::move(options)).Run(std::move(renderer), source);
  if (std::getenv("KVX_FUZZ_TRACE") != nullptr) {
    std::fprintf(stderr, "asf_file: longest %u ms, %u packets (%u lost, %u implausible), "
                 "%llu steps, result 0x%08X %s\n", asf.longestMs(), result.packetsDelivered,
                 result.packetsLost, asf.implausiblePackets(), static_cast<unsigned long long>(steps),
                 static_cast<unsigned>(result.result), result.error.c_str());
  }
  KVX_FUZZ_CHECK(result.allReleased, "host objects not released: %s", result.leftovers.c_str());
}

}  // namespace
}  // namespace fuzz
}  // namespace kvx

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The codec directory names the scripted decoder library.
  kvx::fuzz::Session::InitializeProcess();
  if (!kvx::fuzz::Decoders().ok()) std::abort();
  // libavformat's reports on damaged files, one per input, only slow the
  // run down; what the front end makes of them is what is checked.
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kvx::fuzz::CheckFailed;
  const kvx::host::Census before = kvx::host::CurrentCensus();
  // Every decoder instance behaves as the file's wave format says.
  kvx::fuzz::Decoders().Configure(kvx::scripted::Script{});
  kvx::fuzz::PlayFile(data, size);
  const int32_t live = kvx::fuzz::Decoders().LiveInstances();
  KVX_FUZZ_CHECK(live == 0, "%d decoder instances not released", live);
  KVX_FUZZ_CHECK(CanUnload2() == kvx::kOk, "a renderer outlived its last Release");
  const kvx::host::Census now = kvx::host::CurrentCensus();
  KVX_FUZZ_CHECK(now.liveObjects == before.liveObjects && now.references == before.references,
                 "host objects not released: %s", kvx::host::DescribeLiveObjects().c_str());
  return 0;
}
