// media_info.cc: a file's tags and duration through libavformat.
#include "tools/kvx-play/media_info.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>

namespace kvx::play {
namespace {

std::string Tag(AVDictionary* metadata, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(metadata, key, nullptr, 0);
  return entry != nullptr && entry->value != nullptr ? entry->value : "";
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
  return true;
}

}  // namespace kvx::play
