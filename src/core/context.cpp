/*
 * Carries cancellation and an optional deadline from parent to derived contexts. Copies share one
 * State; deriving makes a new one that the parent lists by weak reference, so cancelling runs
 * downwards. No timer enforces a deadline: it is inherited on derivation and compared with the
 * clock when asked. It is fixed before the State is shared, which is why some readers take no
 * lock.
 */
#include "core/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace kiln {

const ErrorTag kCanceled{"context canceled", ErrorKind::Unavailable};
const ErrorTag kDeadlineExceeded{"context deadline exceeded", ErrorKind::Unavailable};

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      // The first call sets the flag and later ones return here. Children are taken out under the
      // lock but cancelled after its release, so no two State mutexes are held at once.
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel();
    }
  }
};

Context Context::background() {
  return Context(std::make_shared<State>(), Logger::global());
}

std::pair<Context, std::function<void()>> Context::derive(
    std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  // The earlier deadline wins: under a parent ending in 5 s, asking for 10 s still gives 5 s.
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  bool parentCanceled;
  {
    std::lock_guard lock(state_->mu);
    parentCanceled = state_->canceled;
    if (!parentCanceled) {
      // Drop references to children that are gone so long-lived parents do
      // not accumulate them.
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  // A cancelled parent has already handed over its child list, so a child added now would never be
  // reached.
  if (parentCanceled) child->cancel();
  std::weak_ptr<State> weak = child;
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->cancel();
  };
  return {Context(child, logger_), cancel};
}

std::pair<Context, std::function<void()>> Context::withCancel() const { return derive(std::nullopt); }

std::pair<Context, std::function<void()>> Context::withDeadline(Clock::time_point deadline) const {
  return derive(deadline);
}

std::pair<Context, std::function<void()>> Context::withTimeout(Clock::duration timeout) const {
  return derive(Clock::now() + timeout);
}

Context Context::withLogger(Logger logger) const { return Context(state_, std::move(logger)); }

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->canceled || (state_->deadline && Clock::now() >= *state_->deadline);
}

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  if (state_->canceled) return Error("context canceled", &kCanceled);
  if (state_->deadline && Clock::now() >= *state_->deadline)
    return Error("context deadline exceeded", &kDeadlineExceeded);
  return Error();
}

Status Context::check() const {
  if (!done()) return {};
  return fail(err());
}

std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }

bool Context::sleepFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  auto until = Clock::now() + d;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  // The flag is tested before waiting and after each wakeup, so a context cancelled earlier
  // returns at once.
  state_->cv.wait_until(lock, until, [&] { return state_->canceled; });
  return state_->canceled || (state_->deadline && Clock::now() >= *state_->deadline);
}

Clock::duration Context::remaining(Clock::duration cap) const {
  if (!state_->deadline) return cap;
  // With a cap of 10 s, 3 s left gives 3 s and a passed deadline gives zero.
  auto left = *state_->deadline - Clock::now();
  if (left < Clock::duration::zero()) return Clock::duration::zero();
  return left < cap ? left : cap;
}

}  // namespace kiln
