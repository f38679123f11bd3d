// seed_corpus.cc: kvx_fuzz_seeds, which writes the seed corpora of the fuzz
// targets into a build tree: one folder per target, one file per seed.
//
//   kvx_fuzz_seeds OUT_DIR [FILE.wma ...]
//
// The seeds are the ordinary cases each target should start from: path
// texts as hosts write them; stream headers of one, two and three
// sub-streams of each tag, with and without the optional properties, and
// with the host or the decoder failing on the way; whole sessions of
// packets and time-line calls (playing through, a seek, a pause, a stall
// that rebuffers, lost packets, a sub-stream switch, a format change,
// refused writes, times that wrap). The WMA files given (seeds.sh makes
// them with ffmpeg) add their real stream headers to the header corpus and
// their wave formats and first packets to the decoder corpus. Nothing here
// is committed as binary: the corpora are made anew in each build tree.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fuzz/fuzz_records.h"
#include "fuzz/session.h"
#include "host/source/asf_source.h"
#include "tests/support/stream_header_builder.h"

namespace kvx {
namespace fuzz {
namespace {

using testing_support::PacketPayload;
using testing_support::StreamHeaderBuilder;
using testing_support::TestWaveFormat;
using Bytes = std::vector<uint8_t>;

std::string g_out;

bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::string dir = g_out + "/" + target;
  const std::string path = dir + "/" + name;
  FILE* file = MakeDir(dir) ? std::fopen(path.c_str(), "wb") : nullptr;
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fclose(file) != 0) {
    std::fprintf(stderr, "kvx_fuzz_seeds: cannot write %s: %s\n", path.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---- Path texts.

void PathBlockSeeds() {
  using namespace std::string_literals;
  Write("path_block", "two_types", Text("DT_Codecs=/opt/lib/codecs\0DT_Plugins=/opt/lib/plugins/\0"s));
  Write("path_block", "every_type",
        Text("DT_NotDef=/n\0DT_Plugins=/p\0DT_Codecs=/c\0DT_EncSDK=/e\0DT_Common=/m\0"
             "DT_Update_OB=/u\0DT_Objbrokr=/o\0DT_QTPPlugins=/q/\0"s));
  Write("path_block", "replaced_and_kept",
        Text("DT_Codecs=/a\0dt_codecs=/b\0DT_Codecs=\0no equals sign\0DT_Codecs=/c//\0"s));
  Write("path_block", "unusual_names",
        Text("=/empty/name\0DT_Custom=/a=b\0DT_Common=/x\0\0DT_Plugins=/after/the/end\0"s));
  Write("path_block", "empty", Bytes{});
}

// ---- Stream headers.

Bytes Number(const char* name, uint32_t value) {
  Bytes b{HeaderNameIndex(name)};
  PutU32(&b, value);
  return b;
}

Bytes Buffer(const char* name, const Bytes& bytes) {
  Bytes b{HeaderNameIndex(name)};
  b.insert(b.end(), bytes.begin(), bytes.end());
  return b;
}

// The header records of a builder's "OpaqueData" and "ASFFlags" and the PCM
// values of `pcm`.
RecordWriter Header(const StreamHeaderBuilder& builder, const TestWaveFormat& pcm) {
  RecordWriter w;
  w.Add(kTagBuffer, Buffer("OpaqueData", builder.OpaqueData()));
  w.Add(kTagBuffer, Buffer("ASFFlags", builder.AsfFlagsBytes()));
  w.Add(kTagNumber, Number("Channels", pcm.channels));
  w.Add(kTagNumber, Number("BitsPerSample", 16));
  w.Add(kTagNumber, Number("SamplesPerSecond", pcm.samplesPerSecond));
  return w;
}

TestWaveFormat Wma(uint16_t tag, uint32_t rate, uint16_t channels) {
  TestWaveFormat format;
  format.formatTag = tag;
  format.samplesPerSecond = rate;
  format.channels = channels;
  format.avgBytesPerSecond = 4000;
  format.extra.assign(tag == 0x0161 ? 10 : (tag == 0x0160 ? 4 : 18), 0);
  return format;
}

void StreamHeaderSeeds() {
  const TestWaveFormat stereo8k = Wma(0x0161, 8000, 2);
  Write("stream_header", "one_substream",
        Header(StreamHeaderBuilder().SubStream(stereo8k), stereo8k).bytes());

  const TestWaveFormat mono22k = Wma(0x0161, 22050, 1);
  const TestWaveFormat stereo44k = Wma(0x0161, 44100, 2);
  Write("stream_header", "two_rates",
        Header(StreamHeaderBuilder().SubStream(mono22k).SubStream(stereo44k), stereo44k).bytes());

  StreamHeaderBuilder three;
  three.SubStream(Wma(0x0161, 16000, 1)).SubStream(Wma(0x0161, 16000, 2));
  three.SubStream(Wma(0x0161, 32000, 6)).Keys({0, 1, 2, 1}).AsfFlags({1, 2, 3, 2});
  Write("stream_header", "three_substreams_four_keys",
        Header(three, Wma(0x0161, 32000, 6)).bytes());

  for (uint16_t tag : {0x0160, 0x0162, 0x0163}) {
    const TestWaveFormat format = Wma(tag, 48000, 2);
    char name[32];
    std::snprintf(name, sizeof name, "tag_%04x", tag);
    Write("stream_header", name, Header(StreamHeaderBuilder().SubStream(format), format).bytes());
  }

  RecordWriter every = Header(StreamHeaderBuilder().SubStream(stereo44k), stereo44k);
  every.Add(kTagNumber, Number("StreamVersion", 0x000FFFFF));
  every.Add(kTagNumber, Number("ContentVersion", 0));
  every.Add(kTagNumber, Number("Delay", 3000));
  every.Add(kTagNumber, Number("Preroll", 9000));
  every.Add(kTagNumber, Number("AvgBitRate", 128000));
  every.Add(kTagNumber, Number("MaxBitRate", 160000));
  for (const char* drc : {"DRCPeakReference0", "DRCPeakTarget0", "DRCAverageReference0",
                          "DRCAverageTarget0"}) {
    every.Add(kTagNumber, Number(drc, 20000));
  }
  Write("stream_header", "every_property", every.bytes());

  // The decoder or the host failing on the way to the audio stream.
  DecoderSeed failing;
  failing.bits = kOpenFails;
  Write("stream_header", "second_open_fails",
        Header(StreamHeaderBuilder().SubStream(stereo8k).SubStream(mono22k), stereo8k)
            .Add(kTagDecoder, DecoderRecordBytes({DecoderSeed{}, failing}))
            .bytes());
  DecoderSeed getter;
  getter.bits = kGetterFails | kNoTiming | kNoConfig;
  getter.failingGetter = 2;
  Write("stream_header", "getter_fails",
        Header(StreamHeaderBuilder().SubStream(stereo8k), stereo8k)
            .Add(kTagDecoder, DecoderRecordBytes({getter}))
            .bytes());
  // Finding 1 of docs/fuzzing.md: mono at 2^28 Hz, a byte rate of 2^32.
  // Skipped by the targets until the fix; a seed from then on.
  TestWaveFormat huge = Wma(0x0161, 1u << 28, 1);
  Write("stream_header", "finding1_rate_2_28",
        Header(StreamHeaderBuilder().SubStream(huge), huge).bytes());

  // Finding 2: a switch to a sub-stream whose decoder answers a larger
  // block and then fails GetDelay. The header target's packets switch to
  // key 1 at 100 ms and stay there with key 2 at 200 ms.
  DecoderSeed small, large;
  small.bits = kSetMaxSamples;
  small.maxSamples = 4096;
  large.bits = kSetMaxSamples | kSetFramesPerCall | kGetterFails;
  large.maxSamples = 16384;
  large.framesPerCall = 4096;
  large.failingGetter = 3;
  const TestWaveFormat mono16k = Wma(0x0161, 16000, 1);
  Write("stream_header", "finding2_delay_fails_after_switch",
        Header(StreamHeaderBuilder().SubStream(mono16k).SubStream(stereo8k), mono16k)
            .Add(kTagDecoder, DecoderRecordBytes({small, large}))
            .bytes());

  HostSeed host;
  host.bits = kInitPositive | kNoStreamEx | kWithholdRegistry | kHostFactoryFails;
  host.hostFactoryNth = 2;
  Write("stream_header", "host_refuses",
        Header(StreamHeaderBuilder().SubStream(stereo8k), stereo8k)
            .Add(kTagHost, HostRecordBytes(host))
            .bytes());
}

// The header records of a real file, every property as it came.
void RealHeaderSeed(const std::string& name, host::Values& header) {
  RecordWriter w;
  for (const std::string& property : header.Names()) {
    bool known = false;
    for (size_t i = 0; i < kHeaderNameCount; ++i) known |= property == kHeaderNames[i];
    if (!known) continue;
    if (std::optional<uint32_t> value = header.GetUInt32(property)) {
      w.Add(kTagNumber, Number(property.c_str(), *value));
    } else if (std::optional<Bytes> bytes = header.GetBytes(property)) {
      w.Add(kTagBuffer, Buffer(property.c_str(), *bytes));
    }
  }
  Write("stream_header", "file_" + name, w.bytes());
}

// ---- Renderer sessions, on a 100 ms-per-packet stream at 8000 Hz.

class SessionSeed {
 public:
  SessionSeed() : SessionSeed(StreamHeaderBuilder().SubStream(Wma(0x0161, 8000, 2))) {}
  explicit SessionSeed(const StreamHeaderBuilder& builder, std::vector<DecoderSeed> decoders = {})
      : writer_(Header(builder, Wma(0x0161, 8000, 2))) {
    // Each decode step of a 4-block packet gives 100 ms at 8000 Hz.
    DecoderSeed tenth;
    tenth.bits = kSetFramesPerCall | kSetMaxSamples;
    tenth.framesPerCall = 800;
    tenth.maxSamples = 1600;
    if (decoders.empty()) decoders.push_back(tenth);
    writer_.Add(kTagDecoder, DecoderRecordBytes(decoders));
  }

  SessionSeed& Host(const HostSeed& host) {
    writer_.Add(kTagHost, HostRecordBytes(host));
    return *this;
  }
  SessionSeed& Packet(uint32_t time, uint16_t key = 0, bool lost = false, int32_t offset = 0) {
    Bytes b;
    PutU32(&b, time);
    PutU16(&b, key);
    PutU8(&b, 0x01);
    PutU8(&b, lost ? 1 : 0);
    PutU32(&b, static_cast<uint32_t>(offset));
    const Bytes payload = PacketPayload(sequence_[key & 1]++, 4, 16);
    b.insert(b.end(), payload.begin(), payload.end());
    writer_.Add('P', b);
    return *this;
  }
  // Packets every 100 ms in [from, to).
  SessionSeed& Packets(uint32_t from, uint32_t to, uint16_t key = 0) {
    for (uint32_t t = from; t < to; t += 100) Packet(t, key);
    return *this;
  }
  SessionSeed& Call(uint8_t tag, uint32_t a = 0, uint32_t b = 0) {
    Bytes bytes;
    PutU32(&bytes, a);
    PutU32(&bytes, b);
    writer_.Add(tag, bytes);
    return *this;
  }
  SessionSeed& Device(uint8_t tag, uint32_t value) {
    Bytes bytes;
    if (tag == 'R') {
      PutU8(&bytes, static_cast<uint8_t>(value));
    } else if (tag == 'V') {
      PutU16(&bytes, static_cast<uint16_t>(value));
    } else {
      PutU32(&bytes, value);
    }
    writer_.Add(tag, bytes);
    return *this;
  }
  // Time syncs every 100 ms from `from` for `ms`, the device playing along.
  SessionSeed& Play(uint32_t from, uint32_t ms) {
    for (uint32_t t = from; t < from + ms; t += 100) Call('T', t).Device('V', 100);
    return *this;
  }
  void Save(const std::string& name) { Write("renderer", name, writer_.bytes()); }

 private:
  RecordWriter writer_;
  uint8_t sequence_[2] = {0, 0};
};

void RendererSeeds() {
  SessionSeed().Call('U').Packets(0, 2000).Call('G').Play(0, 1000).Packets(2000, 4000)
      .Play(1000, 2000).Call('X').Device('V', 1500).Call('C').Device('V', 500)
      .Save("play_through");

  SessionSeed().Call('U').Packets(0, 2000).Call('G').Play(0, 500).Call('S', 500, 5000)
      .Device('K', 5000).Packet(5000).Call('E', 500, 5000).Packets(5100, 7000).Play(5000, 1000)
      .Save("seek");

  SessionSeed().Call('U').Packets(0, 2000).Call('G').Play(0, 300).Call('Z', 300)
      .Device('V', 0).Call('T', 300).Play(400, 2500).Call('Y', 2900, 200)
      .Packets(2000, 3000).Play(2900, 400).Save("pause_stall_rebuffer");

  SessionSeed lost;
  lost.Call('U').Packets(0, 500).Packet(500, 0, true).Packets(600, 900);
  lost.Packet(1000).Packet(1200).Call('G').Play(0, 1200).Save("lost_and_gaps");

  DecoderSeed a, b;
  a.bits = b.bits = kSetFramesPerCall | kSetMaxSamples;
  a.framesPerCall = 800;
  a.maxSamples = 1600;
  b.framesPerCall = 400;
  b.maxSamples = 400;
  StreamHeaderBuilder two;
  two.SubStream(Wma(0x0161, 8000, 2)).SubStream(Wma(0x0161, 8000, 1));
  SessionSeed(two, {a, b}).Call('U').Packets(0, 1000).Call('G').Play(0, 500).Packets(1000, 3000, 1)
      .Play(500, 2000).Save("substream_switch");

  DecoderSeed change = a;
  change.bits |= kChangeFormat;
  change.changeAtCall = 6;
  change.changedChannels = 1;
  change.changedRate = 16000;
  change.changedMaxSamples = 1600;
  StreamHeaderBuilder differ;
  differ.SubStream(Wma(0x0161, 8000, 2)).SubStream(Wma(0x0161, 16000, 1));
  SessionSeed(differ, {change}).Call('U').Packets(0, 1500).Call('G').Play(0, 1500)
      .Save("format_change");

  SessionSeed().Call('U').Packet(0, 0, false, 100).Packet(100, 0, false, -100).Device('R', 2)
      .Packets(200, 800).Call('G').Play(0, 800).Save("offsets_and_refusals");

  SessionSeed().Call('U').Packets(0xFFFFF000u, 0xFFFFFF00u).Packet(0xFFFFFFF0u).Packets(50, 600)
      .Call('G').Play(0xFFFFF000u, 1000).Save("times_wrap");

  HostSeed host;
  host.bits = kNoAudioReport | kNoStreamFactory | kStreamFactoryFails | kPlayerFails;
  host.streamFactoryNth = 3;
  host.playerSucceedFirst = 1;
  SessionSeed(differ, {change}).Host(host).Call('U').Packets(0, 1500).Call('G').Play(0, 1500)
      .Save("host_fails_on_the_way");
}

// ---- Real files: their headers, and their packets for the decoder.

void FileSeeds(const std::string& path) {
  host::AsfSource source;
  if (Failed(source.Open(path))) {
    std::fprintf(stderr, "kvx_fuzz_seeds: %s\n", source.error().c_str());
    std::exit(1);
  }
  std::string name = path.substr(path.rfind('/') + 1);
  name = name.substr(0, name.rfind('.'));
  RealHeaderSeed(name, *source.Header().Get());

  // Per sub-stream: its wave format and first packets, decoded through to
  // the end; then the same with a small output capacity, a gap and a reset.
  for (size_t s = 0; s < source.subStreams().size(); ++s) {
    const host::AsfSubStream& sub = source.subStreams()[s];
    std::vector<host::SourcePacket> packets;
    host::SourcePacket packet;
    bool end = false;
    while (packets.size() < 6 && Succeeded(source.NextPacket(&packet, &end)) && !end) {
      if (packet.key == s) packets.push_back(packet);
    }
    for (int variant = 0; variant < 2; ++variant) {
      RecordWriter w;
      w.Add('W', sub.waveFormat);
      Bytes start;
      PutU32(&start, packets.empty() ? 0 : packets.front().timeMs);
      w.Add('S', start);
      if (variant == 1) {
        Bytes capacity;
        PutU16(&capacity, static_cast<uint16_t>(sub.channels * 300));
        w.Add('C', capacity);
      }
      for (size_t i = 0; i < packets.size(); ++i) {
        uint8_t flags = i + 1 == packets.size() ? 1 : 0;
        if (variant == 1 && i == 2) flags |= 2;
        if (variant == 1 && i == 4) flags |= 4;
        Bytes b{flags};
        PutU32(&b, packets[i].timeMs);
        b.insert(b.end(), packets[i].payload.begin(), packets[i].payload.end());
        w.Add('P', b);
      }
      Write("wma9", name + "_" + std::to_string(s) + (variant ? "_small_capacity" : ""),
            w.bytes());
    }
    if (Failed(source.Seek(0))) {
      std::fprintf(stderr, "kvx_fuzz_seeds: %s\n", source.error().c_str());
      std::exit(1);
    }
  }
}

}  // namespace
}  // namespace fuzz
}  // namespace kvx

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kvx_fuzz_seeds OUT_DIR [FILE.wma ...]\n");
    return 2;
  }
  kvx::fuzz::g_out = argv[1];
  if (!kvx::fuzz::MakeDir(kvx::fuzz::g_out)) {
    std::fprintf(stderr, "kvx_fuzz_seeds: cannot make %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  kvx::fuzz::PathBlockSeeds();
  kvx::fuzz::StreamHeaderSeeds();
  kvx::fuzz::RendererSeeds();
  for (int i = 2; i < argc; ++i) kvx::fuzz::FileSeeds(argv[i]);
  return 0;
}
