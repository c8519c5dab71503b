// Checks that an operation waiting for a lock the test holds gives up when
// its caller's context ends, without hanging the test when it does not.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/error.h"

namespace kiln::test {

// Runs `op` with a context that ends after `deadline` and expects it to fail
// with the deadline's error within `bound`. An operation still waiting
// after `bound` is a failure: `release` is then called to free the lock so
// the operation (and the test) can end, and false is returned so the
// caller knows the lock is no longer held.
inline bool expectGivesUpWaiting(const std::function<Status(const Context&)>& op, const std::function<void()>& release,
                                 std::chrono::milliseconds deadline = std::chrono::milliseconds(200),
                                 std::chrono::milliseconds bound = std::chrono::seconds(2)) {
  auto [ctx, cancel] = Context::background().withTimeout(deadline);
  std::packaged_task<Status()> task([&op, ctx = ctx] { return op(ctx); });
  std::future<Status> done = task.get_future();
  std::thread runner(std::move(task));
  const bool inTime = done.wait_for(bound) == std::future_status::ready;
  if (!inTime) {
    ADD_FAILURE() << "still waiting for the lock " << bound.count() << " ms after a " << deadline.count()
                  << " ms deadline";
    release();
  }
  runner.join();
  cancel();
  Status st = done.get();
  EXPECT_FALSE(st) << "succeeded while the lock was held";
  if (!st) {
    EXPECT_TRUE(st.error().is(&kDeadlineExceeded)) << st.error().message();
  }
  return inTime;
}

}  // namespace kiln::test
