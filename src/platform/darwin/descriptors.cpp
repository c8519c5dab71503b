#include "platform/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kiln::platform {

namespace {

// macOS cannot create a pipe or a socket close-on-exec: the flag is set
// right after creation. A fork in another thread between the two calls may
// see the descriptor without it; spawn's sweep (closeOnExecFrom) keeps such
// a descriptor out of the programs kiln starts.
Status setCloseOnExec(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return failErrno(errno, "fcntl FD_CLOEXEC");
  return {};
}

}  // namespace

Result<Pipe> makePipe() {
  int p[2];
  if (::pipe(p) != 0) return failErrno(errno, "pipe");
  Pipe pipe{UniqueFd(p[0]), UniqueFd(p[1])};
  KILN_TRY(setCloseOnExec(p[0]));
  KILN_TRY(setCloseOnExec(p[1]));
  return pipe;
}

Result<SocketPair> makeSocketPair() {
  int p[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, p) != 0) return failErrno(errno, "socketpair");
  SocketPair pair{UniqueFd(p[0]), UniqueFd(p[1])};
  KILN_TRY(setCloseOnExec(p[0]));
  KILN_TRY(setCloseOnExec(p[1]));
  return pair;
}

int descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > INT_MAX) return OPEN_MAX;
  return static_cast<int>(rl.rlim_cur);
}

void closeOnExecFrom(int first, int limit) noexcept {
  for (int fd = first; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace kiln::platform
