// The Engine with a real qemu-system-aarch64: a firmware-only VM (no boot
// disk, no image) is started, seen running, and force-stopped.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "core/context.h"
#include "db/db.h"
#include "engine/engine.h"
#include "vm/driver.h"
#include "qemu/assets.h"
#include "support/testsupport.h"
#include "vm/driver_support.h"

namespace kiln::engine {
namespace {

// Fixture that gives each test its own temporary directory, with the data root and the run
// directory side by side under it. The guard is built from that directory's path, so dir_ has to
// stay declared before guard_: members are constructed in declaration order and destroyed in
// reverse.
class EngineIntegrationTest : public ::testing::Test {
 protected:
  EngineIntegrationTest() : guard_(dir_.path()) {}

  void SetUp() override {
    // A skip here leaves SetUp at once and the test body does not run, but TearDown still does, so
    // it must cope with paths_ never having been set.
    if (!qemu::Locate("qemu-system-aarch64")) GTEST_SKIP() << "qemu-system-aarch64 is needed";
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    ASSERT_TRUE(paths_.EnsureDirs());
  }
  void TearDown() override {
    guard_.killAll();
    ::unsetenv("KILN_WORKDIR");
  }

  test::TempDir dir_;
  vm::testing::ProcessGuard guard_;
  config::Paths paths_;
  Context ctx_ = Context::background();
};

TEST_F(EngineIntegrationTest, FirmwareOnlyVMStartsAndForceStops) {
  Engine e(paths_);
  // No image and no ISO is not a valid creation request, so the manifest
  // for a firmware-only guest is written straight through the store.
  model::VMManifest m;
  m.ID = "6a1f0c4e-2b3d-4e5f-8a9b-0c1d2e3f4a5b";
  m.Name = "fw";
  m.CPUs = 1;
  m.MemoryMiB = 256;
  m.GuestSetup = model::GuestSetup{.Provisioner = "none"};
  ASSERT_TRUE(e.VMStore().Save(m));
  // Registered before the start, so a fatal assertion further down still leaves TearDown a PID
  // file to find QEMU by.
  guard_.watchPIDFile(vm::Driver(paths_.RunDir()).pidPath(m.ID));

  auto started = e.StartVM(ctx_, "fw");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->phase, "running");
  EXPECT_GT(started->pid, 0);
  EXPECT_TRUE(vm::testing::runningNotZombie(static_cast<pid_t>(started->pid)));
  EXPECT_FALSE(std::filesystem::exists(paths_.VMDiskDir(m.ID) + "/disk.qcow2"));

  // Starting again changes nothing.
  auto again = e.StartVM(ctx_, m.ID);
  // The first start went by name and this one by ID; an equal PID shows that both reach the same
  // VM and no second QEMU replaced it.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pid, started->pid);

  auto st = e.StatusVM("fw");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->phase, "running");
  EXPECT_EQ(st->pid, started->pid);

  auto list = e.ListVMs(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].phase, "running");
  EXPECT_GT((*list)[0].boot_time, 0);
  auto relisted = e.ListVMs(ctx_);
  ASSERT_TRUE(relisted);
  // Two listings of one run must agree, so the boot time cannot simply be the moment of the call.
  EXPECT_EQ((*relisted)[0].boot_time, (*list)[0].boot_time);

  // Refused while the VM runs; the same call succeeds at the end, once it is stopped.
  auto del = e.DeleteVM(ctx_, "fw");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "vm fw is running; stop it first");

  ASSERT_TRUE(e.ForceStopVM(ctx_, "fw"));
  st = e.StatusVM("fw");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->phase, "stopped");
  EXPECT_EQ(st->pid, 0);
  auto database = db::Shared(ctx_, paths_.DBPath());
  ASSERT_TRUE(database);
  auto row = database->GetVMState(ctx_, m.ID);
  // The query must succeed before the pair inside it can be read.
  ASSERT_TRUE(row && row->second);
  EXPECT_EQ(row->first.Phase, "stopped");

  EXPECT_TRUE(e.DeleteVM(ctx_, "fw"));
}

}  // namespace
}  // namespace kiln::engine
