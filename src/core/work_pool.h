// A bounded pool of threads for work that may block (a guest agent that
// does not answer, a screenshot, a disk, bcrypt), so that the threads that
// serve everything else never wait for it.
//
// Both the threads and the queue have a bound: past them submit() refuses
// at once and the caller answers "busy" instead of piling work up. Threads
// are started when work arrives and none is idle; a thread that cannot be
// started (a process or container task limit) is not an error as long as
// one thread runs, and refusal otherwise.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kiln {

class WorkPool {
 public:
  struct Options {
    unsigned threads = 16;  // at most this many run at once
    size_t queue = 256;     // waiting tasks beyond the running ones
  };

  explicit WorkPool(Options options);
  WorkPool() : WorkPool(Options{}) {}
  // Closes the pool (see close).
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `task`; false when the pool is closed, its queue is full, or no
  // thread could be started to run it. A task must not throw.
  bool submit(std::function<void()> task);

  // Refuses new tasks, runs the ones already queued and waits for every
  // thread to end.
  void close();

  // Threads started and not yet ended.
  size_t threads() const;
  // Tasks waiting for a thread.
  size_t queued() const;

 private:
  void run();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace kiln
