/*
 * Turns wait statuses into messages, probes processes, finds the user's shell, and opens and sizes
 * pseudo-terminals. The functions keep no state between calls; setTerminalSize works on the
 * primary side that openPseudoTerminal returns.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "core/fd.h"

namespace kiln::platform {

Status exitStatus(int st) {
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return {};
    return failf("exit status {}", WEXITSTATUS(st));
  }
  if (WIFSIGNALED(st)) {
    // "signal: killed", "signal: terminated": lower case like every message.
    std::string name = strsignal(WTERMSIG(st));
    // tolower is undefined for negative values, hence the cast to unsigned char.
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return failf("signal: {}", name);
  }
  // Reached for a status that is neither an exit nor a death by signal, such as a stopped child.
  return failf("wait status {}", st);
}

bool processAlive(pid_t pid) {
  // kill gives zero and negative PIDs a different meaning, addressing process groups, so they
  // never reach it.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string userShell() {
  const char* env = std::getenv("SHELL");
  if (env != nullptr && *env != '\0') return env;
  passwd pw{};
  passwd* found = nullptr;
  // The strings in pw point into this buffer, so it must live until the shell is copied into the
  // result.
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && *found->pw_shell != '\0') {
    return found->pw_shell;
  }
  return "/bin/sh";
}

Result<PseudoTerminal> openPseudoTerminal() {
  // UniqueFd closes the primary on each early return below.
  UniqueFd primary(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!primary.valid()) return failErrno(errno, "open pseudo-terminal");
  // Both calls must succeed before the secondary side can be opened.
  if (::grantpt(primary.get()) != 0 || ::unlockpt(primary.get()) != 0) return failErrno(errno, "unlock pseudo-terminal");
  char name[128];
  if (::ptsname_r(primary.get(), name, sizeof name) != 0) return failErrno(errno, "name pseudo-terminal");
  int secondary = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (secondary < 0) return failErrno(errno, fmt::format("open {}", name));
  // release ends the automatic closing: the caller now owns both plain descriptors.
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
