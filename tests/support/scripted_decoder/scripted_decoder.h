// scripted_decoder.h: the scripted decoder library's control interface,
// shared by the library and the tests.
//
// The library (built as lib/test/scripted_codecs/wma9.so) is a decoder
// library that a test points the codec directory at: the plug-in loads it
// through its own library access, creates decoders through
// ZACreateDecoderInstance and drives them as it would drive a real one. The
// test reaches the same loaded copy with dlopen of the same path and, through
// the extern "C" functions below, scripts how each decoder instance behaves
// and reads back every call the decoders received.
//
// Output is deterministic: every sample is ScriptedSample() of the instance,
// the frame's index in that instance's output and the channel, so that a
// recording can be checked sample by sample. Like a real decoder library it
// skips the framing byte at the start of each packet: a Decode call starts a
// packet when it is the first since Open or Reset, or the call before it used
// its whole input or failed.
//
// The library's state is process-wide and sits under a mutex; Configure
// starts a new script and empties the log.
#ifndef KVX_TESTS_SUPPORT_SCRIPTED_DECODER_SCRIPTED_DECODER_H_
#define KVX_TESTS_SUPPORT_SCRIPTED_DECODER_SCRIPTED_DECODER_H_

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "contract/result.h"

namespace kvx {
namespace scripted {

// For channels and rate: answer what the wave format given to Open says.
constexpr uint32_t kFromFormat = 0xFFFFFFFFu;
constexpr int kMaxInstances = 4;
constexpr int kMaxFaults = 8;
constexpr int kRecordedBytes = 64;

// A Decode call (counted per instance from 1) that answers `result`,
// consuming and producing nothing.
struct Fault {
  uint32_t call;
  Result result;
};

// How one decoder instance behaves.
struct Behaviour {
  uint32_t channels = kFromFormat;  // GetChannels
  uint32_t sampleRate = kFromFormat;  // GetSampleRate
  uint32_t maxSamples = 4096;       // GetMaxSamples
  uint32_t delaySamples = 0;        // GetDelay
  // Payload bytes one Decode consumes after the framing byte; 0: all it is given.
  uint32_t bytesPerCall = 0;
  // Frames one Decode produces when it consumed payload bytes, within the
  // capacity it is given.
  uint32_t framesPerCall = 256;
  // The first this many Decode calls consume but produce nothing.
  uint32_t silentCalls = 0;
  // From Decode call `changeAtCall` on (1-based; 0: never) the decoder
  // answers and produces this format instead.
  uint32_t changeAtCall = 0;
  uint32_t changedChannels = 0;
  uint32_t changedRate = 0;
  uint32_t changedMaxSamples = 0;
  bool offerTiming = true;   // answers IDecoderTiming
  bool offerConfig = true;   // answers IDecoderConfig
  Result openResult = kOk;
  Result setContextResult = kOk;
  Result setPropertiesResult = kOk;
  Result channelsResult = kOk;  // of GetChannels
  Result rateResult = kOk;      // of GetSampleRate
  Result maxSamplesResult = kOk;
  Result delayResult = kOk;
  Fault faults[kMaxFaults] = {};
  int faultCount = 0;
};

struct Script {
  // Instance n (counted from 0 in order of creation since Configure) behaves
  // as instances[n]; later instances as the last one.
  Behaviour instances[kMaxInstances];
  // What ZACreateDecoderInstance answers; on failure it creates nothing.
  Result createResult = kOk;
};

enum class EventKind : uint32_t {
  kCreate,
  kOpen,
  kReset,
  kNotifyGap,
  kDecode,
  kSetStartTime,
  kSetInputTime,
  kSetContext,
  kSetProperties,
  kDestroy,
};

// One call a decoder received.
struct Event {
  EventKind kind;
  uint32_t instance;
  // kOpen and kDecode: the input length; kNotifyGap: the samples;
  // kSetStartTime, kSetInputTime: the ms.
  uint32_t value;
  // kOpen and kDecode: the first bytes of the input.
  uint8_t bytes[kRecordedBytes];
  uint32_t byteCount;
  // kDecode.
  uint32_t capacity;    // samples offered
  uint32_t used;        // bytes consumed
  uint32_t produced;    // samples written
  uint32_t last;        // the last flag
  Result result;
  bool startedPacket;   // this call skipped a framing byte
  uint8_t framing;      // that byte
  uint32_t firstFrame;  // index of the first frame written, in the instance's output
  uint32_t channels;    // of what it wrote
  // kSetProperties: "CodecFourCC" and which dynamic-range values came
  // (bit i for name i of DRCPeakReference, DRCPeakTarget,
  // DRCAverageReference, DRCAverageTarget), with their values. `stray`
  // is set when a name with a sub-stream digit reached the decoder.
  char codecFourCC[16];
  bool hasCodecFourCC;
  uint32_t drcMask;
  uint32_t drc[4];
  bool stray;
};

// The value of sample `channel` of output frame `frame` of decoder `instance`.
inline int16_t ScriptedSample(uint32_t instance, uint32_t frame, uint32_t channel,
                              uint32_t channels) {
  return static_cast<int16_t>(static_cast<uint16_t>(instance * 0x4000u + frame * channels + channel));
}

}  // namespace scripted
}  // namespace kvx

extern "C" {
// Starts a new script: the log empties, instance numbering starts at 0.
void ScriptedDecoderConfigure(const kvx::scripted::Script* script);
uint32_t ScriptedDecoderEventCount();
// Copies event `index`; 0 when there is no such event.
int ScriptedDecoderGetEvent(uint32_t index, kvx::scripted::Event* out);
// Decoder instances alive now.
int32_t ScriptedDecoderLiveInstances();
}

namespace kvx {
namespace scripted {

// The test's handle on the library: opens the same copy the plug-in loads
// (keeping it loaded between streams, so its log survives the plug-in's
// unload) and calls the control functions.
class Library {
 public:
  explicit Library(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW)) {
    if (handle_ == nullptr) return;
    configure_ = reinterpret_cast<decltype(configure_)>(dlsym(handle_, "ScriptedDecoderConfigure"));
    count_ = reinterpret_cast<decltype(count_)>(dlsym(handle_, "ScriptedDecoderEventCount"));
    get_ = reinterpret_cast<decltype(get_)>(dlsym(handle_, "ScriptedDecoderGetEvent"));
    live_ = reinterpret_cast<decltype(live_)>(dlsym(handle_, "ScriptedDecoderLiveInstances"));
  }
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool ok() const {
    return handle_ != nullptr && configure_ != nullptr && count_ != nullptr && get_ != nullptr &&
           live_ != nullptr;
  }
  void Configure(const Script& script) const { configure_(&script); }
  std::vector<Event> Events() const {
    std::vector<Event> events(count_());
    for (uint32_t i = 0; i < events.size(); ++i) get_(i, &events[i]);
    return events;
  }
  std::vector<Event> Events(EventKind kind) const {
    std::vector<Event> selected;
    for (const Event& e : Events()) {
      if (e.kind == kind) selected.push_back(e);
    }
    return selected;
  }
  int32_t LiveInstances() const { return live_(); }

 private:
  void* handle_;
  void (*configure_)(const Script*) = nullptr;
  uint32_t (*count_)() = nullptr;
  int (*get_)(uint32_t, Event*) = nullptr;
  int32_t (*live_)() = nullptr;
};

}  // namespace scripted
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_SCRIPTED_DECODER_SCRIPTED_DECODER_H_
