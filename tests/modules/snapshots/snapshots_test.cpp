// The snapshot operations over a real Engine, real manifest and disk files
// and the real qemu-img (which tells each disk's format), with VMs
// "running" in the in-memory runtime: the disks a snapshot covers, the
// names it takes and every refusal that keeps a snapshot from doing what
// the user would not want.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "core/context.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "modules/snapshots/snapshots.h"
#include "platform/process.h"
#include "qemu/assets.h"
#include "support/fake_runtime.h"
#include "support/lock_wait.h"
#include "support/testsupport.h"

namespace kiln::modules::snapshots {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr pid_t kPID = 4242;

Status qemuImg(const std::vector<std::string>& args) {
  auto img = KILN_TRY(qemu::Locate("qemu-img"));
  auto pid = KILN_TRY(platform::spawn({.program = img, .args = args}));
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failf("qemu-img {} failed", args.front());
  return {};
}

class SnapshotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qemu::Locate("qemu-img")) GTEST_SKIP() << "qemu-img is needed";
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    ASSERT_TRUE(paths_.EnsureDirs());
    auto runtime = std::make_unique<test::FakeRuntime>(dir_.join("fake-run"));
    runtime_ = runtime.get();
    engine_ = std::make_unique<engine::Engine>(std::move(runtime), paths_);
  }
  void TearDown() override { ::unsetenv("KILN_WORKDIR"); }

  // A VM with a boot disk file (as its first start makes it) and
  // `dataDisks` data disks, made the way users make them.
  model::VMManifest addVM(const std::string& name, int dataDisks = 1, bool bootDisk = true) {
    engine::CreateVMParams p;
    p.name = name;
    p.image = "ubuntu-24.04-arm64";
    p.cpus = 2;
    p.memory_mib = 1024;
    p.disk_size_gib = 1;
    for (int i = 0; i < dataDisks; ++i) p.disks.push_back({.name = "data" + std::to_string(i), .size_gib = 1});
    auto m = engine_->CreateVM(ctx_, p, {});
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return {};
    if (bootDisk) {
      EXPECT_TRUE(storage::EnsurePrivateDir(paths_.VMDiskDir(m->ID)));
      auto made = qemuImg({"create", "-q", "-f", "qcow2", bootPath(*m), "1G"});
      EXPECT_TRUE(made) << made.error().message();
    }
    return *m;
  }
  std::string bootPath(const model::VMManifest& m) const { return paths_.VMDiskDir(m.ID) + "/disk.qcow2"; }
  std::string dataPath(const model::VMManifest& m, size_t i) const {
    return paths_.VMDiskDir(m.ID) + "/" + m.Disks.at(i).ID + ".qcow2";
  }
  // The tags (with ":ram" for saved memory) the runtime holds for `disk`.
  std::vector<std::string> onDisk(const std::string& disk) {
    std::vector<std::string> out;
    const auto list = runtime_->ListSnapshots(ctx_, disk);
    for (const auto& s : list.value()) out.push_back(s.tag + (s.has_ram ? ":ram" : ""));
    return out;
  }
  size_t snapshotCalls() const {
    size_t n = 0;
    for (const auto& c : runtime_->calls()) n += c.starts_with("snapshot-create") || c.starts_with("snapshot-restore") ||
                                              c.starts_with("snapshot-delete");
    return n;
  }
  Status create(const std::string& ref, const std::string& tag, bool ram = false) {
    auto r = CreateSnapshot(*engine_, ctx_, ref, {.tag = tag, .include_ram = ram});
    if (!r) return fail(std::move(r).error());
    return {};
  }

  test::TempDir dir_;
  config::Paths paths_;
  Context ctx_ = Context::background();
  test::FakeRuntime* runtime_ = nullptr;
  std::unique_ptr<engine::Engine> engine_;
};

