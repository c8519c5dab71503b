#include "platform/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/fd.h"
#include "core/text.h"
#include "platform/exec_plan.h"

namespace kiln::platform {

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

// The highest descriptor number this process can have, plus one.
int descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > INT_MAX) return 1 << 20;
  return static_cast<int>(rl.rlim_cur);
}

// In the child: every descriptor from `first` on is closed on exec.
// Descriptors of this process are opened with close-on-exec, and the few
// that are not must not leak either. Async-signal-safe.
void closeOnExecFrom(int first, int limit) {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = first; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

std::string userShell() {
  const char* env = std::getenv("SHELL");
  if (env != nullptr && *env != '\0') return env;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && *found->pw_shell != '\0') {
    return found->pw_shell;
  }
  return "/bin/sh";
}

Result<pid_t> spawn(const SpawnOptions& opts) {
  // Everything the child needs is prepared here, before fork: the child of
  // a multi-threaded process makes only async-signal-safe calls (no
  // allocation) until it execs.
  ExecPlan plan(opts.program, opts.args, opts.env);
  const int n = static_cast<int>(opts.inherit.size());
  std::vector<int> moved(opts.inherit.size(), -1);
  const int limit = descriptorLimit();
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.valid()) return failErrno(errno, "open /dev/null");
  int errp[2];
  if (::pipe2(errp, O_CLOEXEC) != 0) return failErrno(errno, "pipe");
  UniqueFd errRead(errp[0]), errWrite(errp[1]);

  pid_t pid = ::fork();
  if (pid < 0) return failErrno(errno, "fork");
  if (pid == 0) {
    auto die = [&](int e) {
      (void)!::write(errp[1], &e, sizeof e);
      ::_exit(127);
    };
    if (opts.newSession && ::setsid() < 0) die(errno);
    // Move the inherited descriptors above every target slot first, so that
    // placing them at 3, 4, ... never overwrites one not yet placed.
    for (int i = 0; i < n; ++i) {
      moved[i] = ::fcntl(opts.inherit[i], F_DUPFD_CLOEXEC, 3 + n + 1);
      if (moved[i] < 0) die(errno);
    }
    if (opts.terminalFd >= 0) {
      if (::ioctl(opts.terminalFd, TIOCSCTTY, 0) < 0) die(errno);
      if (::dup2(opts.terminalFd, 0) < 0 || ::dup2(opts.terminalFd, 1) < 0 || ::dup2(opts.terminalFd, 2) < 0) {
        die(errno);
      }
    } else {
      int out = opts.outputFd >= 0 ? opts.outputFd : devnull.get();
      if (::dup2(devnull.get(), 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) die(errno);
    }
    for (int i = 0; i < n; ++i) {
      if (::dup2(moved[i], 3 + i) < 0) die(errno);  // dup2 clears close-on-exec
    }
    // dup2 onto the same number leaves the flag as it was (the parent's
    // /dev/null may itself be 0, 1 or 2).
    for (int fd = 0; fd < 3; ++fd) ::fcntl(fd, F_SETFD, 0);
    closeOnExecFrom(3 + n, limit);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    die(plan.exec());
  }
  errWrite.reset();
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(errRead.get(), &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof childErr) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return failErrno(childErr, fmt::format("exec {}", quote(opts.program)));
  }
  return pid;
}

Result<PseudoTerminal> openPseudoTerminal() {
  UniqueFd primary(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!primary.valid()) return failErrno(errno, "open pseudo-terminal");
  if (::grantpt(primary.get()) != 0 || ::unlockpt(primary.get()) != 0) return failErrno(errno, "unlock pseudo-terminal");
  char name[128];
  if (::ptsname_r(primary.get(), name, sizeof name) != 0) return failErrno(errno, "name pseudo-terminal");
  int secondary = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (secondary < 0) return failErrno(errno, fmt::format("open {}", name));
  return PseudoTerminal{primary.release(), secondary};
}

Status setTerminalSize(int primaryFd, unsigned rows, unsigned cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (::ioctl(primaryFd, TIOCSWINSZ, &ws) != 0) return failErrno(errno, "set terminal size");
  return {};
}

}  // namespace kiln::platform
