// A point where the code under test waits until the test lets it go: the
// test learns how many have arrived, then opens it for all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/context.h"

namespace kiln::test {

class Latch {
 public:
  // Waits until the latch opens or `ctx` ends.
  void enterAndWait(const Context& ctx = Context::background()) {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    while (!open_ && !ctx.done()) cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  // True once `n` callers have arrived (within `limit`).
  bool waitInside(int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return inside_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

}  // namespace kiln::test
