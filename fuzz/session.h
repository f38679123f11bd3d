// session.h: the harness that the stream-header and renderer fuzz targets
// share: one renderer on a fresh reference host per input, with the
// scripted decoder library doing the decoding, set up from the input's
// records, and the checks that every input must pass.
//
// Records understood here (see fuzz_records.h for the framing):
//   'N'  a 32-bit header property: name index (byte), value (LE32)
//   'B'  a buffer header property: name index (byte), then the bytes
//   'D'  the decoder script (kScriptBytes per instance, see session.cc)
//   'H'  host behaviour: withheld interfaces and scripted failures
// Name indexes count modulo the table in session.cc, which holds every
// property the plug-in reads from a stream header.
//
// One session per input, on the fuzzer's one thread. A failed check prints
// one line naming it and aborts, which the fuzzer reports as a crash with
// the input that caused it.
#ifndef KVX_FUZZ_SESSION_H_
#define KVX_FUZZ_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract/com_ref.h"
#include "contract/interfaces.h"
#include "fuzz/fuzz_records.h"
#include "host/com/accounting.h"
#include "host/device/audio_player.h"
#include "host/objects/host_context.h"
#include "host/objects/media_stream.h"
#include "host/objects/values.h"
#include "tests/support/host_rig.h"
#include "tests/support/scripted_decoder/scripted_decoder.h"

