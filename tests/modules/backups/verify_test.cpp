// The backup boot check over a real Engine (a temporary data directory, the
// real Driver, qemu-img and qemu-system-aarch64): a backup of the guest
// fixture boots until its agent answers; a damaged disk file, a guest that
// never answers and a cancelled caller fail as they should; none of them
// leaves a QEMU, an overlay or a run directory behind, changes a byte of the
// backup or touches the VM the backup belongs to. The rule for a guest
// without an agent is checked on console logs of the tests' own.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/paths.h"
#include "core/context.h"
#include "core/uuid.h"
#include "e2e/guest_e2e.h"
#include "engine/engine.h"
#include "modules/backups/verify.h"
#include "platform/command.h"
#include "qemu/assets.h"
#include "storage/storage.h"
#include "support/testsupport.h"
#include "vm/driver_support.h"

namespace kiln::modules::backups {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kDataDisk = "3c1e5a7b-9d2f-4e6a-8b1c-5d7e9f0a2b4c";

Status qemuImg(const std::vector<std::string>& args) {
  platform::ExecRunner runner;
  auto r = runner.run(Context::background(), {.program = KILN_TRY(qemu::Locate("qemu-img")), .args = args});
  if (!r.status) return fail(r.status.error().wrap(r.output));
  return {};
}

// A file's bytes (as a digest) and modification time.
struct Seen {
  std::string digest;
  fs::file_time_type mtime;
  bool operator==(const Seen&) const = default;
};
std::map<std::string, Seen> look(const std::string& dir) {
  std::map<std::string, Seen> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename().string()] = {sha256(storage::ReadFile(e.path().string()).value_or("unreadable")),
                                         fs::last_write_time(e.path())};
  }
  return out;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A data directory with one VM ("web", a boot disk and one data disk) and a
// backup of it laid out as backups are: disk.qcow2 and <disk-id>.qcow2 in a
// directory of their own. The VM's lifecycle lock is held by the test
// while a check runs: a check that wanted it would never finish.
class BootCheckTest : public ::testing::Test {
 protected:
  BootCheckTest() : guard_(dir_.path()) {}

  void SetUp() override {
    for (const char* tool : {"qemu-system-aarch64", "qemu-img"}) {
      if (!qemu::Locate(tool)) GTEST_SKIP() << tool << " is needed";
    }
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    ASSERT_TRUE(paths_.EnsureDirs());
    engine_ = std::make_unique<engine::Engine>(paths_);

    vm_.ID = newUUID();
    vm_.Name = "web";
    vm_.CPUs = 2;
    vm_.MemoryMiB = 512;
    vm_.DiskSizeGiB = 1;
    vm_.Disks = {model::VMDisk{.ID = kDataDisk, .Name = "data", .SizeGiB = 1}};
    vm_.GuestSetup = model::GuestSetup{.Provisioner = "none"};
    ASSERT_TRUE(engine_->VMStore().Save(vm_));
    ASSERT_TRUE(storage::EnsurePrivateDir(paths_.VMDiskDir(vm_.ID)));
    ASSERT_TRUE(storage::WriteFile(paths_.VMDiskDir(vm_.ID) + "/disk.qcow2", "the VM's own disk", 0600));

    backup_ = paths_.VMBackupDir(vm_.ID) + "/20250102-030405.123456789-" + newUUID();
    ASSERT_TRUE(storage::MkdirAll(backup_));
    ASSERT_TRUE(qemuImg({"create", "-q", "-f", "qcow2", backup_ + "/" + kDataDisk + ".qcow2", "64M"}));
  }
  void TearDown() override { ::unsetenv("KILN_WORKDIR"); }

  // The boot disk of the backup: a copy of `image`, or an empty disk.
  void bootDisk(const std::string& image) {
    if (image.empty()) {
      ASSERT_TRUE(qemuImg({"create", "-q", "-f", "qcow2", backup_ + "/disk.qcow2", "64M"}));
    } else {
      fs::copy_file(image, backup_ + "/disk.qcow2");
    }
  }

  BootCheckRequest request(std::chrono::seconds limit = 300s) const {
    return {.backupDir = backup_,
            .disks = {"disk.qcow2", std::string(kDataDisk) + ".qcow2"},
            .manifest = vm_,
            .limit = limit};
  }

  // Runs a check with the VM's lifecycle lock held, then checks that it
  // left nothing and changed nothing.
  Result<BootCheckResult> check(const Context& ctx, const BootCheckRequest& req) {
    const auto before = look(backup_);
    const auto vmDisks = look(paths_.VMDiskDir(vm_.ID));
    auto lock = engine_->Runtime().LockContext(Context::background(), vm_.ID);
    EXPECT_TRUE(lock) << lock.error().message();
    auto result = CheckBackupBoots(ctx, *engine_, req);
    lock->release();

    EXPECT_EQ(look(backup_), before) << "the backup's files were changed";
    EXPECT_EQ(look(paths_.VMDiskDir(vm_.ID)), vmDisks) << "the VM's disks were changed";
    // Of the run directory only the VM's lock is there; of processes none.
    EXPECT_THAT(entries(paths_.RunDir()), ::testing::ElementsAre(vm_.ID));
    EXPECT_THAT(entries(engine_->Runtime().vmDir(vm_.ID)), ::testing::ElementsAre("lifecycle.lock"));
    EXPECT_THAT(vm::testing::processesWith(dir_.path()), IsEmpty()) << "a QEMU was left running";
    return result;
  }

