/*
 * Tells processes apart on macOS by pid and start time, and finds the process at the other end of
 * a local socket.
 */
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/un.h>

#include <cerrno>

#include "platform/process.h"

namespace kiln::platform {

Result<std::string> processIdentity(pid_t pid) {
  if (pid <= 0) return failf("invalid pid {}", pid);
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t len = sizeof info;
  if (::sysctl(mib, 4, &info, &len, nullptr, 0) != 0) return failErrno(errno, "sysctl kern.proc.pid");
  // For a pid that does not exist the call can succeed with no data, so an empty answer becomes
  // ESRCH.
  if (len == 0) return failErrno(ESRCH, "sysctl kern.proc.pid");
  const auto& start = info.kp_proc.p_starttime;
  // A reused pid gets a different start time: "412:1700000000:25".
  return fmt::format("{}:{}:{}", pid, static_cast<long long>(start.tv_sec), static_cast<long long>(start.tv_usec));
}

Result<pid_t> socketPeerPid(int fd) {
  pid_t pid = 0;
  socklen_t len = sizeof pid;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) != 0) {
    return failErrno(errno, "getsockopt LOCAL_PEERPID");
  }
  return pid;
}

}  // namespace kiln::platform
