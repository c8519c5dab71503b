// Context: cancellation, deadline and logger for one operation, mirroring
// how long operations are bounded everywhere in kiln. A context is cheap to
// copy; derived contexts end when their parent ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/log.h"

namespace kiln {

extern const ErrorTag kCanceled;          // "context canceled"
extern const ErrorTag kDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that never ends, logging to the global logger.
  static Context background();

  // A child that ends when `cancel` is called or the parent ends.
  std::pair<Context, std::function<void()>> withCancel() const;
  // A child that also ends at `deadline` (or the parent's, if earlier).
  std::pair<Context, std::function<void()>> withDeadline(Clock::time_point deadline) const;
  std::pair<Context, std::function<void()>> withTimeout(Clock::duration timeout) const;
  // The same cancellation with another logger.
  Context withLogger(Logger logger) const;

  // True once cancelled or past the deadline.
  bool done() const;
  // Why the context ended ("context canceled" / "context deadline
  // exceeded"); an empty error while it has not.
  Error err() const;
  // The context's error as a failed status, or success while it runs.
  Status check() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for `d` or until the context ends; true when it ended.
  bool sleepFor(Clock::duration d) const;
  // Time left until the deadline, capped at `cap`.
  Clock::duration remaining(Clock::duration cap) const;

  const Logger& logger() const { return logger_; }

  struct State;

 private:
  Context(std::shared_ptr<State> state, Logger logger)
      : state_(std::move(state)), logger_(std::move(logger)) {}
  std::pair<Context, std::function<void()>> derive(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<State> state_;
  Logger logger_;
};

}  // namespace kiln
