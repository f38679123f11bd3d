// media_info.cc: a file's tags and duration through libavformat.
#include "tools/kvx-play/media_info.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kvx::play {
namespace {

std::string Tag(AVDictionary* metadata, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(metadata, key, nullptr, 0);
  return entry != nullptr && entry->value != nullptr ? entry->value : "";
}

// The file properties object's identifier, as it stands in the file.
constexpr unsigned char kFilePropertiesId[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

// The file size the header's file properties give (after the object's
// identifier, size and the file's own identifier), 0 when not found in
// the header's first bytes.
uint64_t DeclaredSize(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return 0;
  std::vector<unsigned char> head(65536);
  head.resize(std::fread(head.data(), 1, head.size(), file));
  std::fclose(file);
  for (size_t at = 0; at + 48 <= head.size(); ++at) {
    if (std::memcmp(head.data() + at, kFilePropertiesId, 16) != 0) continue;
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size << 8 | head[at + 40 + static_cast<size_t>(i)];
    return size;
  }
  return 0;
}

}  // namespace

bool ReadMediaInfo(const std::string& path, MediaInfo* info) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), av_find_input_format("asf"), nullptr) < 0) {
    return false;
  }
  // The duration comes from the stream information: the container's header
  // alone does not always give it.
  (void)avformat_find_stream_info(format, nullptr);
  info->title = Tag(format->metadata, "title");
  info->artist = Tag(format->metadata, "artist");
  info->album = Tag(format->metadata, "album");
  if (format->duration > 0) {
    info->durationMs = static_cast<uint32_t>(
        std::min<int64_t>(av_rescale(format->duration, 1000, AV_TIME_BASE), UINT32_MAX));
  }
  avformat_close_input(&format);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) info->bytes = static_cast<uint64_t>(st.st_size);
  info->declaredBytes = DeclaredSize(path);
  return true;
}

}  // namespace kvx::play
