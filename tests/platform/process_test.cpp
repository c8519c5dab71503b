#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/fd.h"
#include "platform/process.h"
#include "config/env_guard.h"
#include "support/testsupport.h"

namespace kiln::platform {
namespace {

// Kills and reaps what a test started, however the test ends.
struct ChildGuard {
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// SHELL first; without it the user's login shell (a host need not have the
// shell a developer uses), never a fixed path that may not exist.
TEST(UserShell, FromTheEnvironmentThenThePasswordDatabase) {
  {
    test::ScopedEnv shell("SHELL", "/bin/dash");
    EXPECT_EQ(userShell(), "/bin/dash");
  }
  test::ScopedEnv unset("SHELL", std::nullopt);
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  std::string expected = pw->pw_shell != nullptr && *pw->pw_shell != '\0' ? pw->pw_shell : "/bin/sh";
  EXPECT_EQ(userShell(), expected);
  EXPECT_EQ(::access(userShell().c_str(), X_OK), 0) << userShell();
}

TEST(ProcessIdentity, NamesThePidAndItsStartTime) {
  auto self = processIdentity(::getpid());
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->rfind(std::to_string(::getpid()) + ":", 0), 0u) << *self;
  // Stable for the same process.
  EXPECT_EQ(*processIdentity(::getpid()), *self);

  // A process started later has a later (or equal-second, different) start.
  auto r = spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(r) << r.error().message();
  ChildGuard child{*r};
  auto other = processIdentity(*r);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *self);
  auto secs = [](const std::string& id) { return std::stoll(id.substr(id.find(':') + 1)); };
  EXPECT_GE(secs(*other), secs(*self));
  EXPECT_NEAR(static_cast<double>(secs(*other)), static_cast<double>(::time(nullptr)), 5);

  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  EXPECT_FALSE(processIdentity(child.pid));
  EXPECT_FALSE(processAlive(child.pid));
  child.pid = -1;
}

TEST(ProcessAlive, Cases) {
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
  EXPECT_TRUE(processAlive(::getpid()));
  EXPECT_TRUE(processAlive(1));  // exists; maybe not ours to signal
}

TEST(SocketPeerPid, ReportsTheServingProcess) {
  test::TempDir tmp;
  std::string path = tmp.join("s.sock");
  // A child process creates and serves the socket (as QEMU does); the
  // client asks who it is.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 1) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    int c = ::accept(l, nullptr, nullptr);
    ::sleep(5);
    ::_exit(c >= 0 ? 0 : 1);
  }
  ChildGuard child{pid};
  ::close(ready[1]);
  char x;
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  ::close(ready[0]);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto peer = socketPeerPid(fd.get());
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(*peer, child.pid);
}

