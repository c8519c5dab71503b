// File descriptor helpers shared by everything that does its own I/O.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace kiln {

// Writes all of `data`, retrying short writes and interrupted calls.
// Failure keeps the errno.
Status writeAll(int fd, std::string_view data);

// Waits until `fd` is ready for `events` (poll flags) or `deadline` has
// passed (nullopt: no limit), retrying interrupted waits. True when ready,
// false at the deadline; failure keeps the errno.
Result<bool> waitFd(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline);

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace kiln
