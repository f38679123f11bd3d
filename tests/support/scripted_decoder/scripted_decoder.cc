// scripted_decoder.cc: the scripted decoder library: decoders that behave as
// the test's script says and record every call they receive.
//
// Loaded by the plug-in (through its library access) and by the test (with
// dlopen of the same path); both reach the one copy of the state below.
#include "tests/support/scripted_decoder/scripted_decoder.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "contract/com_ref.h"
#include "contract/decoder_interfaces.h"
#include "contract/interface_table.h"
#include "contract/ref_count.h"

namespace kvx {
namespace scripted {
namespace {

// The position of each name is part of the log format: SetProperties uses index i both as the bit
// in `drcMask` and as the slot in `drc`. If only DRCAverageReference arrives, the event holds
// drcMask 4 and its value in drc[2].
constexpr const char* kDrcNames[] = {"DRCPeakReference", "DRCPeakTarget", "DRCAverageReference",
                                     "DRCAverageTarget"};

struct State {
  std::mutex mutex;
  // Everything below is accessed under `mutex`.
  Script script;
  std::vector<Event> events;
  uint32_t nextInstance = 0;
  // Raised by ZACreateDecoderInstance and lowered by the decoder's destructor. Configure leaves it
  // alone, because decoders made under an earlier script may still be alive and will lower it
  // later.
  int32_t live = 0;
};

// Destroyed when the library is unloaded; no decoder can outlive that, as
// its code goes with the library.
State& GetState() {
  static State state;
  return state;
}

// Zeroes the whole event first, so fields that do not apply to a kind read as 0 or false, and text
// copied into `codecFourCC` stays terminated.
Event NewEvent(EventKind kind, uint32_t instance) {
  Event event;
  std::memset(&event, 0, sizeof event);
  event.kind = kind;
  event.instance = instance;
  return event;
}

// Takes the mutex itself, and the mutex is not recursive, so a caller must not hold it here.
void Record(const Event& event) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.mutex);
  state.events.push_back(event);
}

// Keeps only the first kRecordedBytes bytes, while the callers store the full length in `value`:
// an input of 200 bytes gives value 200 and byteCount 64. Null input leaves byteCount at 0.
void CopyBytes(Event& event, const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr) return;
  event.byteCount = std::min<uint32_t>(length, kRecordedBytes);
  std::memcpy(event.bytes, bytes, event.byteCount);
}

