// Snapshots through the Driver with a real qemu-system-aarch64 (software
// emulation) running the carried UEFI firmware over a blank boot disk and
// a data disk, and the real qemu-img: taken, listed, restored and deleted
// while the VM runs (QMP jobs) and while it is stopped (qemu-img snapshot).
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "qemu/assets.h"
#include "qemu/image_info.h"
#include "qemu/launch.h"
#include "qemu/qmp.h"
#include "support/testsupport.h"
#include "vm/driver.h"
#include "vm/driver_support.h"

namespace kiln::vm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kID = "vm1";
constexpr const char* kDataDisk = "7a1c9e3b-5d2f-4b8a-8e6c-0f1a2b3c4d5e";

Status makeQcow2(const std::string& path) {
  auto img = KILN_TRY(qemu::Locate("qemu-img"));
  auto made = KILN_TRY(platform::spawn({.program = img, .args = {"create", "-q", "-f", "qcow2", path, "1G"}}));
  int status = 0;
  ::waitpid(made, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failf("qemu-img create {} failed", path);
  return {};
}

// The snapshot names and saved-state sizes qemu-img lists for `disk`.
std::vector<std::pair<std::string, int64_t>> imageSnapshots(const std::string& disk) {
  auto info = qemu::ReadImageInfo(Context::background(), disk);
  if (!info) return {{"error", 0}};
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& s : info->snapshots) out.emplace_back(s.name, s.vmStateSize);
  return out;
}

// The outcome of a creation, its record aside.
Status outcome(Result<Snapshot> r) {
  if (!r) return fail(std::move(r).error());
  return {};
}

std::vector<std::string> tags(const std::vector<Snapshot>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.tag);
  return out;
}

class DriverSnapshotTest : public ::testing::Test {
 protected:
  DriverSnapshotTest() : guard_(dir_.path()), driver_(dir_.join("run")) { guard_.watchPIDFile(driver_.pidPath(kID)); }

  void SetUp() override {
    if (!qemu::Locate("qemu-system-aarch64") || !qemu::Locate("qemu-img")) {
      GTEST_SKIP() << "qemu-system-aarch64 and qemu-img are needed";
    }
    auto fw = qemu::EnsureContext(Context::background(), dir_.join("firmware"));
    ASSERT_TRUE(fw) << fw.error().message();
    firmware_ = *fw;
    for (const auto& disk : {boot_, data_}) {
      auto made = makeQcow2(disk);
      ASSERT_TRUE(made) << made.error().message();
    }
  }

