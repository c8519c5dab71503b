// Processes: identity that survives PID reuse, liveness, the peer of a
// local socket, and launching a long-lived child in its own session.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace kiln::platform {

// "pid:seconds:micros" from the kernel's record of the process: its PID and
// start time. Two processes with the same PID never share an identity.
Result<std::string> processIdentity(pid_t pid);

// False for pid <= 0; otherwise signal 0 succeeds or fails with EPERM.
bool processAlive(pid_t pid);

// The process ID of the peer of a connected local (Unix) socket.
Result<pid_t> socketPeerPid(int fd);

// How to start a program. One implementation serves the long-lived
// children (QEMU, the host console's shell) and the command runner's tools.
struct SpawnOptions {
  std::string program;            // path, or a name looked up on PATH
  std::vector<std::string> args;  // after the program name
  int outputFd = -1;              // standard output and error (default /dev/null)
  int errorFd = -1;               // standard error instead, when set
  std::vector<int> inherit;       // become descriptors 3, 4, ... in the child
  bool newSession = true;         // detach from the controlling terminal
  // A terminal (the secondary side of a pseudo-terminal) that becomes
  // standard input, output and error and the controlling terminal of the
  // new session; outputFd and inputFd are then ignored.
  int terminalFd = -1;
  // "KEY=value" entries set over this process's environment.
  std::vector<std::string> env;
  int inputFd = -1;       // standard input (default /dev/null)
  std::string dir;        // working directory (empty: this process's)
  // Without a new session: lead a new process group, so that the program
  // and its own children can be signalled together (kill(-pid, ...)).
  bool newProcessGroup = false;
};

// Starts the program and returns its PID without waiting for it. Exec
// failures are reported here (not as a child that exits at once):
// "exec \"<program>\": <reason>", also when the working directory cannot
// be entered. Every descriptor beyond the standard ones and `inherit` is
// closed in the program, and it starts with no signal blocked and SIGPIPE
// at its default action. Everything the child needs is prepared before
// fork, so it is safe from a multi-threaded process.
Result<pid_t> spawn(const SpawnOptions& opts);

// How a child ended, from waitpid's status: success for exit status 0,
// else "exit status N" or "signal: killed" (the signal's name, lower case).
Status exitStatus(int waitStatus);

// A new pseudo-terminal: the primary side (read and write the terminal's
// traffic) and the secondary side (give it to the program), both
// close-on-exec.
struct PseudoTerminal {
  int primary = -1;
  int secondary = -1;
};
Result<PseudoTerminal> openPseudoTerminal();

// The shell of this process's user: SHELL when set, else the login shell
// the password database names for the user, else "/bin/sh".
std::string userShell();

// Sets the window size the program on the terminal sees.
Status setTerminalSize(int primaryFd, unsigned rows, unsigned cols);

}  // namespace kiln::platform
