// The hardware module's operations over a real Engine, real manifest files
// and real qemu-img, with the in-memory VM runtime: hardware changes and
// their refusals, and host power with a fake command runner (the host's
// real power command never runs here).
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/paths.h"
#include "core/context.h"
#include "engine/engine.h"
#include "image/image.h"
#include "modules/hardware/hardware.h"
#include "platform/fake_runner.h"
#include "platform/platform.h"
#include "qemu/assets.h"
#include "support/capture_sink.h"
#include "support/fake_runtime.h"
#include "support/latch.h"
#include "support/lock_wait.h"
#include "support/testsupport.h"

namespace kiln::modules::hardware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The constant is 64-bit because sizes are computed from it: 3 * kGiB is 3221225472, more than a
// 32-bit int can hold.
constexpr int64_t kGiB = int64_t{1} << 30;

// GoogleTest builds a new fixture object for each test, so each one starts with its own directory,
// engine and fake runtime and sees no VM of another test.
class HardwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    ASSERT_TRUE(paths_.EnsureDirs());
    auto runtime = std::make_unique<test::FakeRuntime>(paths_.RunDir());
    // The pointer has to be taken before the move on the next line, which leaves `runtime` empty.
    // The object itself stays where it is, so the pointer remains good for as long as the engine
    // keeps the runtime.
    runtime_ = runtime.get();
    engine_ = std::make_unique<engine::Engine>(std::move(runtime), paths_);
  }
  // The environment belongs to the whole process, so a value left here would reach the tests that
  // run afterwards.
  void TearDown() override { ::unsetenv("KILN_WORKDIR"); }

  // A VM made the way users make one (its boot disk not made yet).
  model::VMManifest addVM(const std::string& name, int diskGiB = 10) {
    // The sizes here are what the tests measure changes against: 2 CPUs, 1024 MiB and, unless
    // given, a 10 GiB disk, so 9 GiB is a shrink and 12 GiB a growth.
    engine::CreateVMParams p;
    p.name = name;
    p.image = "ubuntu-24.04-arm64";
    p.cpus = 2;
    p.memory_mib = 1024;
    p.disk_size_gib = diskGiB;
    // A tag is there from the start, so that replacing or clearing the tags makes a visible
    // difference.
    p.tags = {"old"};
    auto m = engine_->CreateVM(ctx_, p, {});
    EXPECT_TRUE(m) << m.error().message();
    // ASSERT macros cannot be used in a function that returns a value. A failed creation is
    // therefore recorded by the EXPECT above, and the caller goes on with an empty manifest.
    return m.value_or(model::VMManifest{});
  }
  // The raw text is compared, not the parsed manifest, so a refused change that merely rewrote the
  // file differently would show too.
  std::string manifestFile(const std::string& id) const { return test::readText(paths_.ManifestPath(id)); }
  model::VMManifest load(const std::string& id) const {
    auto m = engine_->VMStore().Load(id);
    EXPECT_TRUE(m) << m.error().message();
    return m.value_or(model::VMManifest{});
  }
  // This only builds the path; a VM fresh from addVM has no file there.
  std::string bootDisk(const std::string& id) const { return paths_.VMDiskDir(id) + "/disk.qcow2"; }

  // Members are destroyed in reverse order, so the engine goes first and the directory object it
  // works in goes last.
  test::TempDir dir_;
  config::Paths paths_;
  Context ctx_ = Context::background();
  // Not owned: it points into the runtime handed to engine_ and must not be used after the engine
  // is gone.
  test::FakeRuntime* runtime_ = nullptr;
  std::unique_ptr<engine::Engine> engine_;
};

