// fault_session.cc: the hand-driven session of the fault sweeps, and the
// host-side fakes that fail the k-th call of the stream header and of the
// audio player.
#include "tests/fault/fault_session.h"

#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <utility>

#include "contract/com_ref.h"
#include "contract/iid.h"
#include "contract/interfaces.h"
#include "host/com/accounting.h"
#include "host/device/audio_player.h"
#include "host/device/audio_stream.h"
#include "host/device/simulated_device.h"
#include "host/driver/host_timing.h"
#include "host/objects/host_context.h"
#include "host/objects/media_stream.h"
#include "host/objects/packet.h"
#include "host/objects/values.h"
#include "tests/support/host_fake.h"
#include "tests/support/host_rig.h"
#include "tests/support/stream_header_builder.h"

extern "C" kvx::Result KVXCreateInstance(kvx::IUnknown** out);
extern "C" kvx::Result CanUnload2();

namespace kvx {
namespace fault {
namespace {

constexpr uint32_t kRate = 8000;
constexpr uint16_t kChannels = 2;
constexpr uint32_t kPacketMs = 100;
constexpr uint32_t kPackets = 10;  // one second of audio
constexpr uint8_t kBlocksPerPacket = 4;
constexpr uint32_t kBlockBytes = 64;
constexpr uint32_t kSeekAtMs = 500;
constexpr uint32_t kSeekToMs = 200;
constexpr uint32_t kLeadMs = 300;  // packets are delivered this far ahead of the play position

// A stream header that fails its k-th call (of any kind) with
// kInjectedFailure and forwards every other call to a host property set.
class FailingHeader final : public HostFake<FailingHeader, IValues, kIidValues> {
 public:
  FailingHeader(ComRef<host::Values> inner, int failAt)
      : HostFake("FailingHeader"), inner_(std::move(inner)), failAt_(failAt) {}

  Result SetUInt32Property(const char* name, uint32_t value) override {
    return Due() ? kInjectedFailure : inner_->SetUInt32Property(name, value);
  }
  Result GetUInt32Property(const char* name, uint32_t* value) override {
    return Due() ? kInjectedFailure : inner_->GetUInt32Property(name, value);
  }
  Result GetBufferProperty(const char* name, IBuffer** buffer) override {
    if (Due()) {
      if (buffer != nullptr) *buffer = nullptr;
      return kInjectedFailure;
    }
    return inner_->GetBufferProperty(name, buffer);
  }
  Result SetStringProperty(const char* name, IBuffer* text) override {
    return Due() ? kInjectedFailure : inner_->SetStringProperty(name, text);
  }
  int calls() const { return calls_; }
  bool failed() const { return failAt_ > 0 && calls_ >= failAt_; }

 private:
  ~FailingHeader() override = default;
  bool Due() { return ++calls_ == failAt_; }

  const ComRef<host::Values> inner_;
  const int failAt_;
  int calls_ = 0;
};

// An audio player whose k-th NewAudioStream fails with kInjectedFailure;
// the others go to a host player.
class FailingPlayer final : public HostFake<FailingPlayer, IAudioPlayer, kIidAudioPlayer> {
 public:
  FailingPlayer(ComRef<host::AudioPlayer> inner, int failAt)
      : HostFake("FailingPlayer"), inner_(std::move(inner)), failAt_(failAt) {}

  Result NewAudioStream(IAudioStream** stream) override {
    if (++calls_ == failAt_) {
      if (stream != nullptr) *stream = nullptr;
      return kInjectedFailure;
    }
    return inner_->NewAudioStream(stream);
  }
  int calls() const { return calls_; }
  bool failed() const { return failAt_ > 0 && calls_ >= failAt_; }

 private:
  ~FailingPlayer() override = default;

  const ComRef<host::AudioPlayer> inner_;
  const int failAt_;
  int calls_ = 0;
};

class Session {
 public:
  explicit Session(const FaultPlan& plan, bool countAllocations)
      : plan_(plan), countAllocations_(countAllocations || plan.allocation != 0) {}

  SessionOutcome Run() {
    if (countAllocations_) StartCounting(plan_.allocation);
    Play();
    if (countAllocations_) outcome_.allocations = StopCounting();
    ReleaseHost();
    outcome_.allReleased = census_.Balanced();
    outcome_.leftovers = census_.Leftovers();
    return std::move(outcome_);
  }

