// session.cc: one renderer session per fuzz input, set up from the input's
// records, and the checks every input must pass.
#include "fuzz/session.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "contract/iid.h"
#include "host/device/audio_stream.h"

// Turns the records of one fuzz input into a renderer run and aborts the process when a check
// fails. Configure fills the header, the decoder script and the host flags; Open then builds the
// host from them, creates the renderer and hands it the header; Finish closes, inspects the
// recorded writes, releases everything and looks for what is still alive. InitializeProcess must
// come before the first Open, because sessions share one scripted decoder library. The two
// functions that write records mirror the ones that read them, so a field changed on one side must
// change on the other.
extern "C" kvx::Result KVXCreateInstance(kvx::IUnknown** out);
extern "C" kvx::Result CanUnload2();
extern "C" kvx::Result SetDLLAccessPath(const char* paths);

namespace kvx {
namespace fuzz {

void CheckFailed(const char* file, int line, const char* format, ...) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: ", file, line);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

// A name's position is its value in the records, so inserting or reordering names changes what
// existing inputs mean. With 27 names, an index byte of 32 selects entry 5, "Preroll".
const char* const kHeaderNames[] = {
    "OpaqueData", "ASFFlags", "StreamVersion", "ContentVersion", "Delay", "Preroll",
    "Channels", "BitsPerSample", "SamplesPerSecond", "AvgBitRate", "MaxBitRate",
    "DRCPeakReference0", "DRCPeakTarget0", "DRCAverageReference0", "DRCAverageTarget0",
    "DRCPeakReference1", "DRCPeakTarget1", "DRCAverageReference1", "DRCAverageTarget1",
    "DRCPeakReference2", "DRCPeakTarget2", "DRCAverageReference2", "DRCAverageTarget2",
    "DRCPeakReference3", "DRCPeakTarget3", "DRCAverageReference3", "DRCAverageTarget3",
};
const size_t kHeaderNameCount = sizeof kHeaderNames / sizeof kHeaderNames[0];

// Linear search by content, used when seeds are built. The cast loses nothing while the table has
// at most 256 names, and an unknown name aborts instead of yielding an index.
uint8_t HeaderNameIndex(const char* name) {
  for (size_t i = 0; i < kHeaderNameCount; ++i) {
    if (std::string(kHeaderNames[i]) == name) return static_cast<uint8_t>(i);
  }
  // CheckFailed is declared noreturn, which is why no return statement follows.
  CheckFailed(__FILE__, __LINE__, "no header name %s", name);
}

namespace {

// The scripted decoder library, loaded once for the process.
std::unique_ptr<scripted::Library>& ScriptedLibrary() {
  // Empty until InitializeProcess fills it. Open and Finish dereference it without a test.
  static std::unique_ptr<scripted::Library> library;
  return library;
}

// Bounds on what a scripted decoder produces, so that one input cannot ask
// the host to record gigabytes: the plug-in's handling of a block does not
// depend on sizes beyond these.
constexpr uint32_t kMaxSamplesCap = 16384;
constexpr uint32_t kFramesPerCallCap = 4096;

// Folds any byte onto four results, in the order DecoderSeed documents for its faults: 6 % 4 is 2,
// out of memory.
Result FaultResult(uint8_t kind) {
  switch (kind % 4) {
    case 0: return kNoData;
    case 1: return kFail;
    case 2: return kOutOfMemory;
    default: return kInvalidArg;
  }
}

// One instance's behaviour from kScriptBytes bytes.
scripted::Behaviour ReadBehaviour(FieldReader& in) {
  // Starts from the defaults of Behaviour; a value whose bit is clear is read below but not
  // applied. Reading all fields first keeps their offsets fixed, so flipping one bit of the input
  // does not shift the meaning of the bytes after it.
  scripted::Behaviour b;
  const uint16_t bits = in.U16();
  const uint8_t channels = in.U8();
  const uint32_t rate = in.U32();
  const uint16_t maxSamples = in.U16();
  const uint16_t delay = in.U16();
  const uint16_t bytesPerCall = in.U16();
  const uint16_t framesPerCall = in.U16();
  const uint8_t silentCalls = in.U8();
  const uint8_t changeAt = in.U8();
  const uint8_t changedChannels = in.U8();
  const uint32_t changedRate = in.U32();
  const uint16_t changedMax = in.U16();
  const uint8_t getter = in.U8();
  const uint8_t faultCount = in.U8();
  scripted::Fault faults[scripted::kMaxFaults];
  // All fault slots are read even when few or none are used, so that the next instance starts at a
  // fixed distance from this one.
  for (scripted::Fault& f : faults) {
    f.call = in.U8();
    f.result = FaultResult(in.U8());
  }
  if (bits & kSetChannels) b.channels = channels;
  if (bits & kSetRate) b.sampleRate = rate;
  // The + 1 lets the cap itself through: 16384 stays 16384, 16385 becomes 0 and 40000 becomes
  // 7230.
  if (bits & kSetMaxSamples) b.maxSamples = maxSamples % (kMaxSamplesCap + 1);
  if (bits & kSetDelay) b.delaySamples = delay;
  if (bits & kSetBytesPerCall) b.bytesPerCall = bytesPerCall;
  if (bits & kSetFramesPerCall) b.framesPerCall = framesPerCall % (kFramesPerCallCap + 1);
  if (bits & kSetSilentCalls) b.silentCalls = silentCalls;
  if (bits & kChangeFormat) {
    // A call number of 0 counts as no change in CheckAudioStreams, even with kChangeFormat set.
    b.changeAtCall = changeAt;
    b.changedChannels = changedChannels;
    b.changedRate = changedRate;
    b.changedMaxSamples = changedMax % (kMaxSamplesCap + 1);
  }
  // These two bits withhold something, so a bits field of 0 describes a decoder that offers both
  // interfaces.
  b.offerTiming = !(bits & kNoTiming);
  b.offerConfig = !(bits & kNoConfig);
  if (bits & kOpenFails) b.openResult = kFail;
  if (bits & kSetContextFails) b.setContextResult = kFail;
  if (bits & kSetPropertiesFails) b.setPropertiesResult = kFail;
  if (bits & kGetterFails) {
    // One getter fails per instance, picked in the order of DecoderSeed::failingGetter; a byte of
    // 6 gives index 2, the most-samples getter.
    Result* results[] = {&b.channelsResult, &b.rateResult, &b.maxSamplesResult, &b.delayResult};
    *results[getter % 4] = kFail;
  }
  if (bits & kDecodeFaults) {
    // The modulo keeps the count within 0 to kMaxFaults, so the copy stays inside both arrays.
    b.faultCount = faultCount % (scripted::kMaxFaults + 1);
    for (int i = 0; i < b.faultCount; ++i) b.faults[i] = faults[i];
  }
  return b;
}

}  // namespace

// Produces the payload that ApplyDecoderScript and ReadBehaviour consume. Order and width of the
// fields must match theirs exactly, since nothing in the bytes identifies a field.
std::vector<uint8_t> DecoderRecordBytes(const std::vector<DecoderSeed>& instances,
                                        bool createFails) {
  std::vector<uint8_t> out;
  PutU8(&out, createFails ? 1 : 0);
  for (const DecoderSeed& d : instances) {
    PutU16(&out, d.bits);
    PutU8(&out, d.channels);
    PutU32(&out, d.rate);
    PutU16(&out, d.maxSamples);
    PutU16(&out, d.delaySamples);
    PutU16(&out, d.bytesPerCall);
    PutU16(&out, d.framesPerCall);
    PutU8(&out, d.silentCalls);
    PutU8(&out, d.changeAtCall);
    PutU8(&out, d.changedChannels);
    PutU32(&out, d.changedRate);
    PutU16(&out, d.changedMaxSamples);
    PutU8(&out, d.failingGetter);
    PutU8(&out, static_cast<uint8_t>(d.faults.size()));
    // Unused slots are written as zero pairs to give each instance the same length, whatever its
    // number of faults.
    for (size_t i = 0; i < scripted::kMaxFaults; ++i) {
      PutU8(&out, i < d.faults.size() ? d.faults[i].first : 0);
      PutU8(&out, i < d.faults.size() ? d.faults[i].second : 0);
    }
  }
  return out;
}

// Writes seven bytes in the order ApplyHost reads them: bits, the three call counts, then the
// low-water mark.
std::vector<uint8_t> HostRecordBytes(const HostSeed& host) {
  std::vector<uint8_t> out;
  PutU16(&out, host.bits);
  PutU8(&out, host.playerSucceedFirst);
  PutU8(&out, host.hostFactoryNth);
  PutU8(&out, host.streamFactoryNth);
  PutU16(&out, host.lowWaterMs);
  return out;
}

void Session::InitializeProcess() {
  const std::string dir = std::string(KVX_FUZZ_TEST_LIB_DIR) + "scripted_codecs/";
  ScriptedLibrary() = std::make_unique<scripted::Library>(dir + "wma9.so");
  // Without the library no input could be decoded, so the process ends here with an ordinary exit
  // status rather than an abort.
  if (!ScriptedLibrary()->ok()) {
    std::fprintf(stderr, "fuzz: cannot load the scripted decoder library in %s\n", dir.c_str());
    std::exit(1);
  }
  // The host's way of naming the codec directory: a path block.
  std::string block = "DT_Codecs=" + dir;
  // The zeros are appended one at a time because a zero inside a string literal would end the text
  // that + copies.
  block.push_back('\0');
  block.push_back('\0');
  (void)SetDLLAccessPath(block.data());
}

// Members are built in declaration order, so census_ exists before header_ is created.
Session::Session() : header_(host::Values::Create()) {
  // Only the properties the records give: an empty header is an input too.
}

// Runs none of the checks. After Finish the rig is already gone and nothing is left to do here.
Session::~Session() {
  // Finish() is the normal end; this only keeps an early return tidy.
  if (rig_) rig_->Release(faces_);
}

bool Session::Configure(const Record& record) {
  FieldReader in(record);
  switch (record.tag) {
    case kTagNumber: {
      // The modulo makes any index byte a valid table entry.
      const char* name = kHeaderNames[in.U8() % kHeaderNameCount];
      header_->SetUInt32(name, in.U32());
      return true;
    }
    case kTagBuffer: {
      const char* name = kHeaderNames[in.U8() % kHeaderNameCount];
      // The value is whatever follows the index byte; a record that ends there gives an empty
      // buffer.
      header_->SetBuffer(name, std::vector<uint8_t>(in.rest(), in.rest() + in.restSize()));
      return true;
    }
    case kTagDecoder:
      ApplyDecoderScript(record);
      return true;
    case kTagHost:
      ApplyHost(record);
      return true;
    default:
      return false;
  }
}

// Records take effect in input order, and those of other kinds are skipped because the result of
// Configure is dropped. Call it before Open, which reads the collected settings once.
void Session::ConfigureFrom(const uint8_t* data, size_t size) {
  RecordReader reader(data, size);
  Record record;
  while (reader.Next(&record)) (void)Configure(record);
}

void Session::ApplyDecoderScript(const Record& record) {
  FieldReader in(record);
  // A later decoder record replaces an earlier one completely; the two are not merged.
  script_ = scripted::Script{};
  if (in.U8() & 1) script_.createResult = kFail;
  // Instances are filled until the bytes or the slots run out, and the rest keep their default
  // behaviour. A record of 1 + 2 * 42 = 85 bytes sets instances 0 and 1. A shorter last piece
  // still counts as an instance.
  for (int i = 0; i < scripted::kMaxInstances && in.restSize() > 0; ++i) {
    script_.instances[i] = ReadBehaviour(in);
  }
}

void Session::ApplyHost(const Record& record) {
  FieldReader in(record);
  hostBits_ = in.U16();
  playerSucceedFirst_ = in.U8();
  hostFactoryNth_ = in.U8();
  streamFactoryNth_ = in.U8();
  const uint16_t lowWater = in.U16();
  // Both feature sets restart from their defaults, so nothing carries over from an earlier host
  // record.
  features_ = host::HostFeatures{};
  features_.errorMessages = !(hostBits_ & kWithholdErrorMessages);
  features_.upgradeRequests = !(hostBits_ & kWithholdUpgradeRequests);
  features_.registry = !(hostBits_ & kWithholdRegistry);
  streamFeatures_ = host::AudioStreamFeatures{};
  streamFeatures_.streamEx = !(hostBits_ & kNoStreamEx);
  streamFeatures_.objectFactory = !(hostBits_ & kNoStreamFactory);
  if (hostBits_ & kInitPositive) streamFeatures_.initResult = 1;
  // Comes after the positive result on purpose of order: with both bits set, the failure wins.
  if (hostBits_ & kInitFails) streamFeatures_.initResult = kFail;
  // Zero leaves the default in place; other values are reduced below 2000, so 2500 becomes 500.
  if (lowWater != 0) streamFeatures_.lowWaterMs = lowWater % 2000;
}


Result Session::Open() {
  // The script has to be in the library before the renderer can ask it for a decoder.
  ScriptedLibrary()->Configure(script_);
  testing_support::HostRigOptions options;
  options.context = features_;
  options.streams = streamFeatures_;
  options.offerAudioReport = !(hostBits_ & kNoAudioReport);
  rig_.emplace(options);
  KVX_FUZZ_CHECK(rig_->ok() && header_, "host objects");
  host::AudioPlayer& player = *rig_->player.Get();
  if (hostBits_ & kPlayerFails) player.FailNewAudioStream(kFail, playerSucceedFirst_);
  // Call numbers count from 1, so 0 means that no call is made to fail, even with the bit set.
  if ((hostBits_ & kHostFactoryFails) && hostFactoryNth_ != 0) {
    rig_->context->factory().FailNthCreateInstance(hostFactoryNth_);
  }
  if ((hostBits_ & kStreamFactoryFails) && streamFactoryNth_ != 0) {
    // The local copy lets the hook capture a plain number instead of the session.
    const int nth = streamFactoryNth_;
    // Audio streams do not exist yet at this point, so the failure is planted through a hook that
    // receives the stream.
    player.SetStreamHook([nth](host::AudioStream& s) { s.factory().FailNthCreateInstance(nth); });
  }
  // Header failures are switched on only now, after the records have filled the header through the
  // same object.
  if (hostBits_ & kHeaderGetBufferFails) header_->FailCalls(host::ValuesCall::kGetBuffer, kFail);
  if (hostBits_ & kHeaderGetNumberFails) header_->FailCalls(host::ValuesCall::kGetUInt32, kFail);
  if (hostBits_ & kHeaderSetNumberFails) header_->FailCalls(host::ValuesCall::kSetUInt32, kFail);

  ComRef<IUnknown> unknown;
  KVX_FUZZ_CHECK(KVXCreateInstance(unknown.Put()) == kOk && unknown, "KVXCreateInstance");
  KVX_FUZZ_CHECK(faces_.Take(std::move(unknown)) && faces_.sink, "the renderer's interfaces");
  IMediaStream* stream = (hostBits_ & kNoStreamObject) ? nullptr : rig_->mediaStream.Get();
  Result rc = rig_->Open(faces_, stream, &player);
  // Scripted failures do not excuse this step: attaching and opening must succeed for any input.
  // The header's result below is the first that may be a failure.
  KVX_FUZZ_CHECK(rc == kOk, "AttachHost or OpenStream answered 0x%08X",
                 static_cast<unsigned>(rc));

  rc = faces_.renderer->OnStreamHeader(header_.Get());
  headerResult_ = rc;
  // A refused header is a legitimate outcome, so the checks that follow apply to success codes
  // only.
  if (Failed(rc)) return rc;
  // A header the renderer took has its preroll settled and written back.
  if (!(hostBits_ & (kHeaderSetNumberFails | kHeaderGetNumberFails))) {
    // Skipped when reading or writing numbers is scripted to fail, since the value could then not
    // be relied on. A preroll of 7500 passes and 7501 aborts.
    std::optional<uint32_t> preroll = header_->GetUInt32("Preroll");
    KVX_FUZZ_CHECK(preroll.has_value() && *preroll <= 7500, "preroll written back: %s %u",
                   preroll ? "present" : "absent", preroll.value_or(0));
  }
  // 0 means the audio stream's Init answered 0: the stream is set up, in
  // 16-bit PCM as the format delivers it.
  if (rc == kOk) {
    // A success code above 0, which kInitPositive can cause, does not reach these checks.
    ComRef<host::AudioStream> audio = CurrentAudioStream();
    KVX_FUZZ_CHECK(audio && audio->Format().has_value(), "no audio stream after a header");
    KVX_FUZZ_CHECK(audio->Format()->bitsPerSample == 16, "audio stream of %u bits",
                   audio->Format()->bitsPerSample);
  }
  return rc;
}

// Takes the most recently created stream: with two streams, index 1. Empty before Open, after
// Finish, or while the player has made none.
ComRef<host::AudioStream> Session::CurrentAudioStream() const {
  const size_t count = rig_ && rig_->player ? rig_->player->StreamCount() : 0;
  return count == 0 ? ComRef<host::AudioStream>() : rig_->player->Stream(count - 1);
}

void Session::Close() {
  // Makes a second call harmless, so a target may close early and still call Finish. Without a
  // renderer there is nothing to close.
  if (closed_ || !faces_.renderer) return;
  const Result rc = faces_.renderer->CloseStream();
  // Closing must answer kOk even when the header was refused, because Finish comes through here in
  // that case too.
  KVX_FUZZ_CHECK(rc == kOk, "CloseStream answered 0x%08X", static_cast<unsigned>(rc));
  closed_ = true;
}

void Session::CheckAudioStreams() const {
  if (!rig_) return;
  // Blocks are whole frames of the stream's format whenever the renderer
  // can know that format changed: not when the audio stream keeps its
  // format to itself (no IAudioStreamEx, so a switch to a sub-stream of
  // other channels goes on in the old stream), nor when a decoder changes
  // its output without the header's sub-streams saying that formats differ.
  bool decoderChanges = false;
  // Looks at all scripted instances, whether or not the renderer ever created them, so one that
  // might change format is enough to relax the frame check.
  for (const scripted::Behaviour& d : script_.instances) decoderChanges |= d.changeAtCall != 0;
  const bool framesKnown = !(hostBits_ & kNoStreamEx) && !decoderChanges;
  for (const ComRef<host::AudioStream>& stream : rig_->player->Streams()) {
    for (const host::WriteRecord& w : stream->Writes()) {
      // Records without a buffer have no bytes or format to judge.
      if (!w.hasBuffer) continue;
      // In 16-bit stereo a frame is 4 bytes, so a block of 4098 bytes would leave 2 over and fail
      // when the format is known.
      KVX_FUZZ_CHECK(!framesKnown || w.outcome != host::WriteOutcome::kPartialFrame,
                     "a block of %zu bytes is not whole frames", w.bytes.size());
      KVX_FUZZ_CHECK(w.outcome != host::WriteOutcome::kNotInitialised,
                     "a block written to an audio stream that was never set up");
      KVX_FUZZ_CHECK(w.kind == 0 || w.kind == 2, "a block of write kind %u", w.kind);
    }
  }
  for (const host::RebufferReport& r : rig_->mediaStream->Reports()) {
    // The first number must be exactly 1 and the second 0 or 1.
    KVX_FUZZ_CHECK(r.needed == 1 && r.available <= 1, "rebuffer report (%u, %u)", r.needed,
                   r.available);
  }
}

// Uses rig_ without a test, so the caller must make sure it is set.
void Session::Trace() const {
  std::fprintf(stderr, "session: header 0x%08X", static_cast<unsigned>(headerResult_));
  for (const ComRef<host::AudioStream>& stream : rig_->player->Streams()) {
    const host::DeviceCounts c = stream->Counts();
    std::fprintf(stderr, "; stream: %u accepted, %u refused, %u underruns, %u dry, %lld frames",
                 c.accepted, c.refused, c.underruns, c.dryNotifications,
                 static_cast<long long>(c.framesPlayed));
  }
  std::fprintf(stderr, "; %zu rebuffer reports; %zu decoder events\n",
               rig_->mediaStream->Reports().size(), ScriptedLibrary()->Events().size());
}

void Session::Finish() {
  Close();
  // Must precede the releases below, since the write records and reports are reached through the
  // rig.
  CheckAudioStreams();
  // KVX_FUZZ_TRACE=1 tells what each input did, for reading a seed or a
  // finding: the header's result and each audio stream's totals.
  if (std::getenv("KVX_FUZZ_TRACE") != nullptr && rig_) Trace();
  // Before Open there is no rig, and the faces are released directly. The answer is kept and
  // checked only after the host objects are dropped.
  const uint32_t lastRelease = rig_ ? rig_->Release(faces_) : faces_.Release();
  rig_.reset();
  // The session's own references to the rig and header have to go first, or the census below would
  // count them as leftovers.
  header_.Reset();
  KVX_FUZZ_CHECK(lastRelease == 0, "the renderer's last Release answered %u", lastRelease);
  const int32_t live = ScriptedLibrary()->LiveInstances();
  KVX_FUZZ_CHECK(live == 0, "%d decoder instances not released", live);
  // Asks the plug-in itself, which complements the reference count returned by the last Release.
  KVX_FUZZ_CHECK(CanUnload2() == kOk, "a renderer outlived its last Release");
  KVX_FUZZ_CHECK(census_.Balanced(), "host objects not released: %s",
                 census_.Leftovers().c_str());
  // Balance alone is not enough: this separately catches releases in excess of the references
  // held.
  KVX_FUZZ_CHECK(census_.NoOverRelease(), "a host object was released more often than referenced");
}

}  // namespace fuzz
}  // namespace kvx