// Each case gets a fresh "web", applies one change to it by name, and deletes it again. A case
// either names the exact error or inspects the manifest as it was saved.
TEST_F(HardwareTest, ChangesAndRefusals) {
  struct Case {
    std::string name;
    bool running = false;
    // A field that is not named stays unset, which differs from zero or empty: {.cpus = 0} is
    // refused, an empty tag list clears the tags, and {.name = "db"} touches neither.
    UpdateHardwareParams change;
    std::string error;  // empty: the change is saved; "{other}": the other VM's ID
    // Called only when the change was accepted; it may be left empty.
    std::function<void(const model::VMManifest& before, const model::VMManifest& after)> check;
  };
  using Before = const model::VMManifest&;
  using After = const model::VMManifest&;
  const std::vector<Case> cases = {
      {"rename while running keeps the ID", true, {.name = "db"}, "",
       [](Before before, After after) {
         EXPECT_EQ(after.Name, "db");
         EXPECT_EQ(after.ID, before.ID);
       }},
      {"keeping the own name", false, {.name = "web"}, "", [](Before, After after) { EXPECT_EQ(after.Name, "web"); }},
      {"another VM's name", false, {.name = "other"}, "vm other already exists ({other})", {}},
      {"a name that breaks the rule", false, {.name = "no spaces"},
       "name must be 1 to 63 characters of letters, digits, dot, dash or underscore", {}},
      {"CPUs while running", true, {.cpus = 4}, "stop the VM before changing CPU or memory", {}},
      {"memory while running", true, {.memory_mib = 2048}, "stop the VM before changing CPU or memory", {}},
      {"a rename with CPUs while running keeps the old name", true, {.name = "db", .cpus = 4},
       "stop the VM before changing CPU or memory", {}},
      {"autostart and tags while running", true, {.autostart = true, .tags = {{" b", "a", "b", "", "a "}}}, "",
       [](Before, After after) {
         // The list " b", "a", "b", "", "a " is trimmed to b, a, b, "", a; the empty entry and the
         // repeats are then dropped. What remains is b, a in order of first appearance, and the
         // earlier tag "old" is gone.
         EXPECT_TRUE(after.Autostart);
         EXPECT_EQ(after.Tags, (std::vector<std::string>{"b", "a"}));
       }},
      {"an empty tag list clears the tags", false, {.tags = std::vector<std::string>{}}, "",
       [](Before, After after) { EXPECT_TRUE(after.Tags.empty()); }},
      {"no CPUs", false, {.cpus = 0}, "CPUs must be at least 1", {}},
      {"one CPU", false, {.cpus = 1}, "", [](Before, After after) { EXPECT_EQ(after.CPUs, 1); }},
      {"63 MiB", false, {.memory_mib = 63}, "memory must be at least 64 MiB", {}},
      {"64 MiB", false, {.memory_mib = 64}, "", [](Before, After after) { EXPECT_EQ(after.MemoryMiB, 64); }},
      {"a good change refused with a bad one", false, {.autostart = true, .cpus = 3, .memory_mib = 10},
       "memory must be at least 64 MiB", {}},
      {"the disk's own size", false, {.disk_size_gib = 10}, "",
       [](Before, After after) { EXPECT_EQ(after.DiskSizeGiB, 10); }},
      {"a smaller disk", false, {.disk_size_gib = 9}, "disk shrinking is not supported", {}},
      // Never started: only the manifest changes, the disk is made at the
      // new size on the next start.
      {"a larger disk not made yet", false, {.disk_size_gib = 12}, "",
       [this](Before before, After after) {
         EXPECT_EQ(after.DiskSizeGiB, 12);
         EXPECT_FALSE(fs::exists(bootDisk(before.ID)));
       }},
      {"everything at once", false,
       {.name = "db", .autostart = true, .cpus = 4, .memory_mib = 4096, .disk_size_gib = 20, .tags = {{"x"}}}, "",
       [](Before before, After after) {
         // The expected manifest starts as a copy of the old one, so comparing the whole also
         // catches a change to a field that was not asked for.
         model::VMManifest want = before;
         want.Name = "db";
         want.Autostart = true;
         want.CPUs = 4;
         want.MemoryMiB = 4096;
         want.DiskSizeGiB = 20;
         want.Tags = {"x"};
         EXPECT_EQ(after, want);
       }},
  };
  // This VM stays for the whole table. It is made after the cases are written down, so its ID is
  // not known to them, and the expected error carries a placeholder instead.
  const model::VMManifest other = addVM("other");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const model::VMManifest before = addVM("web");
    if (tc.running) runtime_->setRunning(before.ID, 4242);
    // Taken after the VM is set running and right before the change, so any difference found later
    // comes from the change alone.
    const std::string file = manifestFile(before.ID);

    Status st = UpdateHardware(ctx_, *engine_, "web", tc.change);
    if (tc.error.empty()) {
      // A failed ASSERT leaves the whole test, not just this case, so the cases after it do not
      // run.
      ASSERT_TRUE(st) << st.error().message();
      if (tc.check) tc.check(before, load(before.ID));
    } else {
      ASSERT_FALSE(st);
      std::string want = tc.error;
      // The 7 is the length of "{other}". With an ID of X, "vm other already exists ({other})"
      // becomes "vm other already exists (X)".
      if (auto at = want.find("{other}"); at != std::string::npos) want.replace(at, 7, other.ID);
      EXPECT_EQ(st.error().message(), want);
      EXPECT_EQ(manifestFile(before.ID), file) << "a refused change leaves the manifest as it was";
    }
    EXPECT_EQ(runtime_->Status(before.ID).running(), tc.running) << "a change neither starts nor stops the VM";
    runtime_->setStopped(before.ID);
    // Deletion goes by ID because some cases have renamed the VM to "db". Both names must be free
    // again, or the next case would meet the "already exists" refusal.
    ASSERT_TRUE(engine_->DeleteVM(ctx_, before.ID));
  }
}

