// bench_host.h: the smallest host a benchmark of the packet path needs, so
// that what is measured is the plug-in's work and the host device's write
// and play, and nothing of the reference host's record keeping.
//
// - AllocationCount(): heap allocations made by the whole process since it
//   started (bench_main.cc replaces the global operator new to count them).
// - BenchPacket: a packet whose time the benchmark sets before each
//   delivery, holding one payload buffer that is never copied or changed,
//   so one packet can be sent again and again.
// - BenchPlayer(): the host's own audio player, its streams on the
//   simulated device keeping counts only and dropping what they play, with
//   no dry notifications (the renderer is not to be woken in the middle of
//   a measurement).
// - PcmFormat / PcmRenderer: a zero-cost decoder: each packet's payload is
//   already 16-bit PCM and comes back as one decoded block at the packet's
//   time, copied once into an output buffer from the host's factory, as a
//   real decoder's output is.
//
// Everything runs on the benchmark's one thread.
#ifndef KVX_BENCH_BENCH_HOST_H_
#define KVX_BENCH_BENCH_HOST_H_

#include <cstddef>
#include <cstdint>
#include <new>

#include "contract/com_ref.h"
#include "contract/iid.h"
#include "contract/interface_table.h"
#include "contract/interfaces.h"
#include "contract/ref_count.h"
#include "host/device/audio_player.h"
#include "host/device/audio_stream.h"
#include "host/device/simulated_device.h"
#include "plugin/format/audio_format.h"
#include "plugin/renderer/renderer.h"
#include "tests/support/pcm_packet_entry.h"

namespace kvx::bench {

uint64_t AllocationCount();

class BenchPacket final : public RefCounted<IPacket> {
 public:
  // Holds `buffer`; the packet's time starts at 0.
  static ComRef<BenchPacket> Create(IBuffer* buffer) {
    return ComRef<BenchPacket>::Retain(new BenchPacket(buffer));
  }
  Result QueryInterface(const Iid& iid, void** out) override {
    const InterfaceEntry table[] = {{&kIidPacket, AsUnknown<IPacket>(this)}};
    return FindInterface(table, iid, out);
  }
  IBuffer* GetBuffer() override {
    buffer_->AddRef();
    return buffer_.Get();
  }
  uint32_t GetTime() override { return time_; }
  uint8_t GetFlags() override { return 0; }
  uint16_t GetSubstreamKey() override { return 0; }
  uint32_t IsLost() override { return 0; }

  void SetTime(uint32_t ms) { time_ = ms; }

 private:
  explicit BenchPacket(IBuffer* buffer) : buffer_(ComRef<IBuffer>::Retain(buffer)) {}
  ~BenchPacket() override = default;

  ComRef<IBuffer> buffer_;
  uint32_t time_ = 0;
};

inline ComRef<host::AudioPlayer> BenchPlayer() {
  host::AudioStreamFeatures features;
  features.record = host::RecordPolicy::kCounts;
  features.lowWaterMs = 0;
  ComRef<host::AudioPlayer> player = host::AudioPlayer::Create(true, features);
  player->SetStreamHook([](host::AudioStream& stream) {
    (void)host::SimulatedDevice::Of(stream)->SetRecordingSink(
        [](const ::kvx::PcmFormat&, const int16_t*, size_t, IBuffer*) {});
  });
  return player;
}

// The zero-cost decoder: one entry holds the packet's buffer, one decoded
// block is one copy of it.
class PcmFormat final : public AudioFormat {
 public:
  PcmFormat(IObjectFactory* factory, Renderer* renderer) : AudioFormat(factory, renderer) {}

  // The queue, for the benchmarks that work on the format alone.
  using AudioFormat::QueueCount;

 protected:
  std::unique_ptr<PacketEntry> CreatePacketEntry(IPacket* packet) override {
    return testing::PcmPacketEntry(packet);
  }

  Result DecodeAudio(DecodedBlock* block, bool /*endOfPackets*/) override {
    std::unique_ptr<PacketEntry> entry = PopEntry();
    if (!entry) return kNoData;
    Result rc = NewOutputBuffer(block, entry->data, entry->size);
    block->time = entry->time;
    return rc;
  }

 private:
  ~PcmFormat() override = default;
};

class PcmRenderer final : public Renderer {
 public:
  AudioFormat* CreateFormat(IValues* /*header*/) override {
    return new (std::nothrow) PcmFormat(objectFactoryForFormat(), this);
  }

 private:
  ~PcmRenderer() override = default;
};

}  // namespace kvx::bench

#endif  // KVX_BENCH_BENCH_HOST_H_