  Status start(int memoryMiB) {
    qemu::Spec s;
    s.ID = kID;
    s.Name = kID;
    s.CPUs = 1;
    s.MemoryMiB = memoryMiB;
    s.Firmware = firmware_;
    s.Accelerator = qemu::Accel::TCG;
    s.DiskPath = boot_;
    s.Disks = {{kDataDisk, data_}};
    KILN_TRY(driver_.StartPreparedContext(Context::background(), kID, [&] { return s; }));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!query("query-status")) {
      if (std::chrono::steady_clock::now() > until) return fail("qmp did not answer");
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  Result<nlohmann::json> query(const std::string& command) {
    auto client = KILN_TRY(qemu::QMPClient::dial(driver_.qmpPath(kID), 5s));
    client.setTimeout(5s);
    return client.execute(command);
  }
  std::string runState() {
    auto st = query("query-status");
    return st ? st->value("status", "") : st.error().message();
  }

  test::TempDir dir_;
  testing::ProcessGuard guard_;
  Driver driver_;
  std::string firmware_;
  const std::string boot_ = dir_.join("disk.qcow2");
  const std::string data_ = dir_.join("data.qcow2");
  const std::vector<std::string> disks_ = {boot_, data_};
};

TEST_F(DriverSnapshotTest, RunningAndStoppedVM) {
  const auto ctx = Context::background();
  ASSERT_TRUE(start(256));

  // With memory: the boot disk carries the saved state, every disk the tag.
  auto taken = driver_.CreateSnapshot(ctx, kID, "s1", true, disks_);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, (Snapshot{.tag = "s1", .has_ram = true}));
  // Disk-only: one transaction over both disks.
  taken = driver_.CreateSnapshot(ctx, kID, "d1", false, disks_);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, (Snapshot{.tag = "d1", .has_ram = false}));
  EXPECT_EQ(runState(), "running");

  auto list = driver_.ListSnapshots(ctx, boot_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(tags(*list), (std::vector<std::string>{"s1", "d1"}));
  EXPECT_TRUE((*list)[0].has_ram);
  EXPECT_GT((*list)[0].size_bytes, 0);
  EXPECT_FALSE((*list)[1].has_ram);
  EXPECT_EQ((*list)[1].size_bytes, 0);
  const std::regex rfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  for (const auto& s : *list) EXPECT_TRUE(std::regex_match(s.created_at, rfc3339)) << s.created_at;
  EXPECT_EQ(imageSnapshots(data_), (std::vector<std::pair<std::string, int64_t>>{{"s1", 0}, {"d1", 0}}));

  // Refusals that never reach QEMU: while a client of the test's own holds
  // the monitor (QEMU serves one at a time), a restore that paused the
  // guest could not have got through.
  {
    auto held = qemu::QMPClient::dial(driver_.qmpPath(kID), 5s);
    ASSERT_TRUE(held) << held.error().message();
    const struct {
      const char* tag;
      std::string message;
    } refused[] = {
        {"d1", "snapshot \"d1\" has no saved RAM; stop the VM before restoring it"},
        {"nope", "snapshot \"nope\" not found"},
    };
    for (const auto& r : refused) {
      SCOPED_TRACE(r.tag);
      auto st = driver_.RestoreSnapshot(ctx, kID, r.tag, disks_);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), r.message);
    }
    held->close();
  }
  EXPECT_EQ(runState(), "running");

  // A disk QEMU does not have fails the node lookup before anything is
  // asked of it.
  const std::string stray = dir_.join("stray.qcow2");
  auto st = outcome(driver_.CreateSnapshot(ctx, kID, "s2", true, {boot_, stray}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no attached disk for " + stray);
  EXPECT_EQ(driver_.CreateSnapshot(ctx, kID, "s2", true, {}).error().message(), "no snapshot-capable disks attached");

  // Back to the state with memory: the guest runs again afterwards.
  st = driver_.RestoreSnapshot(ctx, kID, "s1", disks_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(runState(), "running");

  // A tag QEMU refuses to save again fails as the job does.
  st = outcome(driver_.CreateSnapshot(ctx, kID, "s1", true, disks_));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("snapshot job failed: "));
  EXPECT_EQ(runState(), "running");

  st = driver_.DeleteSnapshot(ctx, kID, "d1", disks_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tags(driver_.ListSnapshots(ctx, boot_).value()), std::vector<std::string>{"s1"});
  EXPECT_EQ(imageSnapshots(data_), (std::vector<std::pair<std::string, int64_t>>{{"s1", 0}}));

  // Restarted with more memory, the saved state no longer fits: the load
  // fails inside QEMU, and the guest, paused for it, runs again.
  ASSERT_TRUE(driver_.ForceStop(ctx, kID));
  ASSERT_TRUE(start(384));
  st = driver_.RestoreSnapshot(ctx, kID, "s1", disks_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("snapshot job failed: "));
  EXPECT_EQ(runState(), "running");
  ASSERT_TRUE(driver_.ForceStop(ctx, kID));

  // Stopped: qemu-img on the files. Memory cannot be saved without a
  // running guest.
  taken = driver_.CreateSnapshot(ctx, kID, "off", true, disks_);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, (Snapshot{.tag = "off", .has_ram = false}));
  list = driver_.ListSnapshots(ctx, boot_);
  ASSERT_TRUE(list);
  ASSERT_EQ(tags(*list), (std::vector<std::string>{"s1", "off"}));
  EXPECT_FALSE((*list)[1].has_ram);
  EXPECT_EQ((*list)[1].size_bytes, 0);
  EXPECT_EQ(imageSnapshots(data_), (std::vector<std::pair<std::string, int64_t>>{{"s1", 0}, {"off", 0}}));
  ASSERT_TRUE(driver_.RestoreSnapshot(ctx, kID, "s1", disks_));
  ASSERT_TRUE(driver_.RestoreSnapshot(ctx, kID, "off", disks_));
  ASSERT_TRUE(driver_.DeleteSnapshot(ctx, kID, "off", disks_));
  EXPECT_EQ(tags(driver_.ListSnapshots(ctx, boot_).value()), std::vector<std::string>{"s1"});
  EXPECT_EQ(imageSnapshots(data_), (std::vector<std::pair<std::string, int64_t>>{{"s1", 0}}));

  // The first disk that fails stops the loop; those before it keep the
  // change.
  st = driver_.DeleteSnapshot(ctx, kID, "off", disks_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("snapshot " + boot_ + ": exit status 1: "));
  ASSERT_TRUE(driver_.DeleteSnapshot(ctx, kID, "s1", {data_}));
  st = driver_.DeleteSnapshot(ctx, kID, "s1", disks_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("snapshot " + data_ + ": exit status 1: "));
  EXPECT_TRUE(driver_.ListSnapshots(ctx, boot_).value().empty());

  auto missing = driver_.ListSnapshots(ctx, dir_.join("missing.qcow2"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("read snapshots: exit status 1: "));
  EXPECT_THAT(missing.error().message(), HasSubstr("missing.qcow2"));
}

}  // namespace
}  // namespace kiln::vm
