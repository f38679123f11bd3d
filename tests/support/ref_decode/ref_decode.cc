// ref_decode.cc: kvx-refdecode, the reference decoding of a file's audio.
//
//   kvx-refdecode [--stream K] [--pts] FILE
//
// Decodes audio stream K (0: the first audio stream) of FILE with libavcodec
// and writes it to standard output as interleaved signed 16-bit
// little-endian PCM, converted through libswresample with default options:
// what `ffmpeg -i FILE -map 0:a:K -f s16le -` writes on the same machine.
// With --pts it writes instead one line per decoded frame: its pts in ms
// (libavcodec's best-effort timestamp, as ffprobe -show_frames shows it) and
// its sample frame count. Exit status 0, 1 for a file that cannot be
// decoded, 2 for bad usage; errors are one line on standard error.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/ref_decode/av_file_decoder.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "kvx-refdecode: %s\n", message.c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr, "usage: kvx-refdecode [--stream K] [--pts] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool printPts = false;
  int wanted = 0;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pts") == 0) {
      printPts = true;
    } else if (std::strcmp(argv[i], "--stream") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long k = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || k < 0 || k > 1000) return Usage();
      wanted = static_cast<int>(k);
    } else if (argv[i][0] == '-' || path != nullptr) {
      return Usage();
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr) return Usage();
  av_log_set_level(AV_LOG_QUIET);

  kvx::refdecode::AvFileDecoder decoder;
  std::string error;
  if (!decoder.Open(path, wanted, &error)) return Fail(error);
  const AVStream* stream = decoder.stream();
  auto write = [&](const AVFrame& frame, const int16_t* samples, int frames) {
    if (printPts) {
      int64_t pts = frame.best_effort_timestamp;
      int64_t ms = pts == AV_NOPTS_VALUE ? -1 : av_rescale_q(pts, stream->time_base, {1, 1000});
      std::printf("%" PRId64 " %d\n", ms, frame.nb_samples);
    } else {
      std::fwrite(samples, sizeof(int16_t) * frame.ch_layout.nb_channels,
                  static_cast<size_t>(frames), stdout);
    }
    return 0;
  };
  if (int rc = decoder.Run(write, !printPts); rc < 0) {
    return Fail(std::string(path) + ": " + kvx::refdecode::AvError(rc));
  }
  return std::fflush(stdout) == 0 ? 0 : Fail("cannot write the output");
}