TEST_F(HardwareTest, RenamedVMIsFoundByItsNewNameOnly) {
  const model::VMManifest m = addVM("web");
  // The VM is addressed by its ID here and by its name in the other tests; UpdateHardware accepts
  // either.
  ASSERT_TRUE(UpdateHardware(ctx_, *engine_, m.ID, {.name = "db"}));
  auto found = engine_->VMStore().Resolve("db");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->ID, m.ID);
  EXPECT_FALSE(engine_->VMStore().Resolve("web"));
  // The old name is free again.
  EXPECT_TRUE(engine_->CheckVMName("web", ""));
  // The old name must not lead to the renamed VM any more, so an otherwise valid change fails at
  // the lookup.
  auto missing = UpdateHardware(ctx_, *engine_, "web", {.cpus = 1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "vm not found");
}

// The boot disk of a stopped VM is a real qcow2 file: growing it is real.
TEST_F(HardwareTest, GrowsTheBootDiskOfAStoppedVM) {
  if (!qemu::Locate("qemu-img")) GTEST_SKIP() << "qemu-img is needed";
  const model::VMManifest m = addVM("web", 1);
  // The file is made at the 1 GiB the manifest states. With a file present, the change has to grow
  // it and not only record the new size.
  ASSERT_TRUE(image::CreateVMDisk(ctx_, "", bootDisk(m.ID), 1));

  ASSERT_TRUE(UpdateHardware(ctx_, *engine_, "web", {.disk_size_gib = 3}));
  auto info = image::InspectStandalone(ctx_, bootDisk(m.ID));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->virtual_size, 3 * kGiB);
  EXPECT_EQ(load(m.ID).DiskSizeGiB, 3);
  EXPECT_THAT(runtime_->calls(), ::testing::Not(::testing::Contains(HasSubstr("grow-disk"))))
      << "a stopped VM's disk is grown offline";

  // Smaller than the manifest says: refused before qemu-img is asked.
  const std::string file = manifestFile(m.ID);
  // 2 GiB is more than the VM began with but less than the 3 GiB just saved, so the refusal shows
  // that the size is compared with the current manifest.
  auto shrink = UpdateHardware(ctx_, *engine_, "web", {.disk_size_gib = 2});
  ASSERT_FALSE(shrink);
  EXPECT_EQ(shrink.error().message(), "disk shrinking is not supported");
  EXPECT_EQ(image::InspectStandalone(ctx_, bootDisk(m.ID))->virtual_size, 3 * kGiB);
  EXPECT_EQ(manifestFile(m.ID), file);
}

