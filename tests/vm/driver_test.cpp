// The Driver without QEMU: pure helpers, the reaper, PID identity checks
// against ordinary processes, and start failures driven by stand-in
// programs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "platform/process.h"
#include "storage/storage.h"
#include "support/lock_wait.h"
#include "support/testsupport.h"
#include "vm/driver.h"
#include "vm/driver_support.h"

namespace kiln::vm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::exists;

// Trailing line feeds are dropped before lines are counted, while leading and inner empty lines
// count as lines. So "a\n\nb" with a limit of 2 gives "\nb" (an empty line, then "b"), and "\nb"
// gives just "b" for a limit of 1 but the whole text for 2.
TEST(LogTail, KeepsTheLastLines) {
  EXPECT_EQ(logTail("", 20), "");
  EXPECT_EQ(logTail("\n\n", 20), "");
  EXPECT_EQ(logTail("one", 20), "one");
  EXPECT_EQ(logTail("one\ntwo\n\n", 20), "one\ntwo");
  EXPECT_EQ(logTail("a\nb\nc\n", 2), "b\nc");
  EXPECT_EQ(logTail("a\nb\nc", 3), "a\nb\nc");
  EXPECT_EQ(logTail("\nb", 1), "b");
  EXPECT_EQ(logTail("\nb", 2), "\nb");
  EXPECT_EQ(logTail("a\n\nb", 2), "\nb");
  std::string many;
  for (int i = 1; i <= 30; ++i) many += fmt::format("line {}\n", i);
  std::string want;
  for (int i = 11; i <= 30; ++i) want += fmt::format("{}line {}", i == 11 ? "" : "\n", i);
  EXPECT_EQ(logTail(many, 20), want);
}

// parsePID() only turns text into a number: 0 and -5 come back as values, although kill() would
// read them as process groups. Turning such numbers down is left to its callers;
// GarbagePIDFilesReadAsStopped checks that Status() does so.
TEST(ParsePID, DecimalTrimmed) {
  EXPECT_EQ(parsePID("1234").value(), 1234);
  EXPECT_EQ(parsePID(" 42\n").value(), 42);
  EXPECT_EQ(parsePID("0").value(), 0);
  EXPECT_EQ(parsePID("-5").value(), -5);
  EXPECT_FALSE(parsePID(""));
  EXPECT_FALSE(parsePID("12a"));
  EXPECT_FALSE(parsePID("0x10"));
  // Too large for a 32-bit pid_t: this has to be an error, since a wrapped number could name some
  // unrelated process.
  EXPECT_FALSE(parsePID("99999999999"));
}

TEST(Reaper, CollectsExitedChildren) {
  // With a short interval the reaper's own thread does the collecting, and the test only watches
  // tracked() fall to 0, for at most 250 * 20 ms = 5 s.
  Reaper reaper(20ms);
  platform::SpawnOptions opts;
  opts.program = "true";
  pid_t pid = platform::spawn(opts).value();
  reaper.track(pid);
  for (int i = 0; i < 250 && reaper.tracked() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reaper.tracked(), 0u);
  EXPECT_FALSE(testing::runningNotZombie(pid));
  // runningNotZombie() is false for a zombie too, so the waitpid() below is the real proof that
  // the child was collected: ECHILD means that no such child is left. errno is cleared first so
  // that the value seen comes from this call.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
  // Asking for a PID that was collected earlier still counts as success, so a caller need not know
  // whether the thread got there first.
  EXPECT_TRUE(reaper.reap(pid));
}

TEST(Reaper, ReapOnDemandAndNotBeforeExit) {
  Reaper reaper(10s);  // the thread would not get there in time
  platform::SpawnOptions opts;
  opts.program = "sleep";
  opts.args = {"0.3"};
  pid_t pid = platform::spawn(opts).value();
  reaper.track(pid);
  // Asked right after the spawn, well inside the child's 0.3 s, so false means that it has not
  // exited yet.
  EXPECT_FALSE(reaper.reap(pid));
  bool gone = false;
  // Polls for up to 100 * 50 ms = 5 s, far more than the 0.3 s needed, so that a loaded machine
  // does not fail the test. The loop stops at the first success.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(50ms);
    gone = reaper.reap(pid);
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(platform::processAlive(pid));
}

