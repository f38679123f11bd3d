// direct_decode.cc: kvx-direct-decode, the floor kvx-play is measured
// against: a plain libavformat + libavcodec decode loop over the first audio
// stream of a file, with the same conversion to interleaved 16-bit PCM as
// the decoder library makes (libswresample, same layout and rate on both
// sides), and nothing written. No plug-in, no host.
//
//   kvx-direct-decode FILE
//
// Prints one line to standard error: the frames decoded. Exit status 0, 1
// for a file that cannot be decoded, 2 for bad usage. The loop is the
// reference decoder's (tests/support/ref_decode/av_file_decoder.h).
#include <cinttypes>
#include <cstdio>
#include <string>

#include "tests/support/ref_decode/av_file_decoder.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "kvx-direct-decode: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: kvx-direct-decode FILE\n");
    return 2;
  }
  const std::string path = argv[1];
  av_log_set_level(AV_LOG_QUIET);

  kvx::refdecode::AvFileDecoder decoder;
  std::string error;
  if (!decoder.Open(path, 0, &error)) return Fail(error);
  int64_t decoded = 0;
  auto count = [&decoded](const AVFrame&, const int16_t*, int frames) {
    decoded += frames;
    return 0;
  };
  if (int rc = decoder.Run(count, true); rc < 0) {
    return Fail(path + ": " + kvx::refdecode::AvError(rc));
  }
  std::fprintf(stderr, "kvx-direct-decode: %" PRId64 " frames\n", decoded);
  return 0;
}
