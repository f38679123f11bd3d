// fault_session.cc: the fault sweeps' session, driven through the host's
// renderer driver, and the host-side fakes that fail the k-th call of the
// stream header and of the audio player.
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
#include "host/driver/rebuffer_follower.h"
#include "host/driver/renderer_driver.h"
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

// The host's pace, in coarser steps: a sweep runs the session once for
// every fault point, so the clock steps a packet at a time, with a time
// sync at each step, and the packets go a little ahead of the play
// position.
constexpr host::HostTiming kTiming = [] {
  host::HostTiming timing = host::kHostTiming;
  timing.stepMs = kPacketMs;
  timing.timeSyncIntervalMs = kPacketMs;
  timing.extraLeadMs = 3 * kPacketMs;
  return timing;
}();

// A stream header that fails the renderer's k-th call (of any kind) with
// kInjectedFailure and forwards every other call to a host property set.
// The host's own reads (the preroll the renderer wrote back) are not the
// renderer's: `renderers` says whether a call is.
class FailingHeader final : public HostFake<FailingHeader, IValues, kIidValues> {
 public:
  FailingHeader(ComRef<host::Values> inner, int failAt, std::function<bool()> renderers)
      : HostFake("FailingHeader"),
        inner_(std::move(inner)),
        failAt_(failAt),
        renderers_(std::move(renderers)) {}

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
  bool Due() { return renderers_() && ++calls_ == failAt_; }

  const ComRef<host::Values> inner_;
  const int failAt_;
  const std::function<bool()> renderers_;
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

class Session final : private host::CallObserver {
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
        plan_.headerCall, [this] { return current_.has_value(); });
    host::ObjectFactory& factory = rig_->context->factory();
    if (plan_.createInstance > 0) factory.FailNthCreateInstance(plan_.createInstance);
    if (plan_.createAggregated) factory.FailCreateAggregated();
    if (plan_.init == 1) FailInitOfNextStreams();
    rig_->player->SetStreamHook([this](host::AudioStream& stream) { OnNewStream(stream); });
    // The renderer's rebuffer reports, inside its calls on this thread.
    rig_->mediaStream->SetListener([this](const host::RebufferReport& report) {
      (void)rebuffer_.Report(report, position_);
    });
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

  // Each call into the renderer is recorded (host::CallObserver): the
  // fault it carried is the one that landed between its start and its end.
  void Entering(const host::RendererCall& call) override {
    // The driver tells of InitStatistics once it is made: what landed since
    // the last call is its.
    if (call.kind != host::RendererCall::Kind::kInitStatistics) landedSoFar_ = FaultLanded();
    Enter(host::CallName(call.kind));
  }
  void Left(const host::RendererCall&, Result rc) override { Leave(rc, false); }

  void Enter(const char* name) {
    current_.emplace();
    current_->call = name;
    scope_.emplace(name);
  }
  void Leave(Result rc, bool threw) {
    if (!current_) return;
    scope_.reset();
    CallRecord record = std::move(*current_);
    current_.reset();
    record.result = rc;
    record.threw = threw;
    const bool landed = FaultLanded();
    record.carried = !landedSoFar_ && landed;
    landedSoFar_ = landed;
    if (record.carried) outcome_.carrier = record;
    outcome_.calls.push_back(record);
  }

