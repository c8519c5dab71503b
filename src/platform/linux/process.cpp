/*
 * Identifies processes through /proc and socket credentials. processIdentity takes the start time
 * in clock ticks since boot, adds the boot time that bootTime finds, and joins the result to the
 * PID; socketPeerPid asks the kernel who is at the other end.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace kiln::platform {

namespace {

// Seconds since the epoch at which the system booted.
Result<long long> bootTime() {
  std::ifstream f("/proc/stat");
  std::string key;
  long long value;
  while (f >> key) {
    if (key == "btime" && (f >> value)) return value;
    // Skips the rest of the line so that the next word read is again the first of its line.
    f.ignore(1 << 20, '\n');
  }
  return fail("read /proc/stat: no btime");
}

}  // namespace

Result<std::string> processIdentity(pid_t pid) {
  if (pid <= 0) return failf("invalid pid {}", pid);
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  if (!f) return failErrno(ESRCH, fmt::format("read /proc/{}/stat", pid));
  std::string line;
  std::getline(f, line);
  // The command name (field 2) may hold spaces and parentheses: fields
  // resume after its last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return failf("parse /proc/{}/stat", pid);
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // Fields 3.. follow; the start time is field 22.
  for (int i = 3; i < 22; ++i) rest >> field;
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return failf("parse /proc/{}/stat", pid);
  long long boot = KILN_TRY(bootTime());
  const long hz = ::sysconf(_SC_CLK_TCK);
  long long secs = boot + static_cast<long long>(ticks / static_cast<unsigned long long>(hz));
  // With 100 ticks a second, 12345 ticks give 123 whole seconds and 45 left over, which is 450000
  // microseconds.
  long long micros = static_cast<long long>(ticks % static_cast<unsigned long long>(hz)) * 1000000 / hz;
  return fmt::format("{}:{}:{}", pid, secs, micros);
}

Result<pid_t> socketPeerPid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return failErrno(errno, "getsockopt SO_PEERCRED");
  }
  // The kernel reports PID 0 for a peer that is not visible in this PID namespace.
  if (cred.pid <= 0) return fail("socket peer has no process");
  return cred.pid;
}

}  // namespace kiln::platform