// A running VM's disk is grown by the runtime (live); its failure keeps
// the manifest.
TEST_F(HardwareTest, GrowsARunningVMsDiskThroughTheRuntime) {
  const model::VMManifest m = addVM("web");
  fs::create_directories(paths_.VMDiskDir(m.ID));
  // A file has to exist at this path, or the change would count as one for a disk not made yet and
  // alter the manifest alone.
  test::writeText(bootDisk(m.ID), "in use by QEMU");
  runtime_->setRunning(m.ID, 4242);
  ASSERT_TRUE(runtime_->AttachDisk(ctx_, m.ID, "disk", bootDisk(m.ID)));  // as given at its start

  ASSERT_TRUE(UpdateHardware(ctx_, *engine_, "web", {.disk_size_gib = 11}));
  EXPECT_THAT(runtime_->calls(), ::testing::Contains("grow-disk " + m.ID));
  EXPECT_EQ(load(m.ID).DiskSizeGiB, 11);

  // Read after the first growth, so the state to be kept is the one with 11 GiB.
  const std::string file = manifestFile(m.ID);
  runtime_->failNext("grow-disk", Error("attached disk not found"));
  // Autostart alone would be accepted on a running VM. Sending it along shows that a failed growth
  // holds back the whole change, not only the disk size.
  auto st = UpdateHardware(ctx_, *engine_, "web", {.autostart = true, .disk_size_gib = 12});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "attached disk not found");
  EXPECT_EQ(manifestFile(m.ID), file);
}

// Whether the boot disk exists cannot be told: said, and nothing changes.
TEST_F(HardwareTest, AnUnreadableDiskDirectoryIsReported) {
  const model::VMManifest m = addVM("web");
  // With a plain file in the directory's place, looking up disk.qcow2 below it fails with "not a
  // directory". That is a different answer from "no such file", which would mean a disk not made
  // yet and let the change through.
  fs::remove_all(paths_.VMDiskDir(m.ID));
  test::writeText(paths_.VMDiskDir(m.ID), "not a directory");
  const std::string file = manifestFile(m.ID);
  auto st = UpdateHardware(ctx_, *engine_, "web", {.disk_size_gib = 11});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stat " + bootDisk(m.ID) + ": not a directory");
  EXPECT_EQ(manifestFile(m.ID), file);
}

// A change waits for the VM's lifecycle lock (a start or stop in progress)
// and gives up when its caller does.
TEST_F(HardwareTest, WaitsForTheLifecycleLock) {
  const model::VMManifest m = addVM("web");
  const std::string file = manifestFile(m.ID);
  // The test holds the lock itself, standing in for a start or stop, before the change is tried.
  auto lock = runtime_->LockContext(ctx_, m.ID);
  ASSERT_TRUE(lock);
  test::expectGivesUpWaiting(
      [&](const Context& ctx) { return UpdateHardware(ctx, *engine_, "web", {.cpus = 1}); },
      [&] { lock->release(); });
  // The VM has 2 CPUs and the change asks for 1, so the text would differ if the abandoned change
  // had still been carried out.
  EXPECT_EQ(manifestFile(m.ID), file);
}

// ---- host power

