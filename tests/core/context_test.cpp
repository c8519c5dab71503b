/*
 * Checks the life of a Context: how cancelling and deadlines end it, how that spreads to contexts
 * derived from it, and how sleepers notice. Each derivation returns a new context together with a
 * function that cancels it. An end travels downwards from parent to child and leaves parents and
 * siblings running, and a child takes over its parent's reason. The timing tests pair very long
 * sleeps with short bounds, so a missed wake-up shows as a failed check or a hang.
 */
#include "core/context.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace kiln {
namespace {

using namespace std::chrono_literals;

// Bounds for waits that should end at once: generous enough for a loaded
// two-core machine, far below the waits that would otherwise run out.
constexpr auto kPrompt = 2s;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx = Context::background();
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(ctx.err().message(), "");
  EXPECT_TRUE(ctx.check());
  EXPECT_FALSE(ctx.deadline());
  // Without a deadline, remaining returns the limit it was given.
  EXPECT_EQ(ctx.remaining(5s), Clock::duration(5s));
  // sleepFor returns true when the context ended and false when the full time passed.
  EXPECT_FALSE(ctx.sleepFor(1ms));
}

TEST(ContextTest, CancelEndsTheContextAndEveryDescendant) {
  Context root = Context::background();
  auto [parent, cancelParent] = root.withCancel();
  auto [child, cancelChild] = parent.withCancel();
  auto [timed, cancelTimed] = child.withTimeout(1h);
  auto [grandchild, cancelGrandchild] = timed.withCancel();
  // A context derived just to change its logger must still follow the cancellation of its
  // ancestors.
  Context relogged = grandchild.withLogger(Logger::global().withLevel(Level::Error));

  cancelParent();
  for (const Context* c : {&parent, &child, &timed, &grandchild, &relogged}) {
    EXPECT_TRUE(c->done());
    EXPECT_EQ(c->err().message(), "context canceled");
    EXPECT_TRUE(c->err().is(&kCanceled));
    ASSERT_FALSE(c->check());
    EXPECT_TRUE(c->check().error().is(&kCanceled));
  }
  EXPECT_FALSE(root.done());
  cancelChild();  // cancelling again is harmless
  cancelParent();
}

TEST(ContextTest, CancellingAChildLeavesTheParentRunning) {
  auto [parent, cancelParent] = Context::background().withCancel();
  auto [child, cancelChild] = parent.withCancel();
  auto [sibling, cancelSibling] = parent.withCancel();
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
}

TEST(ContextTest, ChildOfAnEndedParentIsDoneAtOnce) {
  auto [parent, cancel] = Context::background().withCancel();
  cancel();
  auto [child, cancelChild] = parent.withCancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().is(&kCanceled));
  // The reason is the parent's cancellation, even though this child has a timeout of its own.
  auto [timed, cancelTimed] = parent.withTimeout(1h);
  EXPECT_TRUE(timed.done());
  EXPECT_TRUE(timed.err().is(&kCanceled));
}

TEST(ContextTest, DeadlineEndsTheContext) {
  auto [ctx, cancel] = Context::background().withTimeout(500ms);
  ASSERT_TRUE(ctx.deadline());
  EXPECT_FALSE(ctx.done());
  // remaining gives the smaller of the limit and the time left. With at most 500 ms left, a limit
  // of 1h yields no more than 500 ms, a limit of 1ms yields exactly 1 ms, and after the deadline
  // the result is zero.
  EXPECT_GT(ctx.remaining(1h), Clock::duration::zero());
  EXPECT_LE(ctx.remaining(1h), Clock::duration(500ms));
  EXPECT_EQ(ctx.remaining(1ms), Clock::duration(1ms));

  auto start = Clock::now();
  EXPECT_TRUE(ctx.sleepFor(1h));  // ends at the deadline, not after an hour
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_GE(Clock::now(), *ctx.deadline());
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.err().is(&kDeadlineExceeded));
  EXPECT_FALSE(ctx.err().is(&kCanceled));
  EXPECT_EQ(ctx.remaining(1h), Clock::duration::zero());

  // Children of an expired context have expired too.
  auto [child, cancelChild] = ctx.withCancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().is(&kDeadlineExceeded));
}

// A child cannot outlast its parent: asking for 2h under a parent of 1h gives the parent's
// deadline, while 1min is kept because it is sooner.
TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  auto [parent, cancel] = Context::background().withTimeout(1h);
  auto [later, c1] = parent.withTimeout(2h);
  auto [sooner, c2] = parent.withTimeout(1min);
  auto [plain, c3] = parent.withCancel();
  EXPECT_EQ(*later.deadline(), *parent.deadline());
  EXPECT_LT(*sooner.deadline(), *parent.deadline());
  EXPECT_EQ(*plain.deadline(), *parent.deadline());
  // Ten minutes lies within the parent's hour, so the given time point is kept exactly.
  auto fixed = Clock::now() + 10min;
  auto [exact, c4] = parent.withDeadline(fixed);
  EXPECT_EQ(*exact.deadline(), fixed);
}

// The sleeper waits on the child while the parent is cancelled, so the wake-up has to reach down
// one level.
TEST(ContextTest, CancelWakesASleeperPromptly) {
  auto [parent, cancel] = Context::background().withCancel();
  auto [child, cancelChild] = parent.withTimeout(1h);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = Clock::now();
  bool ended = child.sleepFor(1h);
  auto took = Clock::now() - start;
  // The thread is joined before the checks, whatever the sleep returned.
  canceller.join();
  EXPECT_TRUE(ended);
  EXPECT_LT(took, kPrompt);
  EXPECT_TRUE(child.err().is(&kCanceled));
}

TEST(ContextTest, SleepForRunsItsTimeWhenNothingEnds) {
  auto [ctx, cancel] = Context::background().withTimeout(1h);
  auto start = Clock::now();
  EXPECT_FALSE(ctx.sleepFor(20ms));
  EXPECT_GE(Clock::now() - start, Clock::duration(20ms));
}

TEST(ContextTest, CancelOutlivingTheContextIsHarmless) {
  // Declared outside the block, so the function outlives the contexts it was made with.
  std::function<void()> cancel;
  {
    auto [ctx, c] = Context::background().withCancel();
    cancel = c;
  }
  cancel();
  SUCCEED();
}

}  // namespace
}  // namespace kiln
