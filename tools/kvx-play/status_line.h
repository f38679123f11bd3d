// status_line.h: StatusLine, the one line kvx-play keeps on standard error
// while it plays on a terminal: a bar of the played position, the position
// and the length, "paused" while the listener has paused, "buffering 40 %"
// while the renderer rebuffers, and a short note
// for a key that cannot act ("cannot seek: ..."). It is as wide as the
// terminal is now and never wider (what does not fit is cut), so it never
// wraps; when standard error is no terminal it writes nothing at all.
//
// Threads: Show and SetBuffering come from the session's thread, SetPaused and Note from
// the key thread; one lock keeps their redraws whole.
#ifndef KVX_TOOLS_KVX_PLAY_STATUS_LINE_H_
#define KVX_TOOLS_KVX_PLAY_STATUS_LINE_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kvx::play {

class StatusLine {
 public:
  // `enabled` false: every call does nothing. `durationMs` 0: the length is
  // unknown and the line shows the position alone. `title` opens the line
  // (the place in a list, "2/3"), or is empty.
  StatusLine(bool enabled, uint32_t durationMs, std::string title = "");

  void Show(uint64_t positionMs);
  void SetPaused(bool paused);
  // While the renderer rebuffers, how far it has got (0 to 99): the line
  // says "buffering 40 %"; none once it plays again.
  void SetBuffering(std::optional<uint32_t> percent);
  // Shows `text` beside the position for a few seconds.
  void Note(const std::string& text);
  // Ends the line, so that what follows starts on a line of its own.
  void Finish();

  // The line for a terminal `columns` wide, without the carriage return:
  // never more than columns - 1 characters (the last column would wrap).
  std::string Render(uint64_t positionMs, int columns) const;

 private:
  using Clock = std::chrono::steady_clock;

  std::string Render_Locked(uint64_t positionMs, int columns) const;
  void Draw_Locked();

  const bool enabled_;
  const uint32_t durationMs_;
  const std::string title_;
  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  uint64_t positionMs_ = 0;
  bool paused_ = false;
  std::optional<uint32_t> buffering_;
  std::string note_;
  Clock::time_point noteUntil_{};
  std::string shown_;  // the line drawn last; empty before the first
  // End of what `mutex_` guards.
};

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_STATUS_LINE_H_
