// media_info.h: what kvx-play shows about a file beyond its audio streams:
// its tags and its duration, read with libavformat. The ASF front end
// reads only what the renderer needs; this is for the listing and the
// progress bar.
#ifndef KVX_TOOLS_KVX_PLAY_MEDIA_INFO_H_
#define KVX_TOOLS_KVX_PLAY_MEDIA_INFO_H_

#include <cstdint>
#include <string>

namespace kvx::play {

struct MediaInfo {
  std::string title;
  std::string artist;
  std::string album;
  uint32_t durationMs = 0;  // 0 when the file does not say
  // The file's size as its header gives it, and as it is on disk: a file
  // cut short (a download that stopped) has fewer bytes than it says.
  uint64_t declaredBytes = 0;  // 0 when the header does not say
  uint64_t bytes = 0;
  bool cutShort() const { return declaredBytes > bytes && bytes > 0; }
  // For a URL: the server's name (host and port as the URL gives them).
  std::string server;
  // A broadcast: no duration, it starts where the server is.
  bool live = false;
};

// Reads the tags and duration of the ASF file at `path`. False when the
// file cannot be read as ASF (the ASF front end then says why).
bool ReadMediaInfo(const std::string& path, MediaInfo* info);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_MEDIA_INFO_H_