TEST_F(SnapshotsTest, NamesAreCheckedBeforeAnythingElse) {
  const auto vm = addVM("web");
  const std::string longest(128, 'a');
  const struct {
    std::string tag;
    bool valid;
  } tags[] = {{longest, true},          {"a", true},           {"9.x-y_z", true},         {longest + "a", false},
              {".hidden", false},       {"-dash", false},      {"", false},                {"with space", false},
              {"semi;colon", false},    {"über", false}};
  for (const auto& t : tags) {
    SCOPED_TRACE(t.tag);
    EXPECT_EQ(validSnapshotTag(t.tag), t.valid);
    if (t.valid) continue;
    const size_t before = snapshotCalls();
    auto made = create("web", t.tag);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(),
              "snapshot name must be 1 to 128 characters of letters, digits, dot, dash or underscore");
    for (const auto& st : {RestoreSnapshot(*engine_, ctx_, "web", {.tag = t.tag}),
                           DeleteSnapshot(*engine_, ctx_, "web", {.tag = t.tag})}) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "invalid snapshot name");
    }
    EXPECT_EQ(snapshotCalls(), before);
  }
  EXPECT_TRUE(create("web", longest));
  EXPECT_THAT(onDisk(bootPath(vm)), ElementsAre(longest));
}

// The disks a snapshot covers: the boot disk first (it holds the memory),
// then the data disks the manifest lists, by file name; nothing else in
// the directory.
TEST_F(SnapshotsTest, DisksInOrderPrimaryFirst) {
  auto vm = addVM("web", 3);
  const std::string dir = paths_.VMDiskDir(vm.ID);
  std::vector<std::string> data = {dataPath(vm, 0), dataPath(vm, 1), dataPath(vm, 2)};
  std::ranges::sort(data);
  // Files that are not the VM's disks: an orphan, a disk being made, a
  // link in place of a disk the manifest lists.
  test::writeText(dir + "/" + newUUID() + ".qcow2", "orphan");
  test::writeText(dir + "/.vm-disk-0123.qcow2", "being made");
  const std::string linked = data.back();
  data.pop_back();
  ASSERT_TRUE(storage::RemoveFile(linked));
  fs::create_symlink(data.front(), linked);
  std::vector<std::string> expected = {bootPath(vm)};
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(vmDiskPaths(dir, vm).value(), expected);

  runtime_->setRunning(vm.ID, kPID);
  ASSERT_TRUE(create("web", "s1", true));
  EXPECT_THAT(onDisk(bootPath(vm)), ElementsAre("s1:ram"));
  for (const auto& d : data) EXPECT_THAT(onDisk(d), ElementsAre("s1")) << d;

  // Without a boot disk, the first data disk by name is the primary.
  ASSERT_TRUE(storage::RemoveFile(bootPath(vm)));
  expected.erase(expected.begin());
  EXPECT_EQ(vmDiskPaths(dir, vm).value(), expected);
  ASSERT_TRUE(create("web", "s2", true));
  EXPECT_THAT(onDisk(data[0]), ElementsAre("s1", "s2:ram"));
  auto list = ListSnapshots(*engine_, ctx_, "web");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1], (kiln::vm::Snapshot{.tag = "s2", .has_ram = true, .size_bytes = 4096,
                                            .created_at = "2026-01-02T03:04:05Z"}));
  EXPECT_EQ(toJSON((*list)[1]).dump(),
            R"({"tag":"s2","has_ram":true,"size_bytes":4096,"created_at":"2026-01-02T03:04:05Z"})");

  // A VM that has no disks yet lists none and has none to snapshot.
  addVM("fresh", 0, false);
  list = ListSnapshots(*engine_, ctx_, "fresh");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());
  const std::string freshDir = paths_.VMDiskDir(engine_->VMStore().Resolve("fresh")->ID);
  ASSERT_FALSE(fs::exists(freshDir));
  for (bool made : {false, true}) {
    if (made) ASSERT_TRUE(storage::EnsurePrivateDir(freshDir));
    auto none = create("fresh", "s1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "vm has no disks to snapshot");
  }
  // A directory that cannot be read is not an empty one.
  test::writeText(dir + ".file", "");
  auto unreadable = vmDiskPaths(dir + ".file", vm);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(), ::testing::StartsWith("read vm disks: "));
  EXPECT_EQ(ListSnapshots(*engine_, ctx_, "ghost").error().message(), "vm not found");
}

