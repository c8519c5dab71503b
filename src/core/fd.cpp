/*
 * Descriptor I/O that carries on after interrupted calls, and the closing rules of UniqueFd.
 */
#include "core/fd.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kiln {

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno(errno, "write");
    }
    // If 3 of 10 bytes were taken, the next pass writes the remaining 7.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<bool> waitFd(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    // poll() takes milliseconds: the time left rounded up, -1 for no limit.
    int timeout = -1;
    if (deadline) {
      // Worked out anew on each pass, so interrupted waits do not extend the deadline.
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      // Rounding down would turn 0.4 ms into 0 and spin until the deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return failErrno(errno, "poll");
  }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // release() empties the source first, leaving one owner to close the descriptor.
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace kiln