uint32_t ReadLe16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t ReadLe32(const uint8_t* p) {
  // The top byte is widened to unsigned before the shift, since a byte of 0x80 or more would
  // otherwise land in the sign bit of an int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// One decoder instance. It works from its own copy of the behaviour, so a later Configure does not
// alter a decoder that already exists. Only the shared log and counters are locked; the members
// here are not, so calls on one instance must not overlap.
class ScriptedDecoder final : public RefCounted<IAudioDecoder, IDecoderTiming, IDecoderConfig> {
 public:
  ScriptedDecoder(uint32_t instance, const Behaviour& behaviour)
      : instance_(instance), behaviour_(behaviour) {}

  // The timing and configuration interfaces are answered only when the
  // script offers them; withheld, they are refused as unknown ones are.
  Result QueryInterface(const Iid& iid, void** out) override {
    const InterfaceEntry table[] = {
        {&kIidAudioDecoder, AsUnknown<IAudioDecoder>(this)},
        {&kIidDecoderTiming, AsUnknown<IDecoderTiming>(this), behaviour_.offerTiming},
        {&kIidDecoderConfig, AsUnknown<IDecoderConfig>(this), behaviour_.offerConfig},
    };
    return FindInterface(table, iid, out);
  }

  // IAudioDecoder
  Result Open(void* /*reserved*/, const uint8_t* format, uint32_t length) override {
    Event event = NewEvent(EventKind::kOpen, instance_);
    event.value = length;
    CopyBytes(event, format, length);
    event.result = behaviour_.openResult;
    Record(event);
    // Channels sit at bytes 2-3 and the rate at bytes 4-7, hence the minimum of 8. Bytes 02 00 44
    // AC 00 00 from offset 2 give 2 channels at 44100. A shorter format keeps the previous values,
    // which start at 0, and the fields are read even when the scripted result is a failure.
    if (format != nullptr && length >= 8) {
      formatChannels_ = ReadLe16(format + 2);
      formatRate_ = ReadLe32(format + 4);
    }
    atPacketStart_ = true;
    return behaviour_.openResult;
  }
  Result Reset() override {
    Record(NewEvent(EventKind::kReset, instance_));
    // Only the packet position restarts. The call count and the frame index run on, so fault
    // numbers and sample values continue across a reset.
    atPacketStart_ = true;
    return kOk;
  }
  Result NotifyGap(uint32_t samples) override {
    Event event = NewEvent(EventKind::kNotifyGap, instance_);
    event.value = samples;
    Record(event);
    return kOk;
  }
  Result Decode(const uint8_t* input, uint32_t length, uint32_t* used, int16_t* output,
                uint32_t* samples, uint32_t last) override;
  // The value is written whatever result the script sets, so a test can pair a failure code with a
  // filled-in answer. The other getters do the same.
  Result GetMaxSamples(uint32_t* samples) override {
    if (samples == nullptr) return kFail;
    *samples = Changed() ? behaviour_.changedMaxSamples : behaviour_.maxSamples;
    return behaviour_.maxSamplesResult;
  }
  Result GetChannels(uint32_t* channels) override {
    if (channels == nullptr) return kFail;
    *channels = Channels();
    return behaviour_.channelsResult;
  }
  Result GetSampleRate(uint32_t* rate) override {
    if (rate == nullptr) return kFail;
    *rate = Rate();
    return behaviour_.rateResult;
  }
  Result GetDelay(uint32_t* samples) override {
    if (samples == nullptr) return kFail;
    *samples = behaviour_.delaySamples;
    return behaviour_.delayResult;
  }

  // IDecoderTiming: only the two time calls are used.
  Result Reserved4() override { return kNotImplemented; }
  Result Reserved5() override { return kNotImplemented; }
  Result Reserved6() override { return kNotImplemented; }
  Result Reserved7() override { return kNotImplemented; }
  Result Reserved8() override { return kNotImplemented; }
  Result Reserved9() override { return kNotImplemented; }
  Result Reserved10() override { return kNotImplemented; }
  Result Reserved11() override { return kNotImplemented; }
  Result SetStartTime(uint32_t ms) override {
    Event event = NewEvent(EventKind::kSetStartTime, instance_);
    event.value = ms;
    Record(event);
    return kOk;
  }
  Result SetInputTime(uint32_t ms) override {
    Event event = NewEvent(EventKind::kSetInputTime, instance_);
    event.value = ms;
    Record(event);
    return kOk;
  }

  // IDecoderConfig
  Result SetContext(IUnknown* context) override {
    Record(NewEvent(EventKind::kSetContext, instance_));
    // Held until the decoder goes, so that a decoder the plug-in forgets to
    // release shows as a leaked host context.
    context_ = ComRef<IUnknown>::Retain(context);
    return behaviour_.setContextResult;
  }
  Result SetProperties(IValues* values) override;

 private:
  ~ScriptedDecoder() override {
    // Record must finish before the guard below is taken, as both lock the same mutex. The held
    // context is released after this body, when the members are destroyed.
    Record(NewEvent(EventKind::kDestroy, instance_));
    State& state = GetState();
    std::lock_guard<std::mutex> guard(state.mutex);
    --state.live;
  }

  // Decode raises `decodeCalls_` before it asks. With changeAtCall 3, the getters still give the
  // old format after call 2, and call 3 itself already writes the new one.
  bool Changed() const {
    return behaviour_.changeAtCall != 0 && decodeCalls_ >= behaviour_.changeAtCall;
  }
  uint32_t Channels() const {
    if (Changed()) return behaviour_.changedChannels;
    return behaviour_.channels == kFromFormat ? formatChannels_ : behaviour_.channels;
  }
  uint32_t Rate() const {
    if (Changed()) return behaviour_.changedRate;
    return behaviour_.sampleRate == kFromFormat ? formatRate_ : behaviour_.sampleRate;
  }
  // The first entry with a matching call number wins. The second bound keeps a `faultCount` above
  // kMaxFaults from reading past the array.
  const Fault* FaultFor(uint32_t call) const {
    for (int i = 0; i < behaviour_.faultCount && i < kMaxFaults; ++i) {
      if (behaviour_.faults[i].call == call) return &behaviour_.faults[i];
    }
    return nullptr;
  }

  const uint32_t instance_;
  const Behaviour behaviour_;
  ComRef<IUnknown> context_;
  uint32_t formatChannels_ = 0;
  uint32_t formatRate_ = 0;
  uint32_t decodeCalls_ = 0;      // Decode calls so far
  uint32_t framesOut_ = 0;        // frames written so far
  bool atPacketStart_ = true;     // the next Decode begins with a framing byte
};

// Each path through here logs exactly one event, after its outcome is known. The order is: note
// the input, apply a scripted fault, check the arguments, skip the framing byte, consume payload,
// then write frames.
Result ScriptedDecoder::Decode(const uint8_t* input, uint32_t length, uint32_t* used,
                               int16_t* output, uint32_t* samples, uint32_t last) {
  Event event = NewEvent(EventKind::kDecode, instance_);
  event.value = length;
  CopyBytes(event, input, length);
  // Read now because `*samples` is both input and output: it brings the capacity and is
  // overwritten with the count produced.
  event.capacity = samples != nullptr ? *samples : 0;
  event.last = last;
  event.firstFrame = framesOut_;
  ++decodeCalls_;
  // From the changing call on, output and answers are in the new format.
  const uint32_t channels = Channels();
  event.channels = channels;

  // Comes before the argument check, so a scripted fault is answered even with null pointers. The
  // failed call still counts towards later call numbers, but no frame index is used up.
  if (const Fault* fault = FaultFor(decodeCalls_)) {
    if (used != nullptr) *used = 0;
    if (samples != nullptr) *samples = 0;
    atPacketStart_ = true;
    event.result = fault->result;
    Record(event);
    return fault->result;
  }
  if (used == nullptr || samples == nullptr || (length > 0 && input == nullptr)) {
    event.result = kInvalidArg;
    Record(event);
    return kInvalidArg;
  }

  uint32_t consumed = 0;
  if (atPacketStart_ && length > 0) {
    event.startedPacket = true;
    event.framing = input[0];
    consumed = 1;
  }
  const uint32_t payload = length - consumed;
  // With bytesPerCall 40 and an input of 101 bytes, the first call uses 41 (framing byte
  // included). The caller then offers 60, of which 40 are used, and finally 20, which ends the
  // packet.
  const uint32_t take =
      behaviour_.bytesPerCall == 0 ? payload : std::min(behaviour_.bytesPerCall, payload);
  consumed += take;

  uint32_t frames = 0;
  // A call that got nothing but the framing byte produces no frames. The test on `channels` also
  // guards the division below.
  if (take > 0 && decodeCalls_ > behaviour_.silentCalls && channels > 0) {
    // Capacity counts samples over all channels: 500 samples at 2 channels allow 250 frames, fewer
    // than the default 256.
    frames = std::min(behaviour_.framesPerCall, *samples / channels);
  }
  // Without an output buffer the input is still consumed, but the frame index does not advance.
  if (output == nullptr) frames = 0;
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < channels; ++c) {
      output[f * channels + c] = ScriptedSample(instance_, framesOut_ + f, c, channels);
    }
  }
  framesOut_ += frames;
  *used = consumed;
  *samples = frames * channels;
  // Leftover input means the next call continues this packet and its first byte is payload. An
  // empty call also satisfies this, as 0 equals 0.
  atPacketStart_ = consumed == length;

  event.used = consumed;
  event.produced = frames * channels;
  event.result = kOk;
  Record(event);
  return kOk;
}

