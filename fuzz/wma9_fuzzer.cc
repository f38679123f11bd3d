// wma9_fuzzer.cc: fuzz target of the decoder library wma9.so: wave format
// records and WMA payload bytes through its decoder, driven the way the
// plug-in's format drives it.
//
// The input is a run of records (fuzz/fuzz_records.h), in order:
//   'W'  Open with these bytes as the wave format record (again: starts over)
//   'P'  a packet: flags (byte: 1 last, 2 NotifyGap first, 4 Reset first),
//        input time (LE32), then the payload (framing byte and codec blocks)
//   'C'  the output capacity of later Decode calls, in samples (LE16);
//        until then the decoder's own GetMaxSamples
//   'S'  SetStartTime (LE32)
// Each packet is decoded as the format does: Decode again while the call
// used some input and some is left, or produced samples; a failure or the
// no-data answer drops the packet.
//
// The library is loaded once for the process, from the build tree's codec
// directory. Inputs and outputs are heap copies of exactly their size, so a
// read or write past either is the library's and the address sanitizer
// reports it. Every input must leave the decoder's answers within their
// bounds (used no more than given, samples no more than the capacity and in
// whole frames, the format's values non-zero once open) and end with the
// last Release at 0.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "contract/com_ref.h"
#include "contract/decoder_interfaces.h"
#include "contract/iid.h"
#include "fuzz/session.h"

namespace kvx {
namespace fuzz {
namespace {

using CreateDecoderFn = Result (*)(const Iid* iid, void** out);
CreateDecoderFn g_create = nullptr;

// Decode calls one packet may take before the harness gives up on it: far
// more than a packet of 15 blocks needs at a capacity of one frame.
constexpr int kMaxCallsPerPacket = 1 << 16;

class DecoderRun {
 public:
  DecoderRun() {
    void* out = nullptr;
    const Result rc = g_create(&kIidAudioDecoder, &out);
    KVX_FUZZ_CHECK(rc == kOk && out != nullptr, "ZACreateDecoderInstance answered 0x%08X",
                   static_cast<unsigned>(rc));
    decoder_ = ComRef<IAudioDecoder>::Adopt(static_cast<IAudioDecoder*>(out));
    timing_ = QueryAs<IDecoderTiming>(decoder_.Get(), kIidDecoderTiming);
  }

  ~DecoderRun() {
    // KVX_FUZZ_TRACE=1 tells what each input did, for reading a seed or a
    // finding.
    if (std::getenv("KVX_FUZZ_TRACE") != nullptr) {
      std::fprintf(stderr, "decoder: %s, %u calls, %u samples, %u failed calls\n",
                   open_ ? "open" : "not open", calls_, samples_, failures_);
    }
    timing_.Reset();
    IAudioDecoder* last = decoder_.Detach();
    KVX_FUZZ_CHECK(last->Release() == 0, "the decoder outlived its last Release");
  }

  void Run(const Record& record) {
    FieldReader in(record);
    switch (record.tag) {
      case 'W': Open(in.rest(), in.restSize()); break;
      case 'P': {
        const uint8_t flags = in.U8();
        const uint32_t time = in.U32();
        Packet(flags, time, in.rest(), in.restSize());
        break;
      }
      case 'C': capacity_ = in.U16(); capacitySet_ = true; break;
      case 'S':
        if (timing_) (void)timing_->SetStartTime(in.U32());
        break;
      default: break;
    }
  }

 private:
  void Open(const uint8_t* bytes, size_t size) {
    const std::vector<uint8_t> format(bytes, bytes + size);
    open_ = Succeeded(decoder_->Open(nullptr, format.empty() ? nullptr : format.data(),
                                     static_cast<uint32_t>(format.size())));
    if (!open_) return;
    uint32_t rate = 0;
    KVX_FUZZ_CHECK(Succeeded(decoder_->GetChannels(&channels_)) && (channels_ & 0xFFFF) != 0,
                   "open with %u channels", channels_);
    KVX_FUZZ_CHECK(Succeeded(decoder_->GetSampleRate(&rate)) && rate != 0, "open at 0 Hz");
    KVX_FUZZ_CHECK(Succeeded(decoder_->GetMaxSamples(&maxSamples_)) && maxSamples_ >= channels_,
                   "at most %u samples a call with %u channels", maxSamples_, channels_);
  }

