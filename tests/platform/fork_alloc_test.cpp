// No allocation between fork and exec. The child of a multi-threaded
// process may only make async-signal-safe calls until it execs: another
// thread may have held the allocator's lock at the moment of the fork, and
// nobody releases it in the child. This program replaces malloc and its
// relatives (operator new goes through malloc) with wrappers around glibc's
// allocator that count every call made by a process other than the test's
// own, in memory shared with the children: a child's count stays visible
// after it has exec'd. Then it starts real children the ways kiln does and
// checks that none of them allocated.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "platform/command.h"
#include "platform/process.h"
#include "support/testsupport.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// Calls counted in processes other than `parent`; lives in a shared page.
struct ChildAllocations {
  pid_t parent = 0;
  std::atomic<long> calls{0};
};
ChildAllocations* gProbe = nullptr;

void noteCall() {
  if (gProbe != nullptr && ::getpid() != gProbe->parent) gProbe->calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  noteCall();
  return __libc_malloc(n);
}
void free(void* p) {
  if (p != nullptr) noteCall();
  __libc_free(p);
}
void* calloc(size_t count, size_t size) {
  noteCall();
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t n) {
  noteCall();
  return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
  noteCall();
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  noteCall();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  noteCall();
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"

namespace kiln::platform {
namespace {

class ForkAllocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    void* page = ::mmap(nullptr, sizeof(ChildAllocations), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    gProbe = new (page) ChildAllocations;
    gProbe->parent = ::getpid();
  }
  void TearDown() override {
    ChildAllocations* probe = gProbe;
    gProbe = nullptr;
    ::munmap(probe, sizeof(ChildAllocations));
  }
  long childCalls() const { return gProbe->calls.load(); }

  static int waitExit(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

// The probe itself: a child that allocates is seen, through operator new
// as well as malloc, and one that does not is not.
TEST_F(ForkAllocationTest, ProbeCountsAllocationsInAChild) {
  pid_t quiet = ::fork();
  ASSERT_GE(quiet, 0);
  if (quiet == 0) ::_exit(0);
  ASSERT_EQ(waitExit(quiet), 0);
  EXPECT_EQ(childCalls(), 0);

  pid_t noisy = ::fork();
  ASSERT_GE(noisy, 0);
  if (noisy == 0) {
    auto* v = new std::vector<int>(16);
    ::_exit(v->size() == 16 ? 0 : 1);
  }
  ASSERT_EQ(waitExit(noisy), 0);
  EXPECT_GE(childCalls(), 2) << "the vector object and its elements";

  // The parent's own allocations are not counted.
  const long before = childCalls();
  std::string big(1 << 16, 'x');
  EXPECT_EQ(childCalls(), before);
}

// spawn from several threads at once, with everything a VM or console start
// uses: inherited descriptors, environment entries, arguments, a name
// looked up on the search path, an output file or a terminal.
TEST_F(ForkAllocationTest, SpawnedChildrenDoNotAllocate) {
  test::TempDir tmp;
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::atomic<int> failures{0};
  std::vector<std::string> problems(kThreads);
  auto note = [&](int t, std::string what) {
    ++failures;
    if (problems[t].empty()) problems[t] = std::move(what);
  };
  auto worker = [&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      int a[2], b[2];
      if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) return note(t, "pipe");
      UniqueFd aRead(a[0]), aWrite(a[1]), bRead(b[0]), bWrite(b[1]);
      const std::string log = tmp.join("out-" + std::to_string(t) + "-" + std::to_string(round));
      UniqueFd out(::open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
      auto pid = spawn({.program = "sh",
                        .args = {"-c", "printf '%s|%s' \"$KILN_PROBE\" \"$1\" >&3; printf B >&4; echo done", "sh",
                                 "argument " + std::to_string(round)},
                        .outputFd = out.get(),
                        .inherit = {aWrite.get(), bWrite.get()},
                        .env = {"KILN_PROBE=thread " + std::to_string(t)}});
      if (!pid) return note(t, pid.error().message());
      aWrite.reset();
      bWrite.reset();
      if (waitExit(*pid) != 0) return note(t, "child failed");
      char buf[64] = {};
      ssize_t n = ::read(aRead.get(), buf, sizeof buf - 1);
      const std::string want = "thread " + std::to_string(t) + "|argument " + std::to_string(round);
      if (n < 0 || std::string(buf, static_cast<size_t>(n)) != want) {
        return note(t, "descriptor 3: " + std::string(buf));
      }
      if (::read(bRead.get(), buf, sizeof buf) != 1 || buf[0] != 'B') return note(t, "descriptor 4");
      if (test::readText(log) != "done\n") return note(t, "output: " + test::readText(log));
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << ::testing::PrintToString(problems);

  // A terminal: the child's standard streams and controlling terminal.
  auto pty = openPseudoTerminal();
  ASSERT_TRUE(pty) << pty.error().message();
  UniqueFd primary(pty->primary), secondary(pty->secondary);
  auto pid = spawn({.program = "/bin/sh",
                    .args = {"-c", "test -t 0 && test -t 1 && printf 'on a terminal %s' \"$KILN_PROBE\""},
                    .terminalFd = secondary.get(),
                    .env = {"KILN_PROBE=yes"}});
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(waitExit(*pid), 0);
  char buf[128] = {};
  ssize_t n = ::read(primary.get(), buf, sizeof buf - 1);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "on a terminal yes");

  // A program that does not exist: the child reports the failure and exits.
  auto missing = spawn({.program = "kiln-no-such-program", .inherit = {primary.get()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec \"kiln-no-such-program\": no such file or directory");

  EXPECT_EQ(childCalls(), 0) << "allocations in forked children before exec";
}

// The command runner: input, environment, working directory, a name on the
// search path, and a failed start.
TEST_F(ForkAllocationTest, CommandRunnerChildrenDoNotAllocate) {
  test::TempDir tmp;
  ExecRunner runner;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        Command cmd{"sh", {"-c", "read line; echo \"$line $KILN_PROBE $1\"; pwd", "sh", std::to_string(round)}};
        cmd.env = {"KILN_PROBE=" + std::to_string(t)};
        cmd.input = "input\n";
        cmd.dir = tmp.path();
        auto r = runner.run(Context::background(), cmd);
        const std::string want = "input " + std::to_string(t) + " " + std::to_string(round) + "\n";
        if (!r.status || !r.output.starts_with(want)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  auto missing = runner.run(Context::background(), Command{"kiln-no-such-tool", {"--version"}});
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(), "exec \"kiln-no-such-tool\": no such file or directory");
  auto badDir = runner.run(Context::background(), Command{"true", {}, {}, {}, tmp.join("missing")});
  EXPECT_FALSE(badDir.status);

  EXPECT_EQ(childCalls(), 0) << "allocations in forked children before exec";
}

}  // namespace
}  // namespace kiln::platform