namespace kvx {
namespace fuzz {

// Aborts with a message naming the check, the file and the line when
// `condition` is false.
#define KVX_FUZZ_CHECK(condition, ...)                                         \
  do {                                                                         \
    if (!(condition)) ::kvx::fuzz::CheckFailed(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

[[noreturn]] void CheckFailed(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Tags of the set-up records.
constexpr uint8_t kTagNumber = 'N';
constexpr uint8_t kTagBuffer = 'B';
constexpr uint8_t kTagDecoder = 'D';
constexpr uint8_t kTagHost = 'H';

// The header property names a record can set, indexed by the record's
// first byte modulo kHeaderNameCount.
extern const char* const kHeaderNames[];
extern const size_t kHeaderNameCount;
// Index of a name in kHeaderNames; for the seed generator.
uint8_t HeaderNameIndex(const char* name);

// Bytes of one decoder instance's behaviour in a 'D' record; the record
// starts with one byte of script-wide flags (bit 0: creating a decoder
// fails), then up to four instances.
constexpr size_t kScriptBytes = 42;

// The bits of an instance's first 16-bit field: which of its values apply.
enum DecoderBits : uint16_t {
  kSetChannels = 1u << 0,
  kSetRate = 1u << 1,
  kSetMaxSamples = 1u << 2,
  kSetDelay = 1u << 3,
  kSetBytesPerCall = 1u << 4,
  kSetFramesPerCall = 1u << 5,
  kSetSilentCalls = 1u << 6,
  kChangeFormat = 1u << 7,
  kNoTiming = 1u << 8,
  kNoConfig = 1u << 9,
  kOpenFails = 1u << 10,
  kSetContextFails = 1u << 11,
  kSetPropertiesFails = 1u << 12,
  kGetterFails = 1u << 13,
  kDecodeFaults = 1u << 14,
};

// One instance of a 'D' record, for the seed generator; `bits` says which
// values apply. A fault is a Decode call number and a result kind (0 no
// data, 1 failure, 2 out of memory, 3 invalid argument).
struct DecoderSeed {
  uint16_t bits = 0;
  uint8_t channels = 0;
  uint32_t rate = 0;
  uint16_t maxSamples = 0;
  uint16_t delaySamples = 0;
  uint16_t bytesPerCall = 0;
  uint16_t framesPerCall = 0;
  uint8_t silentCalls = 0;
  uint8_t changeAtCall = 0;
  uint8_t changedChannels = 0;
  uint32_t changedRate = 0;
  uint16_t changedMaxSamples = 0;
  uint8_t failingGetter = 0;  // 0 channels, 1 rate, 2 most samples, 3 delay
  std::vector<std::pair<uint8_t, uint8_t>> faults;
};
std::vector<uint8_t> DecoderRecordBytes(const std::vector<DecoderSeed>& instances,
                                        bool createFails = false);

// The bits of an 'H' record's first 16-bit field.
enum HostBits : uint16_t {
  kWithholdErrorMessages = 1u << 0,
  kWithholdUpgradeRequests = 1u << 1,
  kWithholdRegistry = 1u << 2,
  kNoStreamObject = 1u << 3,       // OpenStream without a stream object
  kNoAudioReport = 1u << 4,        // the stream object lacks IMediaStreamAudio
  kNoStreamEx = 1u << 5,           // audio streams lack IAudioStreamEx
  kNoStreamFactory = 1u << 6,      // audio streams lack their own IObjectFactory
  kInitPositive = 1u << 7,         // audio stream Init answers a success code above 0
  kInitFails = 1u << 8,            // audio stream Init fails
  kPlayerFails = 1u << 9,          // NewAudioStream fails after some successes
  kHostFactoryFails = 1u << 10,    // the host factory fails its nth CreateInstance
  kStreamFactoryFails = 1u << 11,  // each audio stream's factory fails its nth
  kHeaderGetBufferFails = 1u << 12,
  kHeaderGetNumberFails = 1u << 13,
  kHeaderSetNumberFails = 1u << 14,
};

// The bytes of an 'H' record.
struct HostSeed {
  uint16_t bits = 0;
  uint8_t playerSucceedFirst = 0;  // NewAudioStream calls that succeed first
  uint8_t hostFactoryNth = 0;      // the host factory's failing call (1: the next)
  uint8_t streamFactoryNth = 0;    // each audio stream's factory's failing call
  uint16_t lowWaterMs = 0;         // 0: the device's default
};
std::vector<uint8_t> HostRecordBytes(const HostSeed& host);

class Session {
 public:
  // Points the plug-in's codec directory at the scripted decoder library
  // and keeps that library loaded for the life of the process, so that its
  // coverage and its state survive the plug-in's unloads. Call once, from
  // LLVMFuzzerInitialize.
  static void InitializeProcess();

  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Applies one set-up record; false when the record is not one of the
  // set-up kinds (the caller may give it another meaning).
  bool Configure(const Record& record);
  // Applies every set-up record of an input.
  void ConfigureFrom(const uint8_t* data, size_t size);

  // A new renderer on the configured host: AttachHost, OpenStream, then
  // OnStreamHeader with the configured header. Returns the header's result
  // after checking what it must satisfy.
  Result Open();

  // Closes the stream, lets go of everything and checks that the plug-in
  // released every host object, every decoder and itself.
  void Finish();

  IRenderer* renderer() const { return faces_.renderer.Get(); }
  IUnderflowNotification* sink() const { return faces_.sink.Get(); }
  host::AudioPlayer& player() const { return *rig_->player.Get(); }
  host::MediaStream& mediaStream() const { return *rig_->mediaStream.Get(); }
  host::Values& header() const { return *header_.Get(); }
  // The audio stream the renderer writes to now, or empty.
  ComRef<host::AudioStream> CurrentAudioStream() const;
  bool closed() const { return closed_; }
  void Close();

 private:
  void ApplyDecoderScript(const Record& record);
  void ApplyHost(const Record& record);
  // What every audio stream's record must show, whatever the input.
  void CheckAudioStreams() const;
  // One line on standard error of what the session did.
  void Trace() const;

  const testing_support::CensusMark census_;
  scripted::Script script_;
  host::HostFeatures features_;
  host::AudioStreamFeatures streamFeatures_;
  uint16_t hostBits_ = 0;
  uint8_t playerSucceedFirst_ = 0;
  uint8_t hostFactoryNth_ = 0;
  uint8_t streamFactoryNth_ = 0;
  ComRef<host::Values> header_;
  std::optional<testing_support::HostRig> rig_;  // from Open on
  testing_support::RendererFaces faces_;
  bool closed_ = false;
  Result headerResult_ = kOk;
};

}  // namespace fuzz
}  // namespace kvx

#endif  // KVX_FUZZ_SESSION_H_