 private:
  void MakeHost() {
    rig_.emplace();
    player_ = FailingPlayer::Create(rig_->player, plan_.newAudioStream);
    header_ = FailingHeader::Create(
        testing_support::StreamHeaderBuilder()
            .SubStream([] {
              testing_support::TestWaveFormat format;
              format.samplesPerSecond = kRate;
              format.channels = kChannels;
              return format;
            }())
            .Build(),
        plan_.headerCall);
    host::ObjectFactory& factory = rig_->context->factory();
    if (plan_.createInstance > 0) factory.FailNthCreateInstance(plan_.createInstance);
    if (plan_.createAggregated) factory.FailCreateAggregated();
    if (plan_.init == 1) FailInitOfNextStreams();
    rig_->player->SetStreamHook([this](host::AudioStream& stream) { OnNewStream(stream); });
    for (uint32_t i = 0; i < kPackets; ++i) {
      packets_.push_back(host::Packet::Create(
          testing_support::PacketPayload(static_cast<uint8_t>(i % 16), kBlocksPerPacket,
                                         kBlockBytes),
          i * kPacketMs, 0, 0, false));
    }
  }

  void FailInitOfNextStreams() {
    host::AudioStreamFeatures features;
    features.initResult = kInjectedFailure;
    rig_->player->SetStreamFeatures(features);
  }

  // The player's hook, run on every new stream: its clock starts at the
  // play position; the scripted writes and factory failures are set.
  void OnNewStream(host::AudioStream& stream) {
    (void)stream.StartClockAt(position_);
    // This stream's number; the player lists it only after the hook.
    const int number = static_cast<int>(rig_->player->StreamCount()) + 1;
    if (plan_.init > 0 && number + 1 == plan_.init) FailInitOfNextStreams();
    if (plan_.init > 0 && number == plan_.init) {
      rig_->player->SetStreamFeatures(host::AudioStreamFeatures{});
    }
    if (plan_.streamFactory > 0) {
      int before = 0;
      for (const ComRef<host::AudioStream>& s : rig_->player->Streams()) {
        before += static_cast<int>(s->factory().InstanceRequestCount());
      }
      if (plan_.streamFactory > before) {
        stream.factory().FailNthCreateInstance(plan_.streamFactory - before);
      }
    }
    stream.SetWriteDecider([this](const host::WriteRecord&) {
      return ++writes_ == plan_.write ? kInjectedFailure : kOk;
    });
  }

  // Whether the planned fault has happened yet.
  bool FaultLanded() {
    if (plan_.allocation != 0) return AllocationFailedYet();
    if (plan_.createInstance > 0) {
      return static_cast<int>(rig_->context->factory().InstanceRequestCount()) >=
             plan_.createInstance;
    }
    if (plan_.createAggregated) return rig_->context->factory().AggregatedRequests() > 0;
    if (plan_.streamFactory > 0) return StreamFactoryCalls() >= plan_.streamFactory;
    if (plan_.headerCall > 0) return header_->failed();
    if (plan_.newAudioStream > 0) return player_->failed();
    if (plan_.write > 0) return writes_ >= plan_.write;
    if (plan_.init > 0) return InitCalls() >= plan_.init;
    return false;
  }

  int StreamFactoryCalls() const {
    int calls = 0;
    for (const ComRef<host::AudioStream>& s : rig_->player->Streams()) {
      calls += static_cast<int>(s->factory().InstanceRequestCount());
    }
    return calls;
  }
  int InitCalls() const {
    int calls = 0;
    for (const ComRef<host::AudioStream>& s : rig_->player->Streams()) {
      calls += static_cast<int>(s->Inits().size());
    }
    return calls;
  }

  // Makes one call into the plug-in (or a round of device play, during
  // which the device calls the renderer), catching whatever it throws.
  Result Call(const char* name, const std::function<Result()>& call) {
    const bool landedBefore = FaultLanded();
    CallRecord record;
    record.call = name;
    {
      CallScope scope(name);
      try {
        record.result = call();
      } catch (const std::exception& e) {
        record.threw = true;
        record.result = kFail;
        outcome_.escaped.push_back(std::string(name) + ": " + e.what());
      } catch (...) {
        record.threw = true;
        record.result = kFail;
        outcome_.escaped.push_back(std::string(name) + ": an exception of unknown type");
      }
    }
    record.carried = !landedBefore && FaultLanded();
    if (record.carried) outcome_.carrier = record;
    outcome_.calls.push_back(record);
    return record.result;
  }

  void Play() {
    MakeHost();
    IUnknown* raw = reinterpret_cast<IUnknown*>(uintptr_t{0x1});
    const Result created = Call("KVXCreateInstance", [&] { return KVXCreateInstance(&raw); });
    outcome_.outPointerNull = raw == nullptr;
    if (Failed(created) || raw == nullptr) return;
    outcome_.created = true;
    if (!faces_.Take(ComRef<IUnknown>::Adopt(raw)) || !faces_.statistics) return;

    IRenderer& renderer = *faces_.renderer.Get();
    if (Failed(Call("AttachHost",
                    [&] { return faces_.plugin->AttachHost(rig_->context.Get()); }))) {
      return;  // nothing else may be called on a renderer that is not attached
    }
    outcome_.attached = true;
    opened_ = true;
    if (Failed(Call("OpenStream",
                    [&] { return renderer.OpenStream(rig_->mediaStream.Get(), player_.Get()); }))) {
      return;
    }
    const uint32_t node = rig_->context->registry().CreateNode(host::kHostTiming.statisticsNode);
    (void)Call("InitStatistics", [&] { return faces_.statistics->InitStatistics(node); });
    if (Failed(Call("OnStreamHeader", [&] { return renderer.OnStreamHeader(header_.Get()); }))) {
      return;  // the host gives the stream up
    }
    outcome_.headerTaken = true;
    PlayStream();
  }

