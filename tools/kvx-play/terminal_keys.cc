// terminal_keys.cc: kvx-play's keys on a terminal.
#include "tools/kvx-play/terminal_keys.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kvx::play {
namespace {

// The keys running now, for RestoreTerminal; one at a time.
std::atomic<TerminalKeys*> active{nullptr};

}  // namespace

void RestoreTerminal() {
  if (TerminalKeys* keys = active.load()) keys->Restore();
}

// Keeps its place in state_ between calls, so ESC, [ and C fed in three separate reads still give
// one kForward.
bool KeyDecoder::Feed(unsigned char byte, PlayerKey* key) {
  constexpr unsigned char kEscape = 0x1b;
  switch (state_) {
    case 1:
      if (byte == '[' || byte == 'O' || byte == kEscape) {
        // A second ESC starts the sequence over, so ESC ESC [ D still ends as kBack.
        state_ = byte == kEscape ? 1 : 2;
        return false;
      }
      state_ = 0;  // a lone escape: the byte is a key of its own
      break;
    case 2:
      // The sequence ends at this byte whatever it is: ESC [ A is swallowed whole and gives no
      // key.
      state_ = 0;
      if (byte == 'C') *key = PlayerKey::kForward;
      if (byte == 'D') *key = PlayerKey::kBack;
      return byte == 'C' || byte == 'D';
    default:
      break;
  }
  switch (byte) {
    case kEscape: state_ = 1; return false;
    case ' ': *key = PlayerKey::kPauseResume; return true;
    case 'q':
    case 'Q': *key = PlayerKey::kQuit; return true;
    case '>':
    case 'n':
    case 'N': *key = PlayerKey::kNext; return true;
    case '<':
    case 'p':
    case 'P': *key = PlayerKey::kPrevious; return true;
    default: return false;
  }
}

TerminalKeys::~TerminalKeys() { Stop(); }

bool TerminalKeys::Start(int fd, Handler handler) {
  // A second Start is refused before tcgetattr can overwrite saved_ with the mode already changed.
  if (thread_.joinable() || !isatty(fd) || tcgetattr(fd, &saved_) != 0) return false;
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) return false;
  struct termios keys = saved_;
  keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // Without ICANON these two rule read: it returns as soon as one byte is there, with no timer.
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  fd_ = fd;
  if (tcsetattr(fd, TCSANOW, &keys) != 0) {
    close(wakePipe_[0]);
    close(wakePipe_[1]);
    wakePipe_[0] = wakePipe_[1] = -1;
    return false;
  }
  // Set once fd_ and saved_ hold their values and before active is published, so RestoreTerminal
  // finds everything Restore needs.
  modeSet_ = true;
  active = this;
  handler_ = std::move(handler);
  thread_ = std::thread([this] { ReadKeys(); });
  return true;
}

bool TerminalKeys::StartOnTerminal(bool inputIsStdin, Handler handler) {
  if (isatty(STDIN_FILENO)) return Start(STDIN_FILENO, std::move(handler));
  if (!inputIsStdin) return false;
  const int tty = open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return false;
  if (!Start(tty, std::move(handler))) {
    close(tty);
    return false;
  }
  // Only after Start has succeeded; until then the failure path above closes tty. Standard input
  // never gets here, so Stop leaves it open.
  ownedFd_ = tty;
  return true;
}

void TerminalKeys::Restore() {
  // tcsetattr is safe from any thread; the exchange makes it happen once.
  if (modeSet_.exchange(false)) tcsetattr(fd_, TCSANOW, &saved_);
}

void TerminalKeys::Stop() {
  TerminalKeys* self = this;
  // Clears active only if it still points at this object; a failed exchange overwrites its first
  // argument, hence the local copy.
  active.compare_exchange_strong(self, nullptr);
  if (thread_.joinable()) {
    const char stop = 0;
    while (write(wakePipe_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    // Waits for a handler call in progress, so the handler must not call Stop itself.
    thread_.join();
  }
  // Comes before the close below, as fd_ may be the same descriptor as ownedFd_.
  Restore();
  for (int& end : wakePipe_) {
    if (end >= 0) close(end);
    end = -1;
  }
  if (ownedFd_ >= 0) close(ownedFd_);
  ownedFd_ = -1;
}

void TerminalKeys::ReadKeys() {
  KeyDecoder decoder;
  while (true) {
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the terminal, so keys still unread at a stop are not handled.
    if (fds[1].revents != 0) return;
    // A hangup with input still waiting goes on to read, which takes those bytes first.
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
      return;  // the terminal went away
    }
    unsigned char bytes[64];
    const ssize_t n = read(fd_, bytes, sizeof bytes);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      PlayerKey key;
      if (decoder.Feed(bytes[i], &key) && handler_) handler_(key);
    }
  }
}

}  // namespace kvx::play
