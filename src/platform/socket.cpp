/*
 * Opens a client connection to a local socket under a deadline. connectUnix takes a new
 * non-blocking descriptor from openUnixSocket for each attempt, so waiting happens in poll or a
 * short sleep, not inside connect. One deadline, fixed before the loop, covers the attempts
 * together.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kiln::platform {

Result<UniqueFd> connectUnix(const std::string& path, std::chrono::steady_clock::duration timeout) {
  using Clock = std::chrono::steady_clock;
  const std::string what = "dial unix " + path;
  sockaddr_un addr{};
  // Staying below the array size leaves at least one zero byte of the zeroed addr after the copied
  // path, to terminate it.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return failf("{}: socket path is empty or too long", what);
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto deadline = Clock::now() + timeout;
  while (true) {
    UniqueFd fd = KILN_TRY_WRAP(openUnixSocket(true), what);
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      int n;
      do {
        // Recomputed after a signal, so interruptions cannot stretch the wait; a deadline already
        // past becomes 0 and poll returns at once.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      } while (n < 0 && errno == EINTR);
      if (n < 0) return failErrno(errno, what + ": connect");
      if (n == 0) return failf("{}: i/o timeout", what);
      int soErr = 0;
      socklen_t len = sizeof soErr;
      // Writable does not yet mean connected: SO_ERROR holds the outcome of the connect that
      // finished in the background.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      if (soErr != 0) return failErrno(soErr, what + ": connect");
      rc = 0;
    }
    if (rc == 0) {
      int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return failErrno(errno, what + ": fcntl");
      }
      return fd;
    }
    // A full backlog: try again until the deadline.
    if (errno != EAGAIN) return failErrno(errno, what + ": connect");
    if (Clock::now() >= deadline) return failf("{}: i/o timeout", what);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kiln::platform
