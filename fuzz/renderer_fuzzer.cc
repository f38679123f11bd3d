// renderer_fuzzer.cc: fuzz target of the renderer's data path and time
// line: a WMA stream header, then any sequence of packets (payload bytes,
// times, substream keys, packet flags, lost flags, time offsets) and
// time-line calls (time syncs, the two halves of a seek, pause, buffering,
// playback begin, end of packets, dry notifications), with the simulated
// audio device playing, dropping and refusing in between, and the scripted
// decoder library decoding.
//
// The input is a run of records (fuzz/fuzz_records.h). The set-up records
// of fuzz/session.h build the header, the decoder script and the host,
// wherever they stand; the others are the session's events, in order:
//   'P'  packet: time (LE32), key (LE16), flags (byte), lost (byte, low
//        bit), time offset (signed LE32), then the payload
//   'T'  OnTimeSync(time)               'S'  OnSeekBegin(current, seek)
//   'E'  OnSeekEnd(current, seek)       'Z'  OnPause(time)
//   'U'  OnBuffering(first, second)     'G'  OnPlaybackBegin(time)
//   'X'  OnPacketsEnd()                 'Y'  OnDryNotification(time, needed)
//   'V'  the device plays (LE16) ms and notifies as it does
//   'K'  the device drops what it has not played and moves to (LE32) ms
//   'R'  the device refuses the next (byte) writes
//   'C'  CloseStream
// Times are LE32 unless said otherwise. Calls follow the order a host
// keeps: nothing reaches the renderer once the header is refused, and after
// CloseStream only the device (which may still notify) and CloseStream
// again.
//
// Every input must pass: the renderer's operations answer what they must
// (0, and 0 or "rebuffer started" for a dry notification), every block
// written is whole frames of a known write kind, and at the end every host
// object, decoder and the renderer itself are released.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/session.h"
#include "host/device/audio_stream.h"
#include "host/device/simulated_device.h"
#include "host/objects/packet.h"

namespace kvx {
namespace fuzz {
namespace {

// Samples (frames times channels) the device may play for one input, so
// that a stream at an absurd rate cannot make the host record gigabytes.
constexpr uint64_t kPlayBudgetSamples = 8u << 20;
// The longest stretch one 'V' record plays.
constexpr uint32_t kMaxAdvanceMs = 5000;

class Events {
 public:
  explicit Events(Session& session) : session_(session) {}

  void Run(const Record& record) {
    FieldReader in(record);
    if (session_.closed()) {
      RunAfterClose(record.tag, in);
      return;
    }
    IRenderer* r = session_.renderer();
    switch (record.tag) {
      case 'P': SendPacket(in); break;
      case 'T': Expect0(r->OnTimeSync(in.U32()), "OnTimeSync"); break;
      case 'S': {
        const uint32_t current = in.U32();
        Expect0(r->OnSeekBegin(current, in.U32()), "OnSeekBegin");
        break;
      }
      case 'E': {
        const uint32_t current = in.U32();
        Expect0(r->OnSeekEnd(current, in.U32()), "OnSeekEnd");
        break;
      }
      case 'Z': Expect0(r->OnPause(in.U32()), "OnPause"); break;
      case 'U': {
        const uint32_t first = in.U32();
        Expect0(r->OnBuffering(first, in.U32()), "OnBuffering");
        break;
      }
      case 'G': Expect0(r->OnPlaybackBegin(in.U32()), "OnPlaybackBegin"); break;
      case 'X': Expect0(r->OnPacketsEnd(), "OnPacketsEnd"); break;
      case 'Y': Dry(in); break;
      case 'V': Advance(in); break;
      case 'K': Drop(in); break;
      case 'R': Refuse(in); break;
      case 'C': session_.Close(); break;
      default: break;
    }
  }

 private:
  static void Expect0(Result rc, const char* call) {
    KVX_FUZZ_CHECK(rc == kOk, "%s answered 0x%08X, not 0", call, static_cast<unsigned>(rc));
  }

  void RunAfterClose(uint8_t tag, FieldReader& in) {
    switch (tag) {
      case 'V': Advance(in); break;
      case 'Y': {
        const uint32_t time = in.U32();
        const Result rc = session_.sink()->OnDryNotification(time, in.U32());
        Expect0(rc, "OnDryNotification after CloseStream");
        break;
      }
      case 'C': Expect0(session_.renderer()->CloseStream(), "a second CloseStream"); break;
      default: break;
    }
  }

  void SendPacket(FieldReader& in) {
    const uint32_t time = in.U32();
    const uint16_t key = in.U16();
    const uint8_t flags = in.U8();
    const bool lost = (in.U8() & 1) != 0;
    const int32_t offset = in.I32();
    ComRef<host::Packet> packet =
        host::Packet::Create(in.rest(), static_cast<uint32_t>(in.restSize()), time, flags, key, lost);
    KVX_FUZZ_CHECK(packet, "packet");
    Expect0(session_.renderer()->OnStreamPacket(packet.Get(), offset), "OnStreamPacket");
  }

  void Dry(FieldReader& in) {
    const uint32_t time = in.U32();
    const Result rc = session_.sink()->OnDryNotification(time, in.U32());
    KVX_FUZZ_CHECK(rc == kOk || rc == kRebufferStarted, "OnDryNotification answered 0x%08X",
                   static_cast<unsigned>(rc));
  }

  void Advance(FieldReader& in) {
    ComRef<host::AudioStream> audio = session_.CurrentAudioStream();
    if (!audio || !audio->Format()) return;
    const PcmFormat format = *audio->Format();
    const uint32_t ms = in.U16() % (kMaxAdvanceMs + 1);
    const uint64_t samples =
        static_cast<uint64_t>(ms) * format.samplesPerSecond / 1000 * format.channels;
    if (played_ + samples > kPlayBudgetSamples) return;
    played_ += samples;
    // The device calls the renderer's dry notification itself; its answers
    // are in the device's record, checked below.
    const size_t before = audio->DryNotifications().size();
    host::SimulatedDevice::Of(*audio.Get())->AdvanceMs(ms);
    const std::vector<host::DryRecord> rounds = audio->DryNotifications();
    for (size_t i = before; i < rounds.size(); ++i) {
      for (Result rc : rounds[i].results) {
        KVX_FUZZ_CHECK(session_.closed() ? rc == kOk : (rc == kOk || rc == kRebufferStarted),
                       "the device's dry notification was answered 0x%08X",
                       static_cast<unsigned>(rc));
      }
    }
  }

  void Drop(FieldReader& in) {
    if (ComRef<host::AudioStream> audio = session_.CurrentAudioStream()) {
      audio->DropUnplayed(in.U32());
    }
  }

  void Refuse(FieldReader& in) {
    if (ComRef<host::AudioStream> audio = session_.CurrentAudioStream()) {
      audio->FailNextWrites(in.U8() % 8);
    }
  }

  Session& session_;
  uint64_t played_ = 0;  // samples the device played for this input
};

}  // namespace
}  // namespace fuzz
}  // namespace kvx

using kvx::fuzz::Record;
using kvx::fuzz::RecordReader;
using kvx::fuzz::Session;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  Session::InitializeProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Session session;
  session.ConfigureFrom(data, size);
  if (kvx::Succeeded(session.Open())) {
    kvx::fuzz::Events events(session);
    RecordReader reader(data, size);
    Record record;
    while (reader.Next(&record)) events.Run(record);
  }
  session.Finish();
  return 0;
}
