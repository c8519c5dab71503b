#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/fd.h"
#include "core/text.h"

namespace kiln::platform {

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

Result<pid_t> spawn(const SpawnOptions& opts) {
  int errp[2];
  if (::pipe2(errp, O_CLOEXEC) != 0) return failErrno(errno, "pipe");
  UniqueFd errRead(errp[0]), errWrite(errp[1]);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(opts.program.c_str()));
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int n = static_cast<int>(opts.inherit.size());
  // The environment is built before fork: the child may only make
  // async-signal-safe calls.
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  if (!opts.env.empty()) {
    auto key = [](std::string_view kv) { return kv.substr(0, kv.find('=') + 1); };
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      bool replaced = false;
      for (const auto& o : opts.env) replaced = replaced || key(o) == key(kv);
      if (!replaced) envStore.emplace_back(kv);
    }
    envStore.insert(envStore.end(), opts.env.begin(), opts.env.end());
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = ::fork();
  if (pid < 0) return failErrno(errno, "fork");
  if (pid == 0) {
    auto die = [&] {
      int e = errno;
      (void)!::write(errp[1], &e, sizeof e);
      ::_exit(127);
    };
    if (opts.newSession && ::setsid() < 0) die();
    // Move the inherited descriptors above every target slot first, so that
    // placing them at 3, 4, ... never overwrites one not yet placed.
    std::vector<int> moved(n);
    for (int i = 0; i < n; ++i) {
      moved[i] = ::fcntl(opts.inherit[i], F_DUPFD_CLOEXEC, 3 + n + 1);
      if (moved[i] < 0) die();
    }
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull < 0) die();
    if (opts.terminalFd >= 0) {
      if (::ioctl(opts.terminalFd, TIOCSCTTY, 0) < 0) die();
      if (::dup2(opts.terminalFd, 0) < 0 || ::dup2(opts.terminalFd, 1) < 0 || ::dup2(opts.terminalFd, 2) < 0) die();
    } else {
      int out = opts.outputFd >= 0 ? opts.outputFd : devnull;
      if (::dup2(devnull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) die();
    }
    for (int i = 0; i < n; ++i) {
      if (::dup2(moved[i], 3 + i) < 0) die();  // dup2 clears close-on-exec
    }
    // Everything else is closed on exec: descriptors of this process are
    // opened with O_CLOEXEC, and the few that are not must not leak either.
    for (int fd = 3 + n; fd < 1024; ++fd) {
      if (fd != errp[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (!envp.empty()) environ = envp.data();
    ::execvp(opts.program.c_str(), argv.data());
    die();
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