Result ScriptedDecoder::SetProperties(IValues* values) {
  Event event = NewEvent(EventKind::kSetProperties, instance_);
  if (values != nullptr) {
    ComRef<IBuffer> codec;
    if (Succeeded(values->GetBufferProperty("CodecFourCC", codec.Put())) && codec &&
        codec->Data() != nullptr) {
      event.hasCodecFourCC = true;
      // One byte is held back for the terminator, so at most 15 are copied.
      const uint32_t n = std::min<uint32_t>(codec->Size(), sizeof event.codecFourCC - 1);
      std::memcpy(event.codecFourCC, codec->Data(), n);
    }
    for (int i = 0; i < 4; ++i) {
      uint32_t value = 0;
      if (Succeeded(values->GetUInt32Property(kDrcNames[i], &value))) {
        // The bit tells a property that arrived with value 0 from one that never came.
        event.drcMask |= 1u << i;
        event.drc[i] = value;
      }
      // The names with a sub-stream index belong to the stream header only.
      for (const char* digit : {"0", "1", "2", "3"}) {
        // Builds names such as "DRCPeakTarget2". One hit for any name and digit is enough to set
        // `stray`.
        std::string indexed = std::string(kDrcNames[i]) + digit;
        if (Succeeded(values->GetUInt32Property(indexed.c_str(), &value))) event.stray = true;
      }
    }
  }
  event.result = behaviour_.setPropertiesResult;
  Record(event);
  return behaviour_.setPropertiesResult;
}

}  // namespace
}  // namespace scripted
}  // namespace kvx

