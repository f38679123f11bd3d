// terminal_keys.h: TerminalKeys, kvx-play's keys while it plays on a
// terminal: space pauses and resumes, the left and right arrows seek back
// and forward 10 s, > and < (or n and p) go to the next and the previous
// input of the list, q quits. It puts the terminal in a mode that hands each
// key over at once without echoing it, and puts it back as it found it on
// every way out: the destructor, and Restore, which the signal path calls
// before the process exits.
//
// One thread of its own waits for keys (poll on the terminal and on a pipe
// that wakes it to stop; it never spins) and calls the key handler there.
// Keys the player does not use are ignored; Ctrl-C still interrupts, as
// the terminal's signal keys stay on.
#ifndef KVX_TOOLS_KVX_PLAY_TERMINAL_KEYS_H_
#define KVX_TOOLS_KVX_PLAY_TERMINAL_KEYS_H_

#include <termios.h>

#include <atomic>
#include <functional>
#include <thread>

namespace kvx::play {

enum class PlayerKey { kPauseResume, kBack, kForward, kNext, kPrevious, kQuit };

// Reads keys from bytes as a terminal sends them: escape sequences for the
// arrows (ESC [ C, ESC [ D, and the ESC O forms), which may arrive split
// over several reads. An escape that starts no sequence (the Esc key
// pressed alone) takes nothing from the key after it.
class KeyDecoder {
 public:
  // Feeds one byte; true with `key` set when it completes a key the player
  // uses.
  bool Feed(unsigned char byte, PlayerKey* key);

 private:
  int state_ = 0;  // 0: plain; 1: after ESC; 2: after ESC [ or ESC O
};

class TerminalKeys {
 public:
  using Handler = std::function<void(PlayerKey)>;

  TerminalKeys() = default;
  ~TerminalKeys();
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;

  // Starts reading keys from `fd` when it is a terminal; false (and
  // nothing changed) when it is not or its mode cannot be set.
  bool Start(int fd, Handler handler);
  // Starts reading keys from the terminal: standard input when it is one,
  // else, when standard input carries the data (an input of "-"), the
  // process's controlling terminal (/dev/tty), which it then opens and
  // closes itself. False when there is no terminal to read.
  bool StartOnTerminal(bool inputIsStdin, Handler handler);
  // Stops the thread and restores the terminal. Harmless when not started.
  void Stop();
  // Puts the terminal's mode back, from any thread, also while the key
  // thread runs; for the signal path, which exits right after.
  void Restore();

 private:
  void ReadKeys();

  int fd_ = -1;
  int ownedFd_ = -1;  // the terminal StartOnTerminal opened, closed by Stop
  struct termios saved_ {};
  std::atomic<bool> modeSet_{false};
  int wakePipe_[2] = {-1, -1};
  Handler handler_;
  std::thread thread_;
};

// Restores the terminal of the keys running now, if any: for a way out
// that skips destructors (a signal, an output that fails mid-run).
void RestoreTerminal();

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_TERMINAL_KEYS_H_