class HostPowerTest : public HardwareTest {
 protected:
  // Info level is needed because the tests look for INF records as well as ERR ones.
  Context loggedCtx() const { return ctx_.withLogger(Logger(log_, Level::Info)); }
  // "INF message key=value ..." of every record with `message`.
  std::vector<std::string> logged(const std::string& message) {
    std::vector<std::string> out;
    for (const auto& line : log_->lines(true)) {
      // The leading space matches the gap between the level and the message. The whole line is
      // returned, so callers can check level and fields too.
      if (line.find(" " + message) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // The host's power command on this system.
  static std::string powerCommand(bool reboot) {
    if (std::string(platform::name()) == "linux") return reboot ? "systemctl reboot" : "systemctl poweroff";
    return reboot ? "shutdown -r now" : "shutdown -h now";
  }
  static std::string displayOf(const platform::Command& c) {
    // Only the file name of the program is kept, so the result does not depend on where the host
    // installs it: /sbin/shutdown with -r and now gives "shutdown -r now".
    std::string program = fs::path(c.program).filename().string();
    for (const auto& a : c.args) program += " " + a;
    return program;
  }

  std::shared_ptr<test::CaptureSink> log_ = std::make_shared<test::CaptureSink>();
  platform::FakeRunner runner_;
};

TEST_F(HostPowerTest, RebootStopsEveryRunningVMAtOnceBeforeTheCommand) {
  const model::VMManifest a = addVM("alpha"), b = addVM("beta"), idle = addVM("idle");
  runtime_->setRunning(a.ID, 4001);
  runtime_->setRunning(b.ID, 4002);
  // Each stop waits until both have been asked: stopped one after the
  // other, the first would wait alone until the latch's time runs out.
  test::Latch bothAsked;
  // The hook must be in place before the reboot starts, as it is what holds each stop at the
  // latch.
  runtime_->onCall("stop", [&](const std::string&) { bothAsked.enterAndWait(); });
  // What had happened when the command ran.
  std::vector<std::string> callsAtCommand;
  runner_.setFallback([&](const platform::Command&) {
    // The calls are copied at the moment the command runs. Looking at them after the reboot has
    // returned could not tell whether the stops came before the command or after it.
    callsAtCommand = runtime_->calls();
    return platform::CommandResult{"", 0, {}};
  });

  // The reboot blocks inside the stops until the latch is released, so it needs a thread of its
  // own while this one watches and releases.
  auto done = std::async(std::launch::async, [&] { return RebootHost(loggedCtx(), *engine_, runner_, false); });
  // An EXPECT, so that the release below still happens on failure. Leaving the test here would
  // make the future's destructor wait for a reboot that is still held at the latch.
  EXPECT_TRUE(bothAsked.waitInside(2, 10s)) << "the VMs are stopped in parallel";
  bothAsked.release();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  Status st = done.get();
  ASSERT_TRUE(st) << st.error().message();

  ASSERT_EQ(runner_.commands().size(), 1u);
  EXPECT_EQ(displayOf(runner_.commands()[0]), powerCommand(true));
  EXPECT_THAT(callsAtCommand, ::testing::IsSupersetOf({"stop " + a.ID, "stop " + b.ID}))
      << "both VMs were stopped before the command ran";
  EXPECT_THAT(runtime_->calls(), ::testing::Not(::testing::Contains("stop " + idle.ID)));
  EXPECT_FALSE(runtime_->Status(a.ID).running());
  EXPECT_FALSE(runtime_->Status(b.ID).running());
  // The stops run in parallel, so the two records may come in either order.
  EXPECT_THAT(logged("Shutting down VM before host power operation"),
              ::testing::UnorderedElementsAre("INF Shutting down VM before host power operation vm=alpha",
                                              "INF Shutting down VM before host power operation vm=beta"));
  EXPECT_EQ(logged("Powering host"), std::vector<std::string>{"INF Powering host force=false mode=reboot"});
}

TEST_F(HostPowerTest, ForceStopsNoVM) {
  const model::VMManifest a = addVM("alpha");
  runtime_->setRunning(a.ID, 4001);
  ASSERT_TRUE(PowerOffHost(loggedCtx(), *engine_, runner_, true));
  ASSERT_EQ(runner_.commands().size(), 1u);
  EXPECT_EQ(displayOf(runner_.commands()[0]), powerCommand(false));
  // The list is compared as a whole: with force the runtime gets no recorded call of any kind, not
  // just no stop.
  EXPECT_TRUE(runtime_->calls().empty()) << ::testing::PrintToString(runtime_->calls());
  EXPECT_TRUE(runtime_->Status(a.ID).running());
  EXPECT_TRUE(logged("Shutting down VM before host power operation").empty());
  EXPECT_EQ(logged("Powering host"), std::vector<std::string>{"INF Powering host force=true mode=poweroff"});
}

// A VM that does not stop cleanly is logged and the host goes down anyway;
// one whose manifest no longer loads is stopped all the same.
TEST_F(HostPowerTest, AVMThatDoesNotStopDoesNotHoldTheHostUp) {
  const model::VMManifest a = addVM("alpha"), b = addVM("beta");
  runtime_->setRunning(a.ID, 4001);
  runtime_->setRunning(b.ID, 4002);
  // The bracket is never closed, so the file is not valid YAML and beta's manifest cannot be
  // loaded. Its ID is still known from its place on disk.
  test::writeText(paths_.ManifestPath(b.ID), "name: beta\ncpus: [\n");
  // This fails one stop only. As both run in parallel, it may hit either VM.
  runtime_->failNext("stop", Error("qmp: connection refused"));

  ASSERT_TRUE(PowerOffHost(loggedCtx(), *engine_, runner_, false));
  EXPECT_EQ(runner_.lines().size(), 1u);
  std::vector<std::string> stops;
  for (const auto& c : runtime_->calls()) {
    if (c.starts_with("stop ")) stops.push_back(c);
  }
  // Each VM is asked exactly once: the failed stop is not tried again, and it does not keep the
  // other from being stopped.
  EXPECT_THAT(stops, ::testing::UnorderedElementsAre("stop " + a.ID, "stop " + b.ID));
  const auto failed = logged("VM did not stop cleanly before host power operation");
  ASSERT_EQ(failed.size(), 1u);
  // The text ends at "vm=" because it is not fixed which of the two stops received the failure.
  EXPECT_THAT(failed[0], HasSubstr("ERR VM did not stop cleanly before host power operation "
                                   "error=qmp: connection refused vm="));
  // Only alpha is looked for by name, since beta's name can no longer be read from its manifest.
  EXPECT_THAT(logged("Shutting down VM before host power operation"), ::testing::Contains(HasSubstr("vm=alpha")));
}

TEST_F(HostPowerTest, ListingFailureIsLoggedAndThePowerStepRuns) {
  fs::remove_all(paths_.VMsDir());
  // A plain file in place of the directory makes the listing itself fail, which is not the same as
  // finding no VMs.
  test::writeText(paths_.VMsDir(), "not a directory");
  ASSERT_TRUE(RebootHost(loggedCtx(), *engine_, runner_, false));
  EXPECT_EQ(runner_.lines().size(), 1u);
  const auto failed = logged("Listing VMs before host power operation");
  ASSERT_EQ(failed.size(), 1u);
  // Only the start is compared; what follows "error=" is the text of the underlying failure.
  EXPECT_TRUE(failed[0].starts_with("ERR Listing VMs before host power operation error=")) << failed[0];
}

TEST_F(HostPowerTest, AFailingCommandIsReportedWithItsOutput) {
  runner_.pushFailure(1, "Failed to reboot system via logind: Access denied\n");
  // Force skips the VM step, so the power command is the only thing that can fail here.
  auto st = RebootHost(ctx_, *engine_, runner_, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "host power command: exit status 1: Failed to reboot system via logind: Access denied");

  // The command is bound to the caller's context.
  auto [ended, cancel] = ctx_.withCancel();
  // Cancelled before the call, so the command meets a context that has already ended.
  cancel();
  auto cancelled = PowerOffHost(ended, *engine_, runner_, true);
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(cancelled.error().message(), ::testing::StartsWith("host power command: "));
  // The second command was still handed to the runner, so the error comes from running it under
  // the ended context and not from an earlier check.
  EXPECT_EQ(runner_.commands().size(), 2u);
}

}  // namespace
}  // namespace kiln::modules::hardware
