// asf_file_writer.h: a VariantStream into an ASF file, through libavformat's
// ASF muxer (the wave format goes out as the plain record, never the
// extensible one, with the stream's tag, block size and codec data).
#ifndef KVX_TESTS_SUPPORT_WMA_VARIANTS_ASF_FILE_WRITER_H_
#define KVX_TESTS_SUPPORT_WMA_VARIANTS_ASF_FILE_WRITER_H_

#include <string>

#include "tests/support/wma_variants/variant_stream.h"

namespace kvx::fixtures {

// False with a one-line reason in `error`.
bool WriteAsfFile(const std::string& path, const VariantStream& stream, std::string* error);

}  // namespace kvx::fixtures

#endif  // KVX_TESTS_SUPPORT_WMA_VARIANTS_ASF_FILE_WRITER_H_
