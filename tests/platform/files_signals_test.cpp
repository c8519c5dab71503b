// The platform's file times and stop signals, the parts whose system
// interfaces differ between Linux and macOS.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/signals.h"
#include "support/testsupport.h"

namespace kiln::platform {
namespace {

using namespace std::chrono_literals;

TEST(FileTimes, AreTheFilesOwnToTheNanosecond) {
  test::TempDir dir;
  const std::string path = dir.join("f");
  test::writeText(path, "x");
  const timespec times[2] = {{1600000000, 5}, {1700000000, 123456789}};  // access, modification
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const FileTimes t = fileTimes(st);
  EXPECT_EQ(t.modifiedNs, 1700000000123456789LL);
  // The status change is now (setting the times changed it), not the
  // modification time that was set.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(t.changedNs, now);
  EXPECT_GT(t.changedNs, now - std::chrono::nanoseconds(60s).count());
}

TEST(StopSignals, TakesABlockedSignalAndTimesOutWithoutOne) {
  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  {
    StopSignals signals;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(signals.wait(50ms), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    // Sent to this thread, which blocks it: pending until taken.
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
    EXPECT_EQ(signals.wait(1s), SIGTERM);
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGINT), 0);
    EXPECT_EQ(signals.wait(1s), SIGINT);
    EXPECT_EQ(signals.wait(10ms), 0) << "each signal is taken once";
  }
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM)) << "the mask comes back";
}

}  // namespace
}  // namespace kiln::platform
