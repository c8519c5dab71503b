/*
 * Relays console keystrokes and keeps the terminal in raw mode meanwhile. The relay handles one
 * byte at a time and remembers only whether an escape is pending. The terminal guard saves the old
 * settings before changing them, and moving the guard hands on the duty to restore them.
 */
#include "vm/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fd.h"

namespace kiln::vm {

const ErrorTag kEndOfInput{"EOF", ErrorKind::Unavailable};

static_assert(sizeof(termios) <= 128, "termios must fit the saved buffer");

Status proxyConsoleInput(int dst, int src) {
  constexpr unsigned char kCtrlA = 0x01;
  bool escaped = false;
  while (true) {
    unsigned char c;
    ssize_t n = ::read(src, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return failErrno(errno, "read");
    }
    if (n == 0) return fail("EOF", &kEndOfInput);
    if (!escaped && c == kCtrlA) {
      escaped = true;
      continue;
    }
    if (escaped) {
      // Cleared before the quit test, so an escape covers one byte: Ctrl+A, x, q sends x and then
      // q, and does not quit.
      escaped = false;
      if (c == 'q' || c == 'Q') return {};
      // Ctrl+A Ctrl+A sends one Ctrl+A; Ctrl+A x sends only x.
    }
    KILN_TRY(writeAll(dst, std::string_view(reinterpret_cast<const char*>(&c), 1)));
  }
}

Result<RawTerminal> RawTerminal::enter(int fd) {
  RawTerminal t;
  t.fd_ = fd;
  if (!::isatty(fd)) return t;
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return failErrno(errno, "get terminal attributes");
  termios raw = saved;
  ::cfmakeraw(&raw);  // no echo, no line buffering, no signal keys, no output processing, 8-bit
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) return failErrno(errno, "set terminal raw mode");
  // Set only after the switch succeeded, so a failed enter leaves the destructor nothing to
  // restore.
  std::memcpy(t.saved_, &saved, sizeof saved);
  t.active_ = true;
  return t;
}

RawTerminal::RawTerminal(RawTerminal&& o) noexcept : fd_(o.fd_), active_(o.active_) {
  std::memcpy(saved_, o.saved_, sizeof saved_);
  // Otherwise the moved-from object's destructor would end raw mode while the new owner still
  // needs it.
  o.active_ = false;
}

RawTerminal::~RawTerminal() {
  if (!active_) return;
  termios saved{};
  std::memcpy(&saved, saved_, sizeof saved);
  ::tcsetattr(fd_, TCSAFLUSH, &saved);
}

}  // namespace kiln::vm
