#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/socket.h"

namespace kiln::platform {

Result<UniqueFd> openUnixSocket(bool nonBlocking) {
  // No socket type flags here: close-on-exec and non-blocking are set after
  // creation (spawn's descriptor sweep covers the moment in between).
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid()) return failErrno(errno, "socket");
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return failErrno(errno, "fcntl FD_CLOEXEC");
  if (nonBlocking) {
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return failErrno(errno, "fcntl O_NONBLOCK");
  }
  return fd;
}

bool isUnixSocket(int fd) {
  // No socket option names the domain here: the family of the socket's own
  // address tells.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_UNIX;
}

}  // namespace kiln::platform
