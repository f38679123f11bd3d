// packet_path_bench.cc: what one packet costs on its way through the
// renderer with a decoder that costs nothing (bench_host.h), and the pieces
// of that path on their own: the pump, the conversions, the byte buffer, the
// string map, DiscardBefore and the packet queue at growing lengths.
//
// Each benchmark reports its time per iteration and, as counters, heap
// allocations per packet (or per decoded block). The packets carry 20 ms of
// 16-bit stereo at 44100 Hz (3528 bytes) unless the benchmark's argument
// says otherwise.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "host/device/simulated_device.h"
#include "host/objects/host_context.h"
#include "host/objects/media_stream.h"
#include "host/objects/values.h"
#include "plugin/support/byte_buffer.h"
#include "plugin/support/string_map.h"

namespace kvx::bench {
namespace {

constexpr uint32_t kChannels = 2;
constexpr uint32_t kRate = 44100;
constexpr uint32_t kPacketMs = 20;

uint32_t PcmBytes(uint32_t ms) { return kRate * ms / 1000 * kChannels * 2; }

ComRef<host::Values> PcmHeader() {
  ComRef<host::Values> header = host::Values::Create();
  header->SetUInt32("Channels", kChannels);
  header->SetUInt32("BitsPerSample", 16);
  header->SetUInt32("SamplesPerSecond", kRate);
  return header;
}

ComRef<BenchPacket> PcmPacket(uint32_t ms) {
  ComRef<IBuffer> buffer = ByteBuffer::Create();
  std::vector<uint8_t> pcm(PcmBytes(ms));
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 7);
  (void)buffer->Assign(pcm.data(), static_cast<uint32_t>(pcm.size()));
  return BenchPacket::Create(buffer.Get());
}

// A renderer attached to a host context, its stream opened on the host's
// player (BenchPlayer) and the PCM header accepted.
class Session {
 public:
  Session() {
    context_ = host::HostContext::Create();
    media_ = host::MediaStream::Create();
    player_ = BenchPlayer();
    auto* impl = new PcmRenderer();
    plugin_ = QueryAs<IPlugin>(static_cast<IPlugin*>(impl), kIidPlugin);
    renderer_ = QueryAs<IRenderer>(plugin_.Get(), kIidRenderer);
    ok_ = Succeeded(plugin_->AttachHost(context_.Get())) &&
          Succeeded(renderer_->OpenStream(media_.Get(), static_cast<IAudioPlayer*>(player_.Get()))) &&
          Succeeded(renderer_->OnStreamHeader(PcmHeader().Get()));
  }
  ~Session() {
    if (renderer_) (void)renderer_->CloseStream();
    renderer_.Reset();
    plugin_.Reset();
    player_.Reset();
  }
  bool ok() const { return ok_; }
  IRenderer* renderer() { return renderer_.Get(); }
  // The stream the renderer opened with its first block, or null; the
  // player keeps it alive.
  host::AudioStream* device() { return player_->Stream(0).Get(); }
  // Blocks the device took, and refused (the renderer then repairs).
  uint64_t blocks() { return device()->Counts().accepted; }
  uint64_t refused() { return device()->Counts().refused; }

 private:
  ComRef<host::HostContext> context_;
  ComRef<host::MediaStream> media_;
  ComRef<host::AudioPlayer> player_;
  ComRef<IPlugin> plugin_;
  ComRef<IRenderer> renderer_;
  bool ok_ = false;
};

void ReportPerItem(benchmark::State& state, uint64_t allocationsBefore, uint64_t items,
                   const char* name) {
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.counters[name] = benchmark::Counter(
      static_cast<double>(AllocationCount() - allocationsBefore) / static_cast<double>(items));
}

// One packet in, one decoded block written: the renderer is buffering, so
// each OnStreamPacket queues the packet and pumps what it can. The host's
// device then plays the packet before it, as a session's clock would: it
// holds one block at a time, never plays past what was written (so no write
// is refused and repaired), and its write and its play are part of what one
// packet costs.
void BM_PacketPath(benchmark::State& state) {
  const uint32_t ms = static_cast<uint32_t>(state.range(0));
  Session session;
  if (!session.ok()) {
    state.SkipWithError("the renderer refused the stream");
    return;
  }
  ComRef<BenchPacket> packet = PcmPacket(ms);
  uint32_t time = 0;
  // Warm up: the first packet sets the start time and opens the device.
  packet->SetTime(time);
  (void)session.renderer()->OnStreamPacket(packet.Get(), 0);
  host::AudioStream* stream = session.device();
  host::SimulatedDevice* device = stream ? host::SimulatedDevice::Of(*stream) : nullptr;
  if (device == nullptr) {
    state.SkipWithError("the renderer opened no audio stream");
    return;
  }
  const uint64_t blocksBefore = session.blocks();
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    time += ms;
    packet->SetTime(time);
    benchmark::DoNotOptimize(session.renderer()->OnStreamPacket(packet.Get(), 0));
    device->AdvanceMs(ms);
  }
  ReportPerItem(state, before, state.iterations(), "allocs/packet");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PcmBytes(ms));
  if (session.blocks() - blocksBefore != static_cast<uint64_t>(state.iterations()) ||
      session.refused() != 0) {
    state.SkipWithError("not every packet became one written block");
  }
}
BENCHMARK(BM_PacketPath)->Arg(20)->Arg(100)->ArgName("packet_ms");

