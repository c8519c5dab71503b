#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/text.h"
#include "platform/exec_plan.h"

namespace kiln::platform {

std::string Command::display() const {
  std::string s = program;
  for (const auto& a : args) {
    s += ' ';
    s += needsQuoting(a) ? quote(a) : a;
  }
  return s;
}

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// write() to the tool's standard input. A tool that exits without reading
// all of it makes the write fail with EPIPE; the SIGPIPE that comes with it
// would end this whole process, so it is blocked for this thread during the
// write and, when this write raised it, taken off the pending set again.
ssize_t writeInput(int fd, const char* data, size_t size) {
  sigset_t pipeOnly, saved, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !alreadyPending) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = err;
  return n;
}

}  // namespace

CommandResult ExecRunner::run(const Context& ctx, const Command& cmd) {
  CommandResult res;
  if (auto st = ctx.check(); !st) {
    res.status = st;
    return res;
  }
  int out[2] = {-1, -1}, in[2] = {-1, -1}, errp[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {out, in, errp}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0 ||
      (!cmd.input.empty() && ::pipe2(in, O_CLOEXEC) != 0)) {
    res.status = failErrno(errno, "pipe");
    cleanup();
    return res;
  }

  // Everything the child needs is prepared before fork: the child of a
  // multi-threaded process makes only async-signal-safe calls (no
  // allocation) until it execs.
  ExecPlan plan(cmd.program, cmd.args, cmd.env);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) {
    res.status = failErrno(errno, "open /dev/null");
    cleanup();
    return res;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    res.status = failErrno(errno, "fork");
    ::close(devnull);
    cleanup();
    return res;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0] >= 0 ? in[0] : devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    // dup2 onto the same number leaves close-on-exec set (a descriptor
    // opened above may itself be 0, 1 or 2).
    for (int fd = 0; fd < 3; ++fd) ::fcntl(fd, F_SETFD, 0);
    // Signals the parent ignores must not stay ignored in the tool.
    ::signal(SIGPIPE, SIG_DFL);
    int e = 0;
    if (!cmd.dir.empty() && ::chdir(cmd.dir.c_str()) != 0) {
      e = errno;
    } else {
      e = plan.exec();
    }
    (void)!::write(errp[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(devnull);
  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins
  closeFd(out[1]);
  closeFd(errp[1]);
  closeFd(in[0]);

  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(errp[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  closeFd(errp[0]);
  if (n == sizeof execErr) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    cleanup();
    res.status = failErrno(execErr, fmt::format("exec {}", quote(cmd.program)));
    return res;
  }

  if (in[1] >= 0) {
    // Feed the input without blocking the output drain for long inputs.
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  size_t inPos = 0;
  bool killed = false;
  char buf[65536];
  while (out[0] >= 0) {
    pollfd fds[2];
    int nfds = 0;
    fds[nfds++] = {out[0], POLLIN, 0};
    if (in[1] >= 0) fds[nfds++] = {in[1], POLLOUT, 0};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining(std::chrono::milliseconds(100)));
    int r = ::poll(fds, nfds, static_cast<int>(wait.count()));
    if (r < 0 && errno != EINTR) break;
    if (!killed && ctx.done()) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (r <= 0) continue;
    if (nfds > 1 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = writeInput(in[1], cmd.input.data() + inPos, cmd.input.size() - inPos);
      if (w > 0) inPos += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || inPos == cmd.input.size()) closeFd(in[1]);
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::read(out[0], buf, sizeof buf);
      if (got > 0) res.output.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR) closeFd(out[0]);
    }
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  cleanup();
  if (killed) {
    res.status = fail(ctx.err());
    return res;
  }
  if (WIFEXITED(st)) {
    res.exitCode = WEXITSTATUS(st);
    if (res.exitCode != 0) res.status = failf("exit status {}", res.exitCode);
  } else if (WIFSIGNALED(st)) {
    // "signal: killed", "signal: terminated": lower case like every message.
    std::string name = strsignal(WTERMSIG(st));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    res.status = failf("signal: {}", name);
  }
  return res;
}

CommandRunner& defaultRunner() {
  static ExecRunner runner;
  return runner;
}

bool isExecutable(const std::string& path, bool requireRegular) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (requireRegular ? !S_ISREG(st.st_mode) : S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

Result<std::string> lookPath(std::string_view name, std::string_view searchPath) {
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (isExecutable(p, false)) return p;
    return failf("exec: \"{}\": permission denied or not found", name);
  }
  for (std::string dir : split(searchPath, ':')) {
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (!isExecutable(candidate, false)) continue;
    // A program found through a relative entry depends on where we happen
    // to run; refuse it rather than run something planted there.
    if (candidate.front() != '/') {
      return failf("exec: \"{}\": cannot run executable found relative to current directory", name);
    }
    return candidate;
  }
  return failf("exec: \"{}\": executable file not found in $PATH", name);
}

}  // namespace kiln::platform