TEST_F(SnapshotsTest, Refusals) {
  const auto vm = addVM("web");
  const std::string boot = bootPath(vm), data = dataPath(vm, 0);

  // A stopped VM has no memory to save: refused rather than taken without.
  auto st = create("web", "s1", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "a snapshot with RAM needs a running VM");
  EXPECT_TRUE(onDisk(boot).empty());

  // qemu-img would take a tag twice (the runtime does too while the VM is
  // stopped); the engine does not.
  ASSERT_TRUE(create("web", "s1"));
  st = create("web", "s1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "snapshot \"s1\" already exists");
  EXPECT_THAT(onDisk(boot), ElementsAre("s1"));
  // A tag that a data disk alone has counts as well.
  ASSERT_TRUE(runtime_->CreateSnapshot(ctx_, vm.ID, "partial", false, {data}));
  st = create("web", "partial");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "snapshot \"partial\" already exists");

  const struct {
    const char* what;
    std::function<Status()> op;
    std::string error;
  } unknown[] = {
      {"restore", [&] { return RestoreSnapshot(*engine_, ctx_, "web", {.tag = "nope"}); }, "snapshot \"nope\" not found"},
      {"delete", [&] { return DeleteSnapshot(*engine_, ctx_, "web", {.tag = "nope"}); }, "snapshot \"nope\" not found"},
      {"restore a tag only a data disk has", [&] { return RestoreSnapshot(*engine_, ctx_, "web", {.tag = "partial"}); },
       "snapshot \"partial\" not found"},
      {"another VM", [&] { return RestoreSnapshot(*engine_, ctx_, "ghost", {.tag = "s1"}); }, "vm not found"},
  };
  for (const auto& u : unknown) {
    SCOPED_TRACE(u.what);
    const size_t before = snapshotCalls();
    auto r = u.op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), u.error);
    EXPECT_EQ(snapshotCalls(), before);
  }
  // A snapshot that only some disks have goes from those.
  ASSERT_TRUE(DeleteSnapshot(*engine_, ctx_, "web", {.tag = "partial"}));
  EXPECT_THAT(onDisk(data), ElementsAre("s1"));

  // A disk that lacks the tag would fail the restore half way: refused
  // before any disk changes.
  ASSERT_TRUE(runtime_->DeleteSnapshot(ctx_, vm.ID, "s1", {data}));
  const size_t before = snapshotCalls();
  st = RestoreSnapshot(*engine_, ctx_, "web", {.tag = "s1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "snapshot \"s1\" is missing on disk " + data);
  EXPECT_EQ(snapshotCalls(), before);

  // Raw disks keep no snapshots.
  ASSERT_TRUE(storage::RemoveFile(data));
  ASSERT_TRUE(qemuImg({"create", "-q", "-f", "raw", data, "16M"}));
  for (const auto& r : {create("web", "s2"), RestoreSnapshot(*engine_, ctx_, "web", {.tag = "s1"}),
                        DeleteSnapshot(*engine_, ctx_, "web", {.tag = "s1"})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "snapshots need qcow2 disks: " + data + " is raw");
  }
  EXPECT_EQ(snapshotCalls(), before);
}