TEST(Spawn, InheritedDescriptorsLandAtThreeAndUpInANewSession) {
  test::TempDir tmp;
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  UniqueFd aRead(a[0]), aWrite(a[1]), bRead(b[0]), bWrite(b[1]);
  UniqueFd log(::open(tmp.join("out.log").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
  // The child writes "A" to descriptor 3 and "B" to 4, its session ID to
  // the log, and checks that nothing else is open above 4.
  auto r = spawn({.program = "sh",
                  .args = {"-c",
                           "printf A >&3; printf B >&4; ps -o sid= -p $$; ls /proc/$$/fd; true"},
                  .outputFd = log.get(),
                  .inherit = {aWrite.get(), bWrite.get()}});
  ASSERT_TRUE(r) << r.error().message();
  int st = 0;
  ASSERT_EQ(::waitpid(*r, &st, 0), *r);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  aWrite.reset();
  bWrite.reset();
  char buf[8] = {};
  EXPECT_EQ(::read(aRead.get(), buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 'A');
  EXPECT_EQ(::read(bRead.get(), buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 'B');
  std::string out = test::readText(tmp.join("out.log"));
  EXPECT_EQ(std::stoi(out), *r) << "the child leads its own session: " << out;
  // The shell's own descriptors, listed outside a pipeline: a shell holds
  // a pipeline's pipes while it starts the stages.
  EXPECT_EQ(out.substr(out.find('\n') + 1), "0\n1\n2\n3\n4\n") << "no other descriptor leaks: " << out;
}

TEST(Spawn, StandardErrorGoesItsOwnWayWhenGiven) {
  test::TempDir tmp;
  UniqueFd out(::open(tmp.join("out").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
  UniqueFd err(::open(tmp.join("err").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
  for (bool separate : {true, false}) {
    auto r = spawn({.program = "sh",
                    .args = {"-c", "printf out; printf err >&2"},
                    .outputFd = out.get(),
                    .errorFd = separate ? err.get() : -1});
    ASSERT_TRUE(r) << r.error().message();
    int st = 0;
    ASSERT_EQ(::waitpid(*r, &st, 0), *r);
  }
  EXPECT_EQ(test::readText(tmp.join("out")), "outouterr");
  EXPECT_EQ(test::readText(tmp.join("err")), "err");
}

// The descriptors spawn opens for itself (/dev/null, the pipe that reports
// a failed start) take the lowest free numbers, which may be among the
// slots the inherited descriptors go to. A start that fails must still be
// reported, and an inherited pipe must not receive the report.
TEST(Spawn, FailureIsReportedWhenSpawnsOwnDescriptorsSitAmongTheSlots) {
  int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(lowest, 3);
  ::close(lowest);
  // Enough inherited descriptors, all numbered high, that slots 3, 4, ...
  // cover the next few free numbers.
  const int n = lowest + 2;
  std::vector<UniqueFd> reads, writes;
  std::vector<int> inherit;
  for (int i = 0; i < n; ++i) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    reads.emplace_back(::fcntl(p[0], F_DUPFD_CLOEXEC, 100));
    writes.emplace_back(::fcntl(p[1], F_DUPFD_CLOEXEC, 100));
    ::close(p[0]);
    ::close(p[1]);
    inherit.push_back(writes.back().get());
  }
  ASSERT_EQ(::fcntl(0, F_DUPFD_CLOEXEC, 3), lowest) << "the low numbers are free again";
  ::close(lowest);

  auto r = spawn({.program = "/nonexistent/qemu", .inherit = inherit});
  ASSERT_FALSE(r) << "started pid " << *r;
  EXPECT_EQ(r.error().message(), "exec \"/nonexistent/qemu\": no such file or directory");
  writes.clear();
  for (int i = 0; i < n; ++i) {
    char buf[8];
    EXPECT_EQ(::read(reads[i].get(), buf, sizeof buf), 0) << "inherited descriptor " << 3 + i << " got data";
  }
}

// Standard input and output may come from any descriptor, also from ones
// numbered like the slots they or the inherited ones go to.
TEST(Spawn, StandardStreamsFromAnyDescriptorAndAWorkingDirectory) {
  test::TempDir tmp;
  auto in = [] {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    return std::pair{UniqueFd(p[0]), UniqueFd(p[1])};
  }();
  UniqueFd log(::open(tmp.join("out.log").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(log.valid());
  ASSERT_EQ(::write(in.second.get(), "typed\n", 6), 6);
  in.second.reset();
  // Input and output also passed as inherited descriptors, in crossed order.
  auto r = spawn({.program = "sh",
                  .args = {"-c", "read line; echo \"$line $(pwd)\"; echo three >&3; read more <&4; echo \"[$more]\""},
                  .outputFd = log.get(),
                  .inherit = {log.get(), in.first.get()},
                  .newSession = false,
                  .inputFd = in.first.get(),
                  .dir = tmp.path(),
                  .newProcessGroup = true});
  ASSERT_TRUE(r) << r.error().message();
  ChildGuard child{*r};
  int st = 0;
  ASSERT_EQ(::waitpid(*r, &st, 0), *r);
  child.pid = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(test::readText(tmp.join("out.log")), "typed " + tmp.path() + "\nthree\n[]\n");

  // A directory that cannot be entered fails the start.
  auto bad = spawn({.program = "true", .dir = tmp.join("missing")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exec \"true\": no such file or directory");
}

TEST(Spawn, MissingProgramFailsAtOnce) {
  auto r = spawn({.program = "/nonexistent/qemu"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exec \"/nonexistent/qemu\": no such file or directory");
}

}  // namespace
}  // namespace kiln::platform