using kvx::scripted::GetState;

extern "C" __attribute__((visibility("default"))) kvx::Result ZACreateDecoderInstance(
    const kvx::Iid* iid, void** out) {
  using namespace kvx;
  using namespace kvx::scripted;
  if (out == nullptr) return kInvalidArg;
  *out = nullptr;
  if (iid == nullptr || !IidEquals(*iid, kIidAudioDecoder)) return kNoInterface;
  State& state = GetState();
  uint32_t instance = 0;
  Behaviour behaviour;
  {
    // The lock ends with this block because Record below takes it again. Number and behaviour are
    // taken together, so concurrent creations get distinct numbers.
    std::lock_guard<std::mutex> guard(state.mutex);
    // A scripted failure leaves no trace: no number is used, no event logged and `live` stays as
    // it was.
    if (Failed(state.script.createResult)) return state.script.createResult;
    instance = state.nextInstance++;
    // Instances past the array share its last entry: instance 6 uses index 3.
    behaviour = state.script.instances[std::min<uint32_t>(instance, kMaxInstances - 1)];
    ++state.live;
  }
  Record(NewEvent(EventKind::kCreate, instance));
  auto* decoder = new ScriptedDecoder(instance, behaviour);
  decoder->AddRef();
  *out = static_cast<IAudioDecoder*>(decoder);
  return kOk;
}

extern "C" __attribute__((visibility("default"))) void ScriptedDecoderConfigure(
    const kvx::scripted::Script* script) {
  auto& state = GetState();
  std::lock_guard<std::mutex> guard(state.mutex);
  // A null script restores the defaults of Script.
  state.script = script != nullptr ? *script : kvx::scripted::Script{};
  state.events.clear();
  state.nextInstance = 0;
}

extern "C" __attribute__((visibility("default"))) uint32_t ScriptedDecoderEventCount() {
  auto& state = GetState();
  std::lock_guard<std::mutex> guard(state.mutex);
  return static_cast<uint32_t>(state.events.size());
}

extern "C" __attribute__((visibility("default"))) int ScriptedDecoderGetEvent(
    uint32_t index, kvx::scripted::Event* out) {
  auto& state = GetState();
  std::lock_guard<std::mutex> guard(state.mutex);
  // Past the end of the log, `out` is left untouched and 0 is returned.
  if (out == nullptr || index >= state.events.size()) return 0;
  *out = state.events[index];
  return 1;
}

extern "C" __attribute__((visibility("default"))) int32_t ScriptedDecoderLiveInstances() {
  auto& state = GetState();
  std::lock_guard<std::mutex> guard(state.mutex);
  return state.live;
}