  test::TempDir dir_;
  vm::testing::ProcessGuard guard_;
  config::Paths paths_;
  std::unique_ptr<engine::Engine> engine_;
  model::VMManifest vm_;
  std::string backup_;
};

// Damaged files fail before anything boots, with what qemu-img found.
TEST_F(BootCheckTest, ADamagedDiskFileFailsWithItsReason) {
  bootDisk("");
  const std::string data = backup_ + "/" + kDataDisk + ".qcow2";
  const struct {
    const char* name;
    std::string file;  // damaged: its qcow2 header overwritten; empty: removed
    std::string reason;
  } cases[] = {
      {"boot disk", "disk.qcow2", "disk.qcow2: Image is not in qcow2 format; Could not open backing image"},
      {"data disk", std::string(kDataDisk) + ".qcow2",
       std::string(kDataDisk) + ".qcow2: Image is not in qcow2 format; Could not open backing image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = backup_ + "/" + c.file;
    const std::string good = storage::ReadFile(path).value();
    std::string damaged = good;
    damaged.replace(0, 8, "DAMAGED!");
    ASSERT_TRUE(storage::WriteFile(path, damaged, 0600));

    const auto t0 = std::chrono::steady_clock::now();
    auto r = check(Context::background(), request());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    ASSERT_TRUE(storage::WriteFile(path, good, 0600));
  }
  fs::remove(data);
  auto missing = check(Context::background(), request());
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->ok);
  EXPECT_THAT(missing->reason, StartsWith(std::string(kDataDisk) + ".qcow2: Could not open '" + data + "'"));
}

// A request that names something other than a backup's disk files is an
// error, before anything is made.
TEST_F(BootCheckTest, RefusesFileNamesThatAreNotDisks) {
  bootDisk("");
  for (const std::vector<std::string>& disks : {std::vector<std::string>{"../disk.qcow2"},
                                               std::vector<std::string>{"notes.txt"},
                                               std::vector<std::string>{"disk.qcow2", "disk.qcow2"},
                                               std::vector<std::string>{}}) {
    SCOPED_TRACE(disks.empty() ? "none" : disks.front());
    auto req = request();
    req.disks = disks;
    auto r = check(Context::background(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument) << r.error().message();
  }
}

// A guest that never answers (here only the firmware runs: the boot disk is
// empty) fails at the check's limit with the reason, or ends with the
// caller's context; its VM is stopped either way.
TEST_F(BootCheckTest, AGuestThatNeverAnswers) {
  bootDisk("");
  auto r = check(Context::background(), request(8s));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->reason, "no answer from the guest agent and no prompt on the serial console within 8s");
  EXPECT_GE(r->duration_ms, 4000);

  auto [ctx, cancel] = Context::background().withCancel();
  std::jthread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(3s);
    cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto cancelled = check(ctx, request());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

TEST(ConsoleBootTest, TheSerialRule) {
  const std::string kernel = "[    0.000000] Booting Linux on physical CPU 0x0000000000 [0x000f0510]\r\n"
                             "[    0.000000] Linux version 6.1.0-28-arm64 (debian-kernel@lists.debian.org)\r\n";
  const struct {
    const char* name;
    std::string log;
    ConsoleBoot want;
    std::string detail;
  } cases[] = {
      {"nothing yet", "", ConsoleBoot::Nothing, ""},
      {"firmware and boot loader only",
       "BdsDxe: loading Boot0001 \"UEFI QEMU QEMU HARDDISK\"\r\nShell> ", ConsoleBoot::Nothing, ""},
      {"a prompt before the kernel does not count", "Shell> \r\n" + kernel, ConsoleBoot::Nothing, ""},
      {"the kernel still booting", kernel + "[    1.2] Run /init as init process\r\n", ConsoleBoot::Nothing, ""},
      {"a login prompt", kernel + "\r\nDebian GNU/Linux 12 web ttyAMA0\r\n\r\nweb login: ", ConsoleBoot::Booted, ""},
      {"a root shell with a cursor query after it", kernel + "root@web:~# \x1b[6n", ConsoleBoot::Booted, ""},
      {"a user's shell", kernel + "user@web:~$ ", ConsoleBoot::Booted, ""},
      {"a prompt scrolled away by later output", kernel + "web login: \r\n[   30.1] random: crng init done\r\n",
       ConsoleBoot::Nothing, ""},
      {"a kernel panic",
       kernel + "[    2.5] Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\r\n"
                "[    2.6] CPU: 0 PID: 1\r\n",
       ConsoleBoot::Panicked, "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string detail;
    EXPECT_EQ(consoleBoot(c.log, &detail), c.want);
    EXPECT_EQ(detail, c.detail);
  }
}

// The guest fixture's image as a backup's boot disk boots until its agent
// answers. Its fixture class name makes it run with the end-to-end tests
// (it boots a guest for tens of seconds).
class GuestEndToEndBootCheck : public BootCheckTest {};

TEST_F(GuestEndToEndBootCheck, ABackupOfTheGuestBoots) {
  auto image = test::e2e::guestImage();
  ASSERT_TRUE(image) << "cannot build the guest image: " << image.error().message();
  bootDisk(*image);
  auto r = check(Context::background(), request());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->ok) << r->reason;
  EXPECT_EQ(r->method, "guest-agent");
  EXPECT_EQ(r->reason, "");
  EXPECT_GT(r->duration_ms, 0);
  std::cerr << "[ boot check ] the guest answered after " << r->duration_ms << " ms\n";
}

}  // namespace
}  // namespace kiln::modules::backups