  void SendPacket() {
    host::Packet* packet = packets_[next_++].Get();
    (void)Call("OnStreamPacket", [&] { return faces_.renderer->OnStreamPacket(packet, 0); });
  }

  void PlayStream() {
    (void)Call("OnBuffering", [&] { return faces_.renderer->OnBuffering(0, 0); });
    while (next_ < 3) SendPacket();
    (void)Call("OnPlaybackBegin", [&] { return faces_.renderer->OnPlaybackBegin(0); });
    bool seeked = false;
    bool ended = false;
    for (int step = 0; step < 40; ++step) {
      while (next_ < packets_.size() && next_ * kPacketMs <= position_ + kLeadMs) SendPacket();
      if (next_ == packets_.size() && !ended) {
        ended = true;
        (void)Call("OnPacketsEnd", [&] { return faces_.renderer->OnPacketsEnd(); });
      }
      (void)Call("device play (OnDryNotification)", [&] {
        for (const ComRef<host::AudioStream>& s : rig_->player->Streams()) {
          host::SimulatedDevice::Of(*s.Get())->AdvanceMs(kPacketMs);
        }
        return kOk;
      });
      position_ += kPacketMs;
      (void)Call("OnTimeSync",
                 [&] { return faces_.renderer->OnTimeSync(static_cast<uint32_t>(position_)); });
      if (!seeked && position_ == kSeekAtMs) {
        seeked = true;
        Seek();
      }
      if (ended && position_ >= kPackets * kPacketMs + 500) break;
    }
  }

  void Seek() {
    (void)Call("RefreshStatistics", [&] { return faces_.statistics->RefreshStatistics(); });
    (void)Call("OnSeekBegin", [&] { return faces_.renderer->OnSeekBegin(kSeekAtMs, kSeekToMs); });
    for (const ComRef<host::AudioStream>& s : rig_->player->Streams()) s->DropUnplayed(kSeekToMs);
    position_ = kSeekToMs;
    next_ = kSeekToMs / kPacketMs;
    (void)Call("OnSeekEnd", [&] { return faces_.renderer->OnSeekEnd(kSeekAtMs, kSeekToMs); });
  }

  // CloseStream when a stream was opened, then the last Release and
  // CanUnload2; then the host lets go of everything.
  void ReleaseHost() {
    if (outcome_.created && opened_ && faces_.renderer) {
      outcome_.closeResult = Call("CloseStream", [&] { return faces_.renderer->CloseStream(); });
    }
    host::ObjectFactory& factory = rig_->context->factory();
    outcome_.createInstanceCalls = static_cast<int>(factory.InstanceRequestCount());
    outcome_.createAggregatedCalls = factory.AggregatedRequests();
    outcome_.streamFactoryCalls = StreamFactoryCalls();
    outcome_.headerCalls = header_->calls();
    outcome_.audioStreamsMade = player_->calls();
    outcome_.writes = writes_;
    outcome_.inits = InitCalls();
    if (ComRef<host::AudioStream> first = rig_->player->Stream(0)) {
      outcome_.streamInitialised = first->Format().has_value();
    }
    // The rig lets the player go before the renderer's last Release; the
    // failing wrapper goes first, since it holds the player too.
    for (const ComRef<host::AudioStream>& s : rig_->player->Streams()) s->SetWriteDecider({});
    player_.Reset();
    outcome_.lastRelease = rig_->Release(faces_);
    outcome_.canUnload = CanUnload2();

    packets_.clear();
    header_.Reset();
  }

  const FaultPlan plan_;
  const bool countAllocations_;
  SessionOutcome outcome_;
  const testing_support::CensusMark census_;  // before anything the session makes

  std::optional<testing_support::HostRig> rig_;  // from MakeHost on
  ComRef<FailingPlayer> player_;  // the rig's player, failing where the plan says
  ComRef<FailingHeader> header_;
  std::vector<ComRef<host::Packet>> packets_;
  testing_support::RendererFaces faces_;

  bool opened_ = false;  // OpenStream was called: CloseStream is due
  size_t next_ = 0;      // the packet delivered next
  uint64_t position_ = 0;
  int writes_ = 0;  // writes of a buffer seen by the decider
};

}  // namespace

SessionOutcome RunFaultSession(const FaultPlan& plan, bool countAllocations) {
  return Session(plan, countAllocations).Run();
}

}  // namespace fault
}  // namespace kvx