// The time-sync pump: ten packets queue while playing, then one OnTimeSync
// decodes and writes them (200 ms, one pump chunk), and the device plays
// what the round before wrote.
void BM_PumpAudio(benchmark::State& state) {
  constexpr int kPackets = 10;
  Session session;
  if (!session.ok()) {
    state.SkipWithError("the renderer refused the stream");
    return;
  }
  ComRef<BenchPacket> packet = PcmPacket(kPacketMs);
  uint32_t time = 0;
  packet->SetTime(time);
  (void)session.renderer()->OnStreamPacket(packet.Get(), 0);
  (void)session.renderer()->OnTimeSync(time);
  host::AudioStream* stream = session.device();
  host::SimulatedDevice* device = stream ? host::SimulatedDevice::Of(*stream) : nullptr;
  if (device == nullptr) {
    state.SkipWithError("the renderer opened no audio stream");
    return;
  }
  const uint64_t blocksBefore = session.blocks();
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    const uint32_t sync = time;
    for (int i = 0; i < kPackets; ++i) {
      time += kPacketMs;
      packet->SetTime(time);
      (void)session.renderer()->OnStreamPacket(packet.Get(), 0);
    }
    benchmark::DoNotOptimize(session.renderer()->OnTimeSync(sync));
    device->AdvanceMs(kPackets * kPacketMs);  // what this round wrote
  }
  const uint64_t blocks = session.blocks() - blocksBefore;
  ReportPerItem(state, before, blocks > 0 ? blocks : 1, "allocs/block");
  if (blocks != static_cast<uint64_t>(state.iterations()) * kPackets || session.refused() != 0) {
    state.SkipWithError("the pump did not write every queued block");
  }
}
BENCHMARK(BM_PumpAudio);

// A format on its own, made from the PCM header, with the host's factory,
// and one 20 ms packet to feed it.
class FormatOnly {
 public:
  explicit FormatOnly(benchmark::State& state) : context_(host::HostContext::Create()) {
    ComRef<IObjectFactory> factory = QueryAs<IObjectFactory>(
        static_cast<IUnknown*>(context_.Get()), kIidObjectFactory);
    format_ = ComRef<PcmFormat>::Retain(new PcmFormat(factory.Get(), nullptr));
    packet_ = PcmPacket(kPacketMs);
    ok_ = Succeeded(format_->Init(PcmHeader().Get()));
    if (!ok_) state.SkipWithError("the format refused the header");
  }
  bool ok() const { return ok_; }
  PcmFormat* operator->() { return format_.Get(); }
  // Queues `count` packets, 20 ms apart, after `time` (which moves on).
  void Add(int64_t count, uint32_t* time) {
    for (int64_t i = 0; i < count; ++i) {
      packet_->SetTime(*time += kPacketMs);
      (void)format_->AddPacket(packet_.Get());
    }
  }

 private:
  ComRef<host::HostContext> context_;
  ComRef<PcmFormat> format_;
  ComRef<BenchPacket> packet_;
  bool ok_ = false;
};

