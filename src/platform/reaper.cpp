/*
 * Collects exited children with non-blocking waitpid calls, from a background thread or directly
 * through reap. track adds a PID and wakes the thread, which sweeps the set once per interval and
 * sleeps without a timeout while it is empty. mu_ guards the set, the stop flag and the thread's
 * start.
 */
#include "platform/reaper.h"

#include <sys/wait.h>

#include <cerrno>
#include <vector>

namespace kiln::platform {

Reaper::Reaper(std::chrono::milliseconds interval) : interval_(interval) {}

Reaper::~Reaper() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The lock is released before joining, since run needs it to see stop_ and return.
  if (thread_.joinable()) thread_.join();
}

void Reaper::track(pid_t pid) {
  {
    std::lock_guard lk(mu_);
    children_.insert(pid);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

bool Reaper::reapLocked(pid_t pid) {
  if (!children_.contains(pid)) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  children_.erase(pid);  // reaped, or not our child after all (ECHILD)
  return true;
}

bool Reaper::reap(pid_t pid) {
  std::lock_guard lk(mu_);
  return reapLocked(pid);
}

std::size_t Reaper::tracked() const {
  std::lock_guard lk(mu_);
  return children_.size();
}

void Reaper::run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (children_.empty()) {
      cv_.wait(lk, [this] { return stop_ || !children_.empty(); });
      continue;
    }
    // Sweeps a copy, because reapLocked erases from children_.
    std::vector<pid_t> pids(children_.begin(), children_.end());
    for (pid_t pid : pids) reapLocked(pid);
    // Waiting releases mu_, which lets track and reap in. Only stop_ ends the wait early.
    cv_.wait_for(lk, interval_, [this] { return stop_; });
  }
}

}  // namespace kiln::platform