  void Packet(uint8_t flags, uint32_t time, const uint8_t* bytes, size_t size) {
    if (flags & 4) (void)decoder_->Reset();
    if ((flags & 2) && open_) (void)decoder_->NotifyGap(channels_ * 64);
    if (timing_) (void)timing_->SetInputTime(time);
    const std::vector<uint8_t> payload(bytes, bytes + size);
    const uint32_t capacity = capacitySet_ ? capacity_ : (open_ ? maxSamples_ : 4096);
    std::vector<int16_t> output(capacity);
    const uint32_t last = flags & 1;
    uint32_t offset = 0;
    for (int call = 0; call < kMaxCallsPerPacket; ++call) {
      const uint32_t length = static_cast<uint32_t>(payload.size()) - offset;
      uint32_t used = 0xDEADBEEF;
      uint32_t samples = capacity;
      const Result rc = decoder_->Decode(length ? payload.data() + offset : nullptr, length, &used,
                                         output.empty() ? nullptr : output.data(), &samples, last);
      if (!open_) {
        KVX_FUZZ_CHECK(Failed(rc), "Decode before a successful Open answered 0x%08X",
                       static_cast<unsigned>(rc));
      }
      ++calls_;
      if (rc != kOk) {
        failures_ += Failed(rc) ? 1 : 0;
        return;  // the packet is dropped
      }
      samples_ += samples;
      KVX_FUZZ_CHECK(used <= length, "used %u of %u bytes", used, length);
      KVX_FUZZ_CHECK(samples <= capacity, "wrote %u samples into room for %u", samples, capacity);
      KVX_FUZZ_CHECK(samples % channels_ == 0, "wrote %u samples in %u channels", samples,
                     channels_);
      offset += used;
      // As the format: a packet used up, or a call that did nothing, ends it.
      if (offset == payload.size() || (used == 0 && samples == 0)) return;
    }
  }

  ComRef<IAudioDecoder> decoder_;
  ComRef<IDecoderTiming> timing_;
  bool open_ = false;
  uint32_t channels_ = 0;
  uint32_t maxSamples_ = 0;
  uint32_t capacity_ = 0;
  bool capacitySet_ = false;
  uint32_t calls_ = 0;     // Decode calls, for the trace
  uint32_t samples_ = 0;   // samples they wrote
  uint32_t failures_ = 0;  // calls that failed
};

}  // namespace
}  // namespace fuzz
}  // namespace kvx

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const char* path = KVX_FUZZ_CODEC_DIR "wma9.so";
  // Kept loaded for the life of the process, so that its coverage counters
  // stay registered with the fuzzer.
  void* library = dlopen(path, RTLD_NOW);
  if (library != nullptr) {
    kvx::fuzz::g_create =
        reinterpret_cast<kvx::fuzz::CreateDecoderFn>(dlsym(library, "ZACreateDecoderInstance"));
  }
  if (kvx::fuzz::g_create == nullptr) {
    std::fprintf(stderr, "fuzz: cannot load %s: %s\n", path, dlerror());
    std::exit(1);
  }
  // libavcodec reports every damaged block on standard error; at fuzzing
  // rates that is most of the run's time. Quiet (AV_LOG_QUIET), through the
  // copy of libavutil the library brought in.
  using SetLevelFn = void (*)(int);
  if (auto setLevel = reinterpret_cast<SetLevelFn>(dlsym(library, "av_log_set_level"))) {
    setLevel(-8);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvx::fuzz::DecoderRun run;
  kvx::fuzz::RecordReader reader(data, size);
  kvx::fuzz::Record record;
  while (reader.Next(&record)) run.Run(record);
  return 0;
}