// A child process of the test (not of the Driver) that is reaped by its own
// thread, so that it disappears as soon as it exits.
class Child {
 public:
  // argv[0] is the program and must be there: at() throws on an empty list. The thread gets its
  // own copy of the PID but reaches exited_ through `this`, so the object must stay in place; the
  // atomic and the destructor rule out copies and moves.
  explicit Child(std::vector<std::string> argv) {
    platform::SpawnOptions opts;
    opts.program = argv.at(0);
    opts.args.assign(argv.begin() + 1, argv.end());
    pid_ = platform::spawn(opts).value();
    waiter_ = std::thread([pid = pid_, this] {
      int st;
      // A wait interrupted by a signal is retried; otherwise exited_ could be set while the child
      // still runs.
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      exited_ = true;
    });
  }
  // SIGKILL makes the thread's waitpid() return, so the join does not have to sit out a "sleep
  // 60". The join itself is required: destroying a std::thread that is still joinable ends the
  // whole test program.
  ~Child() {
    if (!exited_) ::kill(pid_, SIGKILL);
    waiter_.join();
  }
  pid_t pid() const { return pid_; }
  bool exited() const { return exited_; }

 private:
  pid_t pid_ = 0;
  // Set by the waiter thread once the child has been collected and read by the test's thread,
  // hence atomic.
  std::atomic<bool> exited_{false};
  std::thread waiter_;
};

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() : guard_(dir_.path()), driver_(dir_.join("run")) { guard_.watchPIDFile(driver_.pidPath("vm1")); }

  // The identity is taken as given, so a test can pair a live PID with an identity that belongs to
  // something else. A failed ASSERT in here returns from this helper only; the calling test
  // records the failure and carries on.
  void writePIDFiles(const std::string& id, pid_t pid, const std::string& identity) {
    ASSERT_TRUE(storage::EnsurePrivateDir(driver_.vmDir(id)));
    ASSERT_TRUE(storage::WriteFile(driver_.identityPath(id), identity, 0600));
    ASSERT_TRUE(storage::WriteFile(driver_.pidPath(id), std::to_string(pid), 0600));
  }

  // A stand-in for QEMU: a shell script in the test directory.
  std::string script(const std::string& name, const std::string& body) {
    // Run through its "#!" line, the script has this path in its command line, which is how guard_
    // finds it until it execs another program.
    std::string path = dir_.join(name);
    test::writeText(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  static qemu::Spec spec(const std::string& id) {
    qemu::Spec s;
    s.ID = id;
    s.Name = id;
    s.Firmware = "/nonexistent/firmware.fd";
    s.Accelerator = qemu::Accel::TCG;
    return s;
  }

  // The order of these members matters. guard_ and driver_ are built from dir_, and destruction
  // runs backwards: the Driver goes first, then the guard kills what is left while the PID files
  // can still be read, and the directory goes last.
  test::TempDir dir_;
  testing::ProcessGuard guard_;
  Driver driver_;
};

// Nothing has been created for "vm1" at this point, so the paths follow from the run directory and
// the ID alone.
TEST_F(DriverTest, PathsLiveInTheVMRunDirectory) {
  const std::string d = dir_.join("run") + "/vm1";
  EXPECT_EQ(driver_.pidPath("vm1"), d + "/qemu.pid");
  EXPECT_EQ(driver_.qmpPath("vm1"), d + "/qmp.sock");
  EXPECT_EQ(driver_.consolePath("vm1"), d + "/console.sock");
  EXPECT_EQ(driver_.qgaPath("vm1"), d + "/guest-agent.sock");
  EXPECT_EQ(driver_.SerialLogPath("vm1"), d + "/serial.log");
}

// Stopping what does not run is a success, so callers may repeat it. The IDs ".." and "a/b" would
// lead to another directory if used as a path component: Status(), which returns no error, calls
// such a VM stopped, while LockContext() fails.
TEST_F(DriverTest, NeverStartedVMIsStopped) {
  EXPECT_EQ(driver_.Status("vm1"), (VMStatus{Phase::Stopped, 0}));
  EXPECT_EQ(driver_.Status(".."), (VMStatus{Phase::Stopped, 0}));
  EXPECT_TRUE(driver_.Stop(Context::background(), "vm1", 1s));
  EXPECT_TRUE(driver_.ForceStop(Context::background(), "vm1"));
  EXPECT_TRUE(driver_.Shutdown(Context::background(), "vm1"));
  EXPECT_FALSE(driver_.LockContext(Context::background(), "a/b"));
}

// The empty string and "abc" do not parse, 0 and -3 parse but name no single process, and
// 2147483647 lies above the highest PID Linux gives out. No identity file is written, and a
// missing one skips the identity check, so the PID alone has to be turned down.
TEST_F(DriverTest, GarbagePIDFilesReadAsStopped) {
  for (std::string content : {"", "abc", "0", "-3", "2147483647"}) {
    ASSERT_TRUE(storage::EnsurePrivateDir(driver_.vmDir("vm1")));
    ASSERT_TRUE(storage::WriteFile(driver_.pidPath("vm1"), content, 0600));
    EXPECT_FALSE(driver_.Status("vm1").running()) << content;
  }
}

TEST_F(DriverTest, RecordedIdentityMakesAProcessTheVM) {
  // An ordinary process stands for the VM. The Driver did not start it, so it is Child's thread
  // that collects it after the signal further down.
  Child sleeper({"sleep", "60"});
  std::string identity = platform::processIdentity(sleeper.pid()).value();
  writePIDFiles("vm1", sleeper.pid(), identity);
  EXPECT_EQ(driver_.Status("vm1"), (VMStatus{Phase::Running, sleeper.pid()}));

  // A missing identity file skips the check.
  ASSERT_EQ(::unlink(driver_.identityPath("vm1").c_str()), 0);
  EXPECT_EQ(driver_.Status("vm1"), (VMStatus{Phase::Running, sleeper.pid()}));
  // ...but signalling then is refused, and the files stay.
  auto forced = driver_.ForceStop(Context::background(), "vm1");
  // Reporting on an unproven PID does no harm, but a signal could hit a stranger that was given
  // the same number, so signalling demands the identity.
  ASSERT_FALSE(forced);
  EXPECT_THAT(forced.error().message(), StartsWith("cannot safely signal VM without process identity: "));
  EXPECT_TRUE(exists(driver_.pidPath("vm1")));
  EXPECT_FALSE(sleeper.exited());

  // The identity file is still missing here. The lenient reading works in favour of caution: the
  // VM counts as running, and its hardware stays locked against changes.
  auto locked = driver_.LockStopped(Context::background(), "vm1");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is(&kVMRunning));
  EXPECT_EQ(locked.error().message(), "stop the VM before changing hardware");
  EXPECT_EQ(locked.error().kind(), ErrorKind::Conflict);

  // With the identity back, ForceStop ends it with SIGTERM.
  writePIDFiles("vm1", sleeper.pid(), identity);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(driver_.ForceStop(Context::background(), "vm1"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // no SIGKILL round needed
  // Child's thread collects the process in its own time, so right after ForceStop() it may be gone
  // or still be a zombie. Both pass; only a process that really runs fails.
  EXPECT_FALSE(platform::processAlive(sleeper.pid()) && testing::runningNotZombie(sleeper.pid()));
  EXPECT_FALSE(exists(driver_.pidPath("vm1")));
  EXPECT_FALSE(exists(driver_.identityPath("vm1")));
  EXPECT_TRUE(driver_.LockStopped(Context::background(), "vm1"));
}

TEST_F(DriverTest, AnotherProcessWithThePIDIsNeverSignalled) {
  Child sleeper({"sleep", "60"});
  std::string identity = platform::processIdentity(sleeper.pid()).value();
  // The text before the first colon is kept and the rest replaced, which gives an identity of the
  // same shape that does not match the live process.
  auto colon = identity.find(':');
  // Same PID, another start time.
  std::string other = identity.substr(0, colon) + ":12345:0";
  ASSERT_NE(other, identity);
  writePIDFiles("vm1", sleeper.pid(), other);
  // An identity that disagrees means stopped, unlike a missing one, which leaves the VM running.
  // Stop() and ForceStop() then have nothing to signal and succeed, clearing away the files.
  EXPECT_EQ(driver_.Status("vm1"), (VMStatus{Phase::Stopped, 0}));
  ASSERT_TRUE(driver_.Stop(Context::background(), "vm1", 1s));
  ASSERT_TRUE(driver_.ForceStop(Context::background(), "vm1"));
  // A signal takes effect a little later, so Child's thread gets 200 ms to notice a death before
  // exited() is asked.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sleeper.exited());
  EXPECT_TRUE(testing::runningNotZombie(sleeper.pid()));
  // The stale files are gone.
  EXPECT_FALSE(exists(driver_.pidPath("vm1")));
  EXPECT_FALSE(exists(driver_.identityPath("vm1")));
}

TEST_F(DriverTest, ImmediateExitReportsTheLogTail) {
  // A second Driver over the same run directory as driver_, so that the script can be given as its
  // program. The paths are equal, and guard_ therefore watches the right PID file.
  Driver driver(dir_.join("run"),
                {.qemuProgram = script("fake-qemu", "i=1\nwhile [ $i -le 30 ]; do echo \"err $i\"; i=$((i+1)); done\nexit 1\n")});
  auto st = driver.StartPreparedContext(Context::background(), "vm1", [] { return spec("vm1"); });
  ASSERT_FALSE(st);
  // The script prints "err 1" to "err 30". The message names the log file, then quotes its last 20
  // lines, 11 to 30, without a final line feed.
  std::string want = "qemu exited immediately; see " + driver.vmDir("vm1") + "/qemu.log\n";
  for (int i = 11; i <= 30; ++i) want += fmt::format("{}err {}", i == 11 ? "" : "\n", i);
  EXPECT_EQ(st.error().message(), want);
  // A start that fails after the launch has to take its PID files back, or later calls would find
  // the number of a process that has ended.
  EXPECT_FALSE(exists(driver.pidPath("vm1")));
  EXPECT_FALSE(exists(driver.identityPath("vm1")));
  EXPECT_FALSE(driver.Status("vm1").running());
}

TEST_F(DriverTest, StartRunsThePreparedSpecOnce) {
  // Each launch appends one line to this file before the script turns into "sleep", so the number
  // of lines is the number of launches.
  const std::string marker = dir_.join("args");
  Driver driver(dir_.join("run"),
                {.qemuProgram = script("fake-qemu", "echo \"$@\" >> " + marker + "\nexec sleep 60\n")});
  // Atomic because either of the two starting threads may be the one that runs the preparation.
  std::atomic<int> prepared{0};
  auto prepare = [&]() -> Result<qemu::Spec> {
    ++prepared;
    return spec("vm1");
  };
  VMStatus a, b;
  // Both threads start the same VM at once. One prepares and launches, the other must come back
  // with the status of that same process. An error becomes a default VMStatus, which shows up in
  // the checks on `a` and `b` below.
  std::thread t1([&] { a = driver.StartPreparedContext(Context::background(), "vm1", prepare).value_or(VMStatus{}); });
  std::thread t2([&] { b = driver.StartPreparedContext(Context::background(), "vm1", prepare).value_or(VMStatus{}); });
  t1.join();
  t2.join();
  EXPECT_EQ(prepared.load(), 1);
  ASSERT_TRUE(a.running());
  EXPECT_EQ(a, b);
  EXPECT_EQ(driver.Status("vm1"), a);
  // One line with its line feed splits into two pieces, the text and an empty rest, so 2 stands
  // for one launch; a second launch would give 3.
  EXPECT_EQ(split(test::readText(marker), '\n').size(), 2u) << "launched more than once";
  EXPECT_THAT(test::readText(marker), HasSubstr("-qmp unix:" + driver.qmpPath("vm1") + ",server,nowait"));
  // exec keeps the PID, so the number recorded for the shell is now that of "sleep". The recorded
  // identity has to survive the exec as well, or the Driver would stop recognising its own VM.
  EXPECT_EQ(storage::ReadFile(driver.pidPath("vm1")).value(), std::to_string(a.pid));
  EXPECT_EQ(storage::ReadFile(driver.identityPath("vm1")).value(), platform::processIdentity(a.pid).value());
  struct stat st {};
  ASSERT_EQ(::stat(driver.pidPath("vm1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The stand-in ignores nothing: ForceStop ends it and the reaper collects it.
  ASSERT_TRUE(driver.ForceStop(Context::background(), "vm1"));
  EXPECT_FALSE(testing::runningNotZombie(a.pid));
  EXPECT_FALSE(driver.Status("vm1").running());
  // ForceStop() may return while the process is still a zombie, which processAlive() counts as
  // alive. The reaper gets up to 50 * 50 ms = 2.5 s to collect it.
  for (int i = 0; i < 50 && platform::processAlive(a.pid); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(platform::processAlive(a.pid)) << "exited QEMU left as a zombie";
}

// The preparation's own error comes back unchanged. A prepared spec with another ID is refused
// because the lock and the paths of this start belong to "vm1".
TEST_F(DriverTest, PreparationErrorsEndTheStart) {
  auto failed = driver_.StartPreparedContext(Context::background(), "vm1",
                                             []() -> Result<qemu::Spec> { return fail("no disk"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no disk");
  auto changed = driver_.StartPreparedContext(Context::background(), "vm1", [] { return spec("vm2"); });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "prepared VM ID changed");
}

TEST_F(DriverTest, BridgeInterfaceFailsCleanly) {
  const std::string marker = dir_.join("launched");
  // No port workers are given to this Driver, which is what makes the bridge unavailable. The
  // script would create the marker before anything else, so a missing marker shows that it was not
  // launched.
  Driver driver(dir_.join("run"), {.qemuProgram = script("fake-qemu", "touch " + marker + "\nexec sleep 60\n")});
  auto s = spec("vm1");
  qemu::InterfaceSpec nic;
  nic.ID = "net0";
  nic.Network = "bridge";
  nic.Bridge = "bridge0";
  s.Interfaces.push_back(nic);
  auto st = driver.StartPreparedContext(Context::background(), "vm1", [&] { return s; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(&kBridgeUnavailable));
  EXPECT_THAT(st.error().message(), HasSubstr("bridge networking is not available yet"));
  EXPECT_FALSE(exists(marker));
  EXPECT_FALSE(exists(driver.pidPath("vm1")));
  EXPECT_FALSE(driver.Status("vm1").running());
}

// Records what the Driver asks of the port workers.
struct RecordingWorkers : PortWorkers {
  std::vector<std::string> calls;
  // The refusal ends the Driver's start before QEMU is launched, while stop() below succeeds, so
  // the clean-up that follows can be seen to its end.
  Status start(const std::string& dir, const std::string& bridge) override {
    calls.push_back("start " + dir + " " + bridge);
    return fail("worker refused");
  }
  Status stop(const std::string& dir) override {
    calls.push_back("stop " + dir);
    return {};
  }
  Status reattach(const std::string& runDir) override {
    calls.push_back("reattach " + runDir);
    return {};
  }
  Result<UniqueFd> connect(const std::string& socket) override {
    calls.push_back("connect " + socket);
    return fail("no worker");
  }
};

TEST_F(DriverTest, BridgeWorkersAreStartedPerBridgeAndStoppedOnFailure) {
  auto workers = std::make_shared<RecordingWorkers>();
  // "/bin/false" would give the "exited immediately" error if it were reached; getting "worker
  // refused" shows that the start ended at the worker.
  Driver driver(dir_.join("run"), {.portWorkers = workers, .qemuProgram = "/bin/false"});
  auto s = spec("vm1");
  qemu::InterfaceSpec nic;
  nic.ID = "net0";
  nic.Network = "user";
  s.Interfaces.push_back(nic);
  nic.ID = "net1";
  nic.Network = "bridge";
  nic.Bridge = "br7";
  s.Interfaces.push_back(nic);
  // A directory left from an earlier run: "net2" is not in the spec, so its worker can only be
  // found through this directory.
  ASSERT_TRUE(storage::EnsurePrivateDir(driver.vmDir("vm1") + "/interfaces/net2"));
  auto st = driver.StartPreparedContext(Context::background(), "vm1", [&] { return s; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "worker refused");
  const std::string vm = driver.vmDir("vm1");
  // Old workers are stopped first, then the bridge's worker is started, and after its refusal the
  // same stops run again. The start is keyed by the bridge "br7" and not by "net1", so its
  // directory lies outside the VM's. The "user" interface "net0" causes no call.
  EXPECT_THAT(workers->calls,
              ::testing::ElementsAre("stop " + vm + "/interfaces/net2", "stop " + vm,
                                     "start " + dir_.join("run") + "/bridges/br7 br7",
                                     "stop " + vm + "/interfaces/net2", "stop " + vm));
  // Reattaching is asked for once with the whole run directory, not per VM.
  ASSERT_TRUE(driver.ReattachNetworkPorts());
  EXPECT_EQ(workers->calls.back(), "reattach " + dir_.join("run"));
}

// vmnet is a macOS framework, and these tests depend on Linux's /proc. The uplink is filled in, so
// the refusal concerns the kind of network and not a missing field.
TEST_F(DriverTest, VmnetBridgedIsRefusedOnThisHost) {
  auto s = spec("vm1");
  qemu::InterfaceSpec nic;
  nic.ID = "net0";
  nic.Network = "vmnet-bridged";
  nic.Uplink = "en0";
  s.Interfaces.push_back(nic);
  auto st = driver_.StartPreparedContext(Context::background(), "vm1", [&] { return s; });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("vmnet"));
  EXPECT_FALSE(exists(driver_.pidPath("vm1")));
}

TEST_F(DriverTest, StoppedVMHasNoConsoleOrScreenshot) {
  auto shot = driver_.Screenshot(Context::background(), "vm1");
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().message(), "VM is not running");
  // The refusal comes before any picture is written, so neither file may appear.
  EXPECT_FALSE(exists(driver_.vmDir("vm1") + "/preview.png"));
  EXPECT_FALSE(exists(driver_.vmDir("vm1") + "/preview.next.png"));
  auto console = driver_.Console("vm1");
  ASSERT_FALSE(console);
  EXPECT_EQ(console.error().message(), "vm vm1 is not running");
}

TEST_F(DriverTest, StartWaitsForTheLockUntilTheContextEnds) {
  // The lock is held through the same Driver in the same process, so it has to keep out other
  // callers within one process too.
  auto held = driver_.LockContext(Context::background(), "vm1");
  ASSERT_TRUE(held);
  auto [ctx, cancel] = Context::background().withTimeout(300ms);
  bool prepared = false;
  auto st = driver_.StartPreparedContext(ctx, "vm1", [&] {
    prepared = true;
    return spec("vm1");
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(&kDeadlineExceeded));
  // The lock is taken before the preparation runs, so a start that gives up waiting has not
  // touched anything the preparation would change.
  EXPECT_FALSE(prepared);
  cancel();
}

// Every operation that takes the VM's lifecycle lock waits for it only as
// long as its caller's context lasts, and does nothing when it gives up.
TEST_F(DriverTest, LockWaitsEndWithTheCallersContext) {
  auto held = driver_.LockContext(Context::background(), "vm1");
  ASSERT_TRUE(held);
  using Op = std::function<kiln::Status(const Context&)>;
  // Reduces the lock-returning operations to a Status so that they fit the common Op type. A lock
  // obtained this way lives only until the end of the call, which leaves it free for the next
  // operation in the last loop.
  auto status = [](const Result<storage::LockFile>& r) -> kiln::Status {
    if (!r) return fail(r.error());
    return {};
  };
  const std::pair<std::string, Op> ops[] = {
      {"Stop", [&](const Context& c) { return driver_.Stop(c, "vm1", 1s); }},
      {"ForceStop", [&](const Context& c) { return driver_.ForceStop(c, "vm1"); }},
      {"Shutdown", [&](const Context& c) { return driver_.Shutdown(c, "vm1"); }},
      {"Reboot", [&](const Context& c) { return driver_.Reboot(c, "vm1"); }},
      {"GuestReboot", [&](const Context& c) { return driver_.GuestReboot(c, "vm1"); }},
      {"Screenshot", [&](const Context& c) { return driver_.Screenshot(c, "vm1"); }},
      {"LockContext", [&](const Context& c) { return status(driver_.LockContext(c, "vm1")); }},
      {"LockStopped", [&](const Context& c) { return status(driver_.LockStopped(c, "vm1")); }},
      {"LockInterfaces", [&](const Context& c) { return status(driver_.LockInterfaces(c, "vm1")); }},
      {"LockDisks", [&](const Context& c) { return status(driver_.LockDisks(c, "vm1")); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    // The callback frees the lock so that an operation that does not give up can still end. After
    // such a failure the lock has to be taken again, or the remaining operations would run without
    // having to wait.
    if (!test::expectGivesUpWaiting(op, [&] { held->release(); })) {
      held = driver_.LockContext(Context::background(), "vm1");
      ASSERT_TRUE(held);
    }
  }

  // Once the lock is free the same short deadlines are plenty.
  held->release();
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto [ctx, cancel] = Context::background().withTimeout(2s);
    auto st = op(ctx);
    cancel();
    // The VM was never started, so the other operations succeed with nothing to do. A screenshot
    // has to return a picture, so for it a stopped VM is an error.
    if (name == "Screenshot") {
      EXPECT_EQ(st.error().message(), "VM is not running");
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
  }
}

}  // namespace
}  // namespace kiln::vm
