// make_variants.cc: kvx-wmavariants, the WMA 9 Lossless and Professional
// fixtures of the tests, written from our own tones.
//
//   kvx-wmavariants OUT_DIR
//       writes the tests' set (variants.txt lists it) into OUT_DIR
//   kvx-wmavariants lossless|pro RATE CHANNELS BITS SECONDS FILE.wma
//       writes one file
//
// Every Lossless file NAME.wma comes with NAME.pcm, the samples it holds,
// interleaved little-endian in the source's bit depth (2 or 3 bytes). A
// Professional file holds a steady tone per channel (no samples beside it:
// its reference is libavcodec's decoding).
// Exit status 0, 1 when a file cannot be written, 2 for bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/wma_variants/asf_file_writer.h"
#include "tests/support/wma_variants/lossless_writer.h"
#include "tests/support/wma_variants/pro_writer.h"
#include "tests/support/wma_variants/tone_source.h"

namespace {

using kvx::fixtures::VariantStream;

struct Variant {
  const char* kind;  // "lossless" or "pro"
  uint32_t rate;
  int channels;
  int bits;
  double seconds;
};

// The tests' set. Names: KIND_RATE_CHANNELS_BITS.
const Variant kTestSet[] = {
    {"lossless", 44100, 1, 16, 1.0}, {"lossless", 44100, 2, 16, 1.5},
    {"lossless", 48000, 2, 24, 1.0}, {"lossless", 88200, 2, 16, 1.0},
    {"lossless", 96000, 2, 24, 1.0}, {"lossless", 96000, 2, 16, 1.0},
    {"lossless", 44100, 6, 16, 1.0}, {"lossless", 48000, 6, 24, 1.0},
    {"lossless", 96000, 6, 16, 1.0}, {"lossless", 96000, 6, 24, 1.0},
    {"lossless", 8000, 1, 16, 1.0},  {"lossless", 48000, 8, 16, 0.5},
    {"pro", 44100, 2, 16, 1.0},      {"pro", 48000, 2, 24, 1.0},
    {"pro", 48000, 6, 16, 1.0},      {"pro", 96000, 2, 16, 1.0},
    {"pro", 96000, 6, 24, 1.0},
};

// Headers the decoders refuse: NAME.wma, with no samples beside it.
struct Refused {
  const char* name;
  uint16_t tag;
  int channels;
  uint32_t rate;
  int bits;
  uint32_t mask;
};
const Refused kRefusedSet[] = {
    {"refused_standard_6ch", 0x0161, 6, 44100, 16, 0x3F},
    {"refused_standard_96k", 0x0161, 2, 96000, 16, 0x3},
    {"refused_lossless_20bit", 0x0163, 2, 48000, 20, 0x3},
    {"refused_lossless_10ch", 0x0163, 10, 48000, 16, 0x3FF},
    {"refused_pro_10ch", 0x0162, 10, 48000, 16, 0x3FF},
    {"refused_lossless_no_rate", 0x0163, 2, 44100, 16, 0x3},  // average bytes per second 0
};

std::string NameOf(const Variant& v) {
  return std::string(v.kind) + "_" + std::to_string(v.rate) + "_" + std::to_string(v.channels) +
         "_" + std::to_string(v.bits);
}

bool WritePcm(const std::string& path, const std::vector<int32_t>& samples, int bits) {
  std::vector<uint8_t> bytes;
  const int width = bits / 8;
  bytes.reserve(samples.size() * width);
  for (int32_t s : samples) {
    for (int b = 0; b < width; ++b) bytes.push_back(static_cast<uint8_t>(s >> (8 * b)));
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Writes `path` (and beside a Lossless file its .pcm when `withPcm`).
bool WriteVariant(const Variant& v, const std::string& path, bool withPcm) {
  const size_t frames = static_cast<size_t>(v.seconds * v.rate);
  std::vector<int32_t> samples;
  VariantStream stream;
  if (std::strcmp(v.kind, "lossless") == 0) {
    samples = kvx::fixtures::ChannelTones(v.rate, v.channels, v.bits, frames);
    stream = kvx::fixtures::WriteLossless(v.rate, v.channels, v.bits, samples);
  } else if (std::strcmp(v.kind, "pro") == 0) {
    stream = kvx::fixtures::WritePro(v.rate, v.channels, v.bits, frames);
    withPcm = false;
  } else {
    std::fprintf(stderr, "kvx-wmavariants: %s: unknown kind %s\n", path.c_str(), v.kind);
    return false;
  }
  std::string error;
  if (!kvx::fixtures::WriteAsfFile(path, stream, &error)) {
    std::fprintf(stderr, "kvx-wmavariants: %s\n", error.c_str());
    return false;
  }
  if (withPcm) {
    const std::string pcm = path.substr(0, path.rfind('.')) + ".pcm";
    if (!WritePcm(pcm, samples, v.bits)) {
      std::fprintf(stderr, "kvx-wmavariants: %s: cannot write\n", pcm.c_str());
      return false;
    }
  }
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kvx-wmavariants OUT_DIR\n"
               "       kvx-wmavariants lossless|pro RATE CHANNELS BITS SECONDS FILE.wma\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string dir = argv[1];
    std::ofstream list(dir + "/variants.txt");
    for (const Variant& v : kTestSet) {
      if (!WriteVariant(v, dir + "/" + NameOf(v) + ".wma", true)) return 1;
      list << NameOf(v) << "\n";
    }
    for (const Refused& r : kRefusedSet) {
      std::string error;
      VariantStream stream =
          kvx::fixtures::HeaderOnlyStream(r.tag, r.channels, r.rate, r.bits, r.mask);
      if (std::strstr(r.name, "no_rate") != nullptr) stream.avgBytesPerSecond = 0;
      if (!kvx::fixtures::WriteAsfFile(dir + "/" + r.name + ".wma", stream, &error)) {
        std::fprintf(stderr, "kvx-wmavariants: %s\n", error.c_str());
        return 1;
      }
      list << r.name << "\n";
    }
    return list ? 0 : 1;
  }
  if (argc != 7) return Usage();
  Variant v{argv[1], static_cast<uint32_t>(std::atol(argv[2])), std::atoi(argv[3]),
            std::atoi(argv[4]), std::atof(argv[5])};
  if ((std::strcmp(v.kind, "lossless") != 0 && std::strcmp(v.kind, "pro") != 0) || v.rate == 0 ||
      v.rate > 192000 || v.channels < 1 || v.channels > 8 || (v.bits != 16 && v.bits != 24) ||
      !(v.seconds > 0 && v.seconds <= 3600)) {
    return Usage();
  }
  return WriteVariant(v, argv[6], true) ? 0 : 1;
}
