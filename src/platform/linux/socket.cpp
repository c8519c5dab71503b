/*
 * Creates Unix stream sockets and recognises descriptors that are Unix sockets.
 */
#include <sys/socket.h>

#include <cerrno>

#include "platform/socket.h"

namespace kiln::platform {

Result<UniqueFd> openUnixSocket(bool nonBlocking) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd.valid()) return failErrno(errno, "socket");
  return fd;
}

bool isUnixSocket(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  // The call fails for a descriptor that is closed or not a socket, which reads as false.
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

}  // namespace kiln::platform