// The queue at a steady length: one packet in at the tail, one block out at
// the head, with `length` entries waiting. The cost must not grow with it.
void BM_QueueAtLength(benchmark::State& state) {
  const int64_t length = state.range(0);
  FormatOnly format(state);
  if (!format.ok()) return;
  uint32_t time = 0;
  format.Add(length, &time);
  DecodedBlock block;
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    format.Add(1, &time);
    benchmark::DoNotOptimize(format->GetAudioData(&block, 0));
  }
  ReportPerItem(state, before, state.iterations(), "allocs/packet");
  if (format->QueueCount() != length) state.SkipWithError("the queue changed length");
}
BENCHMARK(BM_QueueAtLength)->RangeMultiplier(16)->Range(1, 65536)->ArgName("queued");

// DiscardBefore at a steady queue length when nothing lies before the time
// (what every seek end and every late write asks): must not grow with the
// length either.
void BM_DiscardBeforeNothingToDrop(benchmark::State& state) {
  const int64_t length = state.range(0);
  FormatOnly format(state);
  if (!format.ok()) return;
  uint32_t time = 1000;
  format.Add(length, &time);
  for (auto _ : state) format->DiscardBefore(1000);
  if (format->QueueCount() != length) state.SkipWithError("entries were dropped");
}
BENCHMARK(BM_DiscardBeforeNothingToDrop)->RangeMultiplier(16)->Range(1, 65536)->ArgName("queued");

// DiscardBefore dropping a whole queue: per entry dropped (adding it
// included), constant whatever the number.
void BM_DiscardBeforeDropAll(benchmark::State& state) {
  const int64_t length = state.range(0);
  FormatOnly format(state);
  if (!format.ok()) return;
  uint32_t time = 0;
  for (auto _ : state) {
    format.Add(length, &time);
    format->DiscardBefore(time + 1);
  }
  state.SetItemsProcessed(state.iterations() * length);
  if (format->QueueCount() != 0) state.SkipWithError("entries were left");
}
BENCHMARK(BM_DiscardBeforeDropAll)->RangeMultiplier(16)->Range(16, 4096)->ArgName("entries");

// The time and size conversions, each over a spread of values.
void BM_Conversions(benchmark::State& state) {
  FormatOnly format(state);
  if (!format.ok()) return;
  uint32_t value = 1;
  for (auto _ : state) {
    value = value * 1664525u + 1013904223u;
    const uint32_t v = value >> 12;  // up to about 17 minutes of ms
    benchmark::DoNotOptimize(format->MsToBytes(v));
    benchmark::DoNotOptimize(format->BytesToMs(v));
    benchmark::DoNotOptimize(format->SamplesToMs(v));
    benchmark::DoNotOptimize(format->BytesToSamples(v));
    benchmark::DoNotOptimize(format->SamplesToBytes(v));
    benchmark::DoNotOptimize(format->MsToFrames(v));
    benchmark::DoNotOptimize(format->FramesToMs(v));
  }
  state.SetItemsProcessed(state.iterations() * 7);
}
BENCHMARK(BM_Conversions);

// ByteBuffer: make one, fill it with `size` bytes, let it go.
void BM_ByteBuffer(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> bytes(size, 0x5A);
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    ComRef<IBuffer> buffer = ByteBuffer::Create();
    benchmark::DoNotOptimize(buffer->Assign(bytes.data(), size));
    benchmark::DoNotOptimize(buffer->Data());
  }
  ReportPerItem(state, before, state.iterations(), "allocs/buffer");
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_ByteBuffer)->Arg(8)->Arg(15)->Arg(16)->Arg(3528)->ArgName("bytes");

// StringMap: lookups in a map of `count` keys named like statistics.
void BM_StringMapLookup(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  StringMap map;
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) {
    keys.push_back("Player.Source0.Renderer.Property" + std::to_string(i));
    (void)map.SetAt(keys.back().c_str(), "value");
  }
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.FindValue(keys[next].c_str()));
    if (++next == keys.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StringMapLookup)->Arg(6)->Arg(100)->Arg(1000)->ArgName("keys");

// StringMap: give one key of the map a new value (what each statistics
// refresh does).
void BM_StringMapSetAt(benchmark::State& state) {
  StringMap map;
  const char* names[] = {"Name", "CodecFourCC", "CodecName", "Channels", "SamplesPerSec",
                         "BitsPerSample"};
  for (const char* name : names) (void)map.SetAt(name, "0");
  size_t next = 0;
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.SetAt(names[next], "44100"));
    if (++next == sizeof names / sizeof names[0]) next = 0;
  }
  ReportPerItem(state, before, state.iterations(), "allocs/set");
}
BENCHMARK(BM_StringMapSetAt);

}  // namespace
}  // namespace kvx::bench
