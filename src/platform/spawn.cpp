// Starting a program: the one fork-and-exec of kiln, used by spawn() for
// long-lived children and by the command runner for tools.
//
// The child of a multi-threaded process may make only async-signal-safe
// calls until it execs: another thread may have held a lock (the
// allocator's, stdio's, the dynamic loader's) at the moment of the fork, and
// in the child nobody will ever release it. So everything is prepared here,
// before fork: the argument and environment arrays and the search-path
// candidates (ExecPlan), the table of descriptors to place, /dev/null, the
// pipe that reports a failed start, and the descriptor limit. Between fork
// and exec the child only calls the kernel and writes into memory that
// already exists.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.h"
#include "core/text.h"
#include "platform/descriptors.h"
#include "platform/exec_plan.h"
#include "platform/process.h"

namespace kiln::platform {

Result<pid_t> spawn(const SpawnOptions& opts) {
  ExecPlan plan(opts.program, opts.args, opts.env);
  const bool onTerminal = opts.terminalFd >= 0;
  UniqueFd devnull;
  if (!onTerminal && (opts.inputFd < 0 || opts.outputFd < 0)) {
    devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull.valid()) return failErrno(errno, "open /dev/null");
  }
  // What becomes descriptor i in the program: standard input, output and
  // error, then the inherited descriptors at 3, 4, ...
  std::vector<int> slots;
  slots.reserve(3 + opts.inherit.size());
  if (onTerminal) {
    slots.assign(3, opts.terminalFd);
  } else {
    const int out = opts.outputFd >= 0 ? opts.outputFd : devnull.get();
    slots = {opts.inputFd >= 0 ? opts.inputFd : devnull.get(), out, opts.errorFd >= 0 ? opts.errorFd : out};
  }
  slots.insert(slots.end(), opts.inherit.begin(), opts.inherit.end());
  const int slotCount = static_cast<int>(slots.size());
  const char* dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  const int limit = descriptorLimit();
  Pipe report = KILN_TRY(makePipe());

  const pid_t pid = ::fork();
  if (pid < 0) return failErrno(errno, "fork");
  if (pid == 0) {
    int reportFd = report.write.get();
    auto die = [&reportFd](int e) {
      (void)!::write(reportFd, &e, sizeof e);
      ::_exit(127);
    };
    if (opts.newSession) {
      if (::setsid() < 0) die(errno);
    } else if (opts.newProcessGroup && ::setpgid(0, 0) < 0) {
      die(errno);
    }
    if (onTerminal && ::ioctl(opts.terminalFd, TIOCSCTTY, 0) < 0) die(errno);
    // Lift the report pipe and every source above the slots first, so that
    // placing one never overwrites another not yet placed (or the pipe).
    // The copies are close-on-exec; placing them with dup2 onto a different
    // number gives slots without the flag.
    const int lifted = ::fcntl(reportFd, F_DUPFD_CLOEXEC, slotCount);
    if (lifted < 0) die(errno);
    reportFd = lifted;
    for (int& fd : slots) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, slotCount);
      if (fd < 0) die(errno);
    }
    for (int i = 0; i < slotCount; ++i) {
      if (::dup2(slots[i], i) < 0) die(errno);
    }
    closeOnExecFrom(slotCount, limit);
    if (dir != nullptr && ::chdir(dir) != 0) die(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A signal this process ignores must not stay ignored in the program.
    ::signal(SIGPIPE, SIG_DFL);
    die(plan.exec());
  }
  report.write.reset();
  // Also done by the child: whichever runs first wins, and the caller may
  // signal the group as soon as this returns.
  if (!opts.newSession && opts.newProcessGroup) ::setpgid(pid, pid);
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(report.read.get(), &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof childErr) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return failErrno(childErr, fmt::format("exec {}", quote(opts.program)));
  }
  return pid;
}

}  // namespace kiln::platform
