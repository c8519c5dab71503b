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
#include <optional>

#include "core/fd.h"
#include "core/text.h"
#include "platform/descriptors.h"
#include "platform/process.h"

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
    // Pending, so sigwait takes it at once (and is there on every system).
    sigemptyset(&pending);
    int sig = 0;
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) (void)::sigwait(&pipeOnly, &sig);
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
  auto out = makePipe();
  if (!out) {
    res.status = fail(std::move(out).error());
    return res;
  }
  std::optional<Pipe> in;
  if (!cmd.input.empty()) {
    auto p = makePipe();
    if (!p) {
      res.status = fail(std::move(p).error());
      return res;
    }
    in = std::move(*p);
  }

  // The tool leads a process group of its own: an ended context kills it
  // and everything it started.
  auto pid = spawn({.program = cmd.program,
                    .args = cmd.args,
                    .outputFd = out->write.get(),
                    .newSession = false,
                    .env = cmd.env,
                    .inputFd = in ? in->read.get() : -1,
                    .dir = cmd.dir,
                    .newProcessGroup = true});
  if (!pid) {
    res.status = fail(std::move(pid).error());
    return res;
  }
  out->write.reset();
  if (in) in->read.reset();

  UniqueFd output = std::move(out->read);
  UniqueFd input = in ? std::move(in->write) : UniqueFd();
  if (input.valid()) {
    // Feed the input without blocking the output drain for long inputs.
    ::fcntl(input.get(), F_SETFL, O_NONBLOCK);
  }
  size_t inPos = 0;
  bool killed = false;
  char buf[65536];
  while (output.valid()) {
    pollfd fds[2];
    int nfds = 0;
    fds[nfds++] = {output.get(), POLLIN, 0};
    if (input.valid()) fds[nfds++] = {input.get(), POLLOUT, 0};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining(std::chrono::milliseconds(100)));
    int r = ::poll(fds, nfds, static_cast<int>(wait.count()));
    if (r < 0 && errno != EINTR) break;
    if (!killed && ctx.done()) {
      ::kill(-*pid, SIGKILL);
      ::kill(*pid, SIGKILL);
      killed = true;
    }
    if (r <= 0) continue;
    if (nfds > 1 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = writeInput(input.get(), cmd.input.data() + inPos, cmd.input.size() - inPos);
      if (w > 0) inPos += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || inPos == cmd.input.size()) input.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::read(output.get(), buf, sizeof buf);
      if (got > 0) res.output.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR) output.reset();
    }
  }
  int st = 0;
  while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {}
  if (killed) {
    res.status = fail(ctx.err());
    return res;
  }
  if (WIFEXITED(st)) res.exitCode = WEXITSTATUS(st);
  res.status = exitStatus(st);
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
