// Collecting the exit of children a component started and does not wait
// for itself (QEMU processes, port workers), so none is left a zombie.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>

namespace kiln::platform {

// Collects exited children of this process that it was asked to track.
// One thread, started with the first tracked child and stopped (joined) on
// destruction; it polls the tracked children every `interval`.
class Reaper {
 public:
  explicit Reaper(std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  void track(pid_t pid);
  // Reaps `pid` now if it is a tracked child that has exited. True when the
  // child is gone (reaped now or earlier, or never tracked).
  bool reap(pid_t pid);
  // Number of tracked children not yet reaped.
  std::size_t tracked() const;

 private:
  void run();
  bool reapLocked(pid_t pid);

  const std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<pid_t> children_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kiln::platform
