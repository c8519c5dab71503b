#include "core/work_pool.h"

#include <system_error>

namespace kiln {

WorkPool::WorkPool(Options options) : options_(options) {}

WorkPool::~WorkPool() { close(); }

bool WorkPool::submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  // Waiting tasks are bounded; an idle thread takes the task at once.
  if (queue_.size() >= idle_ + options_.queue) return false;
  if (idle_ <= queue_.size() && threads_.size() < options_.threads) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Out of threads for now: the ones running take the task, if any.
      if (threads_.empty()) return false;
    }
  }
  queue_.push_back(std::move(task));
  cv_.notify_one();
  return true;
}

void WorkPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // closed and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
}

void WorkPool::close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

size_t WorkPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t WorkPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace kiln
