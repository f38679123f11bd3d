// status_line.cc: kvx-play's line of the played position on a terminal.
#include "tools/kvx-play/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace kvx::play {
namespace {

// How long a note stays on the line.
constexpr auto kNoteTime = std::chrono::seconds(3);
// The bar's widest and narrowest: below the narrowest there is no bar.
constexpr int kWidestBar = 40;
constexpr int kNarrowestBar = 10;
// The width taken when the terminal does not say (a pseudo-terminal whose
// size was never set).
constexpr int kDefaultColumns = 80;

int TerminalColumns() {
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

std::string MinutesSeconds(uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, ms / 60000, ms / 1000 % 60);
  return text;
}

}  // namespace

StatusLine::StatusLine(bool enabled, uint32_t durationMs, std::string title)
    : enabled_(enabled), durationMs_(durationMs), title_(std::move(title)) {}

std::string StatusLine::Render(uint64_t positionMs, int columns) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return Render_Locked(positionMs, columns);
}

std::string StatusLine::Render_Locked(uint64_t positionMs, int columns) const {
  const int room = std::max(columns - 1, 1);
  std::string head = title_.empty() ? "" : title_ + " ";
  std::string tail;
  // What is said beside the position comes before the bar: the bar gives
  // way to it.
  std::string extras;
  if (paused_) extras += "  paused";
  if (buffering_) extras += "  buffering " + std::to_string(*buffering_) + " %";
  if (!note_.empty() && Clock::now() < noteUntil_) extras += "  " + note_;
  if (durationMs_ > 0) {
    const uint64_t percent = std::min<uint64_t>(100, positionMs * 100 / durationMs_);
    char text[64];
    std::snprintf(text, sizeof text, "%3" PRIu64 "%% %s / %s", percent,
                  MinutesSeconds(positionMs).c_str(), MinutesSeconds(durationMs_).c_str());
    tail = text;
    // The bar takes what is left beside the rest, within its bounds.
    const int left = room - static_cast<int>(head.size() + tail.size() + extras.size()) - 3;
    const int width = std::min(left, kWidestBar);
    if (width >= kNarrowestBar) {
      const int filled = static_cast<int>(percent) * width / 100;
      head += "[" + std::string(static_cast<size_t>(filled), '#') +
              std::string(static_cast<size_t>(width - filled), '.') + "] ";
    }
  } else {
    tail = MinutesSeconds(positionMs);
  }
  std::string line = head + tail + extras;
  if (line.size() > static_cast<size_t>(room)) line.resize(static_cast<size_t>(room));
  return line;
}

void StatusLine::Show(uint64_t positionMs) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> guard(mutex_);
  positionMs_ = positionMs;
  Draw_Locked();
}

void StatusLine::SetPaused(bool paused) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> guard(mutex_);
  paused_ = paused;
  Draw_Locked();
}

void StatusLine::SetBuffering(std::optional<uint32_t> percent) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> guard(mutex_);
  if (buffering_ == percent) return;
  buffering_ = percent;
  Draw_Locked();
}

void StatusLine::Note(const std::string& text) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> guard(mutex_);
  note_ = text;
  noteUntil_ = Clock::now() + kNoteTime;
  Draw_Locked();
}

void StatusLine::Draw_Locked() {
  const std::string line = Render_Locked(positionMs_, TerminalColumns());
  // Redrawn only when it changes: the session reports every few ms.
  if (line == shown_) return;
  shown_ = line;
  // Back to the start, the line, and the rest of the old one erased.
  std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
  std::fflush(stderr);
}

void StatusLine::Finish() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!shown_.empty()) std::fputs("\n", stderr);
  shown_.clear();
}

}  // namespace kvx::play
