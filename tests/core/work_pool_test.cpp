// The bounded pool for blocking work: its bounds, its lazily started
// threads, what close does, and a process that cannot start a thread.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "core/work_pool.h"
#include "support/latch.h"
#include "support/task_limit.h"

namespace kiln {
namespace {

using namespace std::chrono_literals;

TEST(WorkPool, RunsUpToItsThreadsQueuesUpToItsBoundAndRefusesBeyond) {
  WorkPool pool({.threads = 2, .queue = 2});
  EXPECT_EQ(pool.threads(), 0u) << "threads start with the work";
  test::Latch latch;
  std::atomic<int> done{0};
  auto task = [&] {
    latch.enterAndWait();
    ++done;
  };
  ASSERT_TRUE(pool.submit(task));
  ASSERT_TRUE(pool.submit(task));
  ASSERT_TRUE(latch.waitInside(2));
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_TRUE(pool.submit(task));
  EXPECT_TRUE(pool.submit(task));
  EXPECT_EQ(pool.queued(), 2u);
  EXPECT_FALSE(pool.submit(task)) << "past the queue's bound";
  EXPECT_EQ(pool.threads(), 2u) << "never more threads than the bound";
  latch.release();
  // Close runs what was queued before it returns.
  pool.close();
  EXPECT_EQ(done.load(), 4);
  EXPECT_FALSE(pool.submit(task)) << "closed";
}

TEST(WorkPool, IdleThreadsAreReused) {
  WorkPool pool({.threads = 8, .queue = 8});
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.submit([&] { ran = true; }));
    for (int k = 0; k < 500 && !ran; ++k) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(ran);
  }
  EXPECT_LE(pool.threads(), 2u);
}

// A process that may not start another thread (a container's task limit)
// gets a refusal, not an exception that ends it.
TEST(WorkPool, RefusesWhenNoThreadCanStart) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char b;
    if (::read(go[0], &b, 1) != 1) ::_exit(3);
    WorkPool pool({.threads = 4, .queue = 4});
    bool accepted = pool.submit([] {});
    ::_exit(accepted ? 1 : 0);
  }
  ::close(go[0]);
  {
    // One task: the child itself, and no thread more.
    test::TaskLimit limit(child, 1);
    bool applied = limit.applied();
    (void)!::write(go[1], "x", 1);
    ::close(go[1]);
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    if (!applied) GTEST_SKIP() << "no pids cgroup can be made on this machine";
    ASSERT_TRUE(WIFEXITED(st)) << "the child died of signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the pool accepted work it had no thread for";
  }
}

}  // namespace
}  // namespace kiln
