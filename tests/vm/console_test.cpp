/*
 * Checks how console input is copied up to the Ctrl+A escape, and how a terminal enters and leaves
 * raw mode. The input tests need no second thread: a short input is written to one pipe,
 * proxyConsoleInput copies it to another, and the result is read back afterwards. The terminal
 * test uses a pseudo-terminal pair, so it does not touch the terminal running the tests.
 */
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "vm/console.h"

namespace kiln::vm {
namespace {

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r.reset(p[0]);
    w.reset(p[1]);
  }
};

// Reads to end of file, so every write end must be closed first or this blocks.
std::string drain(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ConsoleInput, EscapeHandling) {
  // For "a", Ctrl+A, Ctrl+A, "b", the second Ctrl+A is sent as data and clears the escape, so "b"
  // passes as text. That literal is split because "\x01b" would parse as one hex escape.
  struct Case {
    const char* name;
    std::string input;
    std::string sent;
    bool quits;  // otherwise ends at end of input
  } cases[] = {
      {"plain text passes", "ls -l\r", "ls -l\r", false},
      {"ctrl-a q quits", "abc\x01q", "abc", true},
      {"ctrl-a Q quits", "\x01Qafter", "", true},
      {"ctrl-a ctrl-a sends one", "a\x01\x01" "b", "a\x01" "b", false},
      {"ctrl-a x sends only x", "\x01x", "x", false},
      {"escape then eof sends nothing", "z\x01", "z", false},
      {"q alone is text", "qq", "qq", false},
      {"escape is cleared after use", "\x01\x01q", "\x01q", false},
  };
  for (const auto& c : cases) {
    Pipe in, out;
    ASSERT_TRUE(writeAll(in.w.get(), c.input));
    // Gives the copy an end of input; without it, the cases that do not quit would wait forever.
    in.w.reset();
    auto st = proxyConsoleInput(out.w.get(), in.r.get());
    out.w.reset();
    EXPECT_EQ(drain(out.r.get()), c.sent) << c.name;
    if (c.quits) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().is(&kEndOfInput)) << c.name;
    }
  }
}

TEST(ConsoleInput, WriteFailureEndsTheCopy) {
  Pipe in, out;
  ASSERT_TRUE(writeAll(in.w.get(), "x"));
  out.r.reset();  // nobody reads: the write fails with EPIPE
  ::signal(SIGPIPE, SIG_IGN);
  auto st = proxyConsoleInput(out.w.get(), in.r.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), EPIPE);
}

TEST(RawTerminal, OnlyTerminalsChangeAndSettingsComeBack) {
  Pipe p;
  // A pipe is not a terminal: enter still succeeds, but the result is inactive.
  auto notTty = RawTerminal::enter(p.r.get());
  ASSERT_TRUE(notTty);
  EXPECT_FALSE(notTty->active());

  int master, slave;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  UniqueFd m(master), s(slave);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  // Echo must be on beforehand, or finding it off below would prove nothing.
  ASSERT_TRUE(before.c_lflag & ECHO);
  {
    // The inner scope destroys raw before the settings are read again.
    auto raw = RawTerminal::enter(slave);
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->active());
    termios now{};
    ASSERT_EQ(::tcgetattr(slave, &now), 0);
    EXPECT_FALSE(now.c_lflag & (ECHO | ICANON | ISIG));
    EXPECT_FALSE(now.c_oflag & OPOST);
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

}  // namespace
}  // namespace kiln::vm
