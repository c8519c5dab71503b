// The interactive serial console: keyboard input goes to the guest with a
// Ctrl+A escape (Ctrl+A q quits, Ctrl+A Ctrl+A sends a literal Ctrl+A).
#pragma once

#include "core/error.h"

namespace kiln::vm {

extern const ErrorTag kEndOfInput;  // "EOF": the input ended

// Copies `src` to `dst` one byte at a time, applying the escape. Succeeds
// when the user quits; otherwise gives the read error (kEndOfInput at the
// end of input) or write error that ended it.
Status proxyConsoleInput(int dst, int src);

// Puts a terminal into raw mode for its lifetime and restores the previous
// settings when destroyed. Does nothing for a descriptor that is not a
// terminal.
class RawTerminal {
 public:
  static Result<RawTerminal> enter(int fd);
  RawTerminal(RawTerminal&& o) noexcept;
  RawTerminal& operator=(RawTerminal&&) = delete;
  ~RawTerminal();
  bool active() const { return active_; }

 private:
  RawTerminal() = default;
  int fd_ = -1;
  bool active_ = false;
  alignas(8) unsigned char saved_[128] = {};  // the previous termios
};

}  // namespace kiln::vm
