/*
 * Opens pipes and local socket pairs that are close-on-exec from the start, and marks whole ranges
 * of inherited descriptors the same way.
 */
#include "platform/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kiln::platform {

Result<Pipe> makePipe() {
  int p[2];
  // Setting the flag in the same call leaves no gap in which another thread's fork and exec could
  // inherit the ends.
  if (::pipe2(p, O_CLOEXEC) != 0) return failErrno(errno, "pipe");
  return Pipe{UniqueFd(p[0]), UniqueFd(p[1])};
}

Result<SocketPair> makeSocketPair() {
  int p[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return failErrno(errno, "socketpair");
  return SocketPair{UniqueFd(p[0]), UniqueFd(p[1])};
}

int descriptorLimit() {
  rlimit rl{};
  // An unlimited or oversized limit would not fit an int, so it becomes 1048576.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > INT_MAX) return 1 << 20;
  return static_cast<int>(rl.rlim_cur);
}

void closeOnExecFrom(int first, int limit) noexcept {
  // One call since Linux 5.11; the loop covers older kernels.
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Numbers that are not open just fail with EBADF, which is ignored. limit is exclusive and
  // bounds only this loop.
  for (int fd = first; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace kiln::platform