// Memory saved from one machine is not loaded into another: the hardware
// each snapshot was taken with is recorded beside the disks.
TEST_F(SnapshotsTest, RunningRestoreNeedsTheSnapshotsHardware) {
  auto vm = addVM("web");
  runtime_->setRunning(vm.ID, kPID);
  ASSERT_TRUE(create("web", "s1", true));
  ASSERT_TRUE(create("web", "disk-only"));
  const std::string records = paths_.VMDiskDir(vm.ID) + "/snapshots.json";
  auto doc = nlohmann::json::parse(test::readText(records));
  EXPECT_EQ(doc["s1"], nlohmann::json::parse(R"({"cpus":2,"memory_mib":1024,"disks":["disk.qcow2",")" +
                                             vm.Disks[0].ID + R"(.qcow2"]})"));
  struct stat st {};
  ASSERT_EQ(::stat(records.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Unchanged: back to the snapshot while running.
  ASSERT_TRUE(RestoreSnapshot(*engine_, ctx_, "web", {.tag = "s1"}));
  // A disk-only snapshot needs a stopped VM (the runtime's refusal).
  auto r = RestoreSnapshot(*engine_, ctx_, "web", {.tag = "disk-only"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "snapshot \"disk-only\" has no saved RAM; stop the VM before restoring it");

  // Changed while stopped, then started again.
  runtime_->setStopped(vm.ID);
  vm.CPUs = 4;
  vm.MemoryMiB = 2048;
  ASSERT_TRUE(engine_->VMStore().Save(vm));
  runtime_->setRunning(vm.ID, kPID + 1);
  const size_t before = snapshotCalls();
  r = RestoreSnapshot(*engine_, ctx_, "web", {.tag = "s1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "snapshot \"s1\" was taken with other hardware (cpus 2, now 4; memory 1024 MiB, now 2048 MiB); its "
            "memory cannot be loaded into this VM");
  vm.CPUs = 2;
  vm.MemoryMiB = 1024;
  vm.Disks.clear();
  ASSERT_TRUE(engine_->VMStore().Save(vm));
  r = RestoreSnapshot(*engine_, ctx_, "web", {.tag = "s1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "snapshot \"s1\" was taken with other hardware (disks disk.qcow2 " + doc["s1"]["disks"][1].get<std::string>() +
                ", now disk.qcow2); its memory cannot be loaded into this VM");
  EXPECT_EQ(snapshotCalls(), before);

  // Stopped, only the disks return: that works with any hardware.
  runtime_->setStopped(vm.ID);
  ASSERT_TRUE(RestoreSnapshot(*engine_, ctx_, "web", {.tag = "s1"}));

  // Deleting a snapshot forgets its record; a failed creation leaves none.
  ASSERT_TRUE(DeleteSnapshot(*engine_, ctx_, "web", {.tag = "s1"}));
  runtime_->failNext("snapshot-create", Error("qemu said no"));
  auto failed = create("web", "s3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "qemu said no");
  doc = nlohmann::json::parse(test::readText(records));
  EXPECT_FALSE(doc.contains("s1")) << doc.dump();
  EXPECT_FALSE(doc.contains("s3")) << doc.dump();
  EXPECT_TRUE(doc.contains("disk-only")) << doc.dump();
}

TEST_F(SnapshotsTest, TheRestoredStateOfARunningVMStays) {
  const auto vm = addVM("web");
  runtime_->setRunning(vm.ID, kPID);
  ASSERT_TRUE(create("web", "s1", true));
  ASSERT_TRUE(create("web", "s2", true));
  ASSERT_TRUE(RestoreSnapshot(*engine_, ctx_, "web", {.tag = "s1"}));
  auto r = DeleteSnapshot(*engine_, ctx_, "web", {.tag = "s1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "snapshot \"s1\" is the running VM's restored state; stop the VM before deleting it");
  // Another snapshot goes.
  ASSERT_TRUE(DeleteSnapshot(*engine_, ctx_, "web", {.tag = "s2"}));

  // A later start is another machine: the record no longer holds.
  runtime_->setStopped(vm.ID);
  runtime_->setRunning(vm.ID, kPID + 1);
  ASSERT_TRUE(DeleteSnapshot(*engine_, ctx_, "web", {.tag = "s1"}));
  EXPECT_TRUE(onDisk(bootPath(vm)).empty());

  // Nor does it after the VM stopped.
  ASSERT_TRUE(create("web", "s3", true));
  ASSERT_TRUE(RestoreSnapshot(*engine_, ctx_, "web", {.tag = "s3"}));
  runtime_->setStopped(vm.ID);
  ASSERT_TRUE(DeleteSnapshot(*engine_, ctx_, "web", {.tag = "s3"}));
}

TEST_F(SnapshotsTest, ChangesWaitForTheVMsLock) {
  const auto vm = addVM("web");
  auto held = engine_->Runtime().LockContext(ctx_, vm.ID);
  ASSERT_TRUE(held) << held.error().message();
  const std::function<Status(const Context&)> ops[] = {
      [&](const Context& c) -> Status {
        auto r = CreateSnapshot(*engine_, c, "web", {.tag = "s1"});
        if (!r) return fail(std::move(r).error());
        return {};
      },
      [&](const Context& c) { return RestoreSnapshot(*engine_, c, "web", {.tag = "s1"}); },
      [&](const Context& c) { return DeleteSnapshot(*engine_, c, "web", {.tag = "s1"}); },
  };
  for (const auto& op : ops) {
    if (!test::expectGivesUpWaiting(op, [&] { held->release(); })) return;
  }
  // The listing takes no lock.
  EXPECT_TRUE(ListSnapshots(*engine_, ctx_, "web"));

  // A change that waits goes on once the lock is free.
  auto waiting = std::async(std::launch::async, [&] { return create("web", "s1"); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(onDisk(bootPath(vm)).empty());
  held->release();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_THAT(onDisk(bootPath(vm)), ElementsAre("s1"));
}

}  // namespace
}  // namespace kiln::modules::snapshots