  // Runs `step`, which makes calls into the plug-in through the driver,
  // catching whatever it throws: the call it was thrown from failed.
  template <class Step>
  void Guard(Step&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      Threw(e.what());
    } catch (...) {
      Threw("an exception of unknown type");
    }
  }
  // One call into the plug-in made here, or a round of device play (during
  // which the device calls the renderer), guarded and recorded as `name`.
  void Direct(const char* name, const std::function<Result()>& call) {
    Guard([&] {
      Enter(name);
      Leave(call(), false);
    });
  }
  void Threw(const std::string& what) {
    outcome_.escaped.push_back((current_ ? current_->call : std::string("?")) + ": " + what);
    Leave(kFail, true);
  }
  // The result of the last call made.
  Result LastResult() const { return outcome_.calls.empty() ? kOk : outcome_.calls.back().result; }

  void Play() {
    MakeHost();
    IUnknown* raw = reinterpret_cast<IUnknown*>(uintptr_t{0x1});
    Direct("KVXCreateInstance", [&] { return KVXCreateInstance(&raw); });
    outcome_.outPointerNull = raw == nullptr;
    if (Failed(LastResult()) || raw == nullptr) return;
    outcome_.created = true;
    renderer_ = ComRef<IUnknown>::Adopt(raw);
    std::string error;
    if (Failed(driver_.Take(renderer_, &error))) return;

    Result rc = kOk;
    Guard([&] { rc = driver_.Attach(*rig_->context.Get(), 0, &error); });
    if (Failed(rc) || !outcome_.escaped.empty()) {
      return;  // nothing else may be called on a renderer that is not attached
    }
    outcome_.attached = true;
    // The statistics start with the renderer, before the stream (the
    // driver's order).
    rc = kFail;
    Guard([&] {
      rc = driver_.Open(rig_->mediaStream.Get(), player_.Get(), *header_.Get(), &error);
    });
    openTried_ = true;
    if (Failed(rc)) return;  // the host gives the stream up
    outcome_.headerTaken = true;
    PlayStream();
  }

  void SendPacket() {
    host::Packet* packet = packets_[next_++].Get();
    Guard([&] { (void)driver_.Deliver(*packet, packet->GetTime(), false); });
    FollowRebuffer();
  }

  void FollowRebuffer() {
    Guard([&] { driver_.FollowRebuffer(rebuffer_, [] {}); });
  }

  void PlayStream() {
    Guard([&] { (void)driver_.Buffering(); });
    while (next_ < 3) SendPacket();
    Guard([&] { (void)driver_.PlaybackBegin(0); });
    bool seeked = false;
    bool ended = false;
    for (int step = 0; step < 40; ++step) {
      while (next_ < packets_.size() &&
             next_ * kPacketMs <= position_ + kTiming.extraLeadMs) {
        SendPacket();
      }
      if (next_ == packets_.size() && !ended) {
        ended = true;
        Guard([&] { (void)driver_.PacketsEnd(); });
      }
      Direct("device play (OnDryNotification)", [&] {
        for (const ComRef<host::AudioStream>& s : rig_->player->Streams()) {
          host::SimulatedDevice::Of(*s.Get())->AdvanceMs(kTiming.stepMs);
        }
        return kOk;
      });
      position_ += kTiming.stepMs;
      Guard([&] { (void)driver_.TimeSync(static_cast<uint32_t>(position_)); });
      FollowRebuffer();
      if (!seeked && position_ == kSeekAtMs) {
        seeked = true;
        Seek();
      }
      if (ended && position_ >= kPackets * kPacketMs + 500) break;
    }
  }

  void Seek() {
    Guard([&] { driver_.RefreshStatistics(); });
    Guard([&] { (void)driver_.SeekBegin(kSeekAtMs, kSeekToMs); });
    for (const ComRef<host::AudioStream>& s : rig_->player->Streams()) s->DropUnplayed(kSeekToMs);
    position_ = kSeekToMs;
    next_ = kSeekToMs / kPacketMs;
    rebuffer_.Clear();
    Guard([&] { (void)driver_.SeekEnd(kSeekAtMs, kSeekToMs); });
  }

  // CloseStream when OpenStream was called, then the last Release and
  // CanUnload2; then the host lets go of everything. The driver closes a
  // stream it opened; one whose OpenStream failed is closed all the same,
  // which the renderer must take too.
  void ReleaseHost() {
    if (driver_.opened()) {
      Guard([&] { driver_.Close(); });
      outcome_.closeResult = LastResult();
    } else if (openTried_ && renderer_) {
      ComRef<IRenderer> renderer = QueryAs<IRenderer>(renderer_.Get(), kIidRenderer);
      Direct("CloseStream", [&] { return renderer->CloseStream(); });
      outcome_.closeResult = LastResult();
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
    rig_->mediaStream->SetListener({});
    driver_.Release();
    testing_support::RendererFaces faces;
    faces.unknown = std::move(renderer_);
    outcome_.lastRelease = rig_->Release(faces);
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
  // The renderer: the session's own reference, its last, and the driver's.
  ComRef<IUnknown> renderer_;
  host::RendererDriver driver_{this};
  host::RebufferFollower rebuffer_;
  // The call under way, and the allocation hook's name for it.
  std::optional<CallRecord> current_;
  std::optional<CallScope> scope_;
  bool landedSoFar_ = false;  // the fault had landed when the last call ended

  bool openTried_ = false;  // OpenStream was called: CloseStream is due
  size_t next_ = 0;         // the packet delivered next
  uint64_t position_ = 0;
  int writes_ = 0;  // writes of a buffer seen by the decider
};

}  // namespace

SessionOutcome RunFaultSession(const FaultPlan& plan, bool countAllocations) {
  return Session(plan, countAllocations).Run();
}

}  // namespace fault
}  // namespace kvx
