// The storage module's disk operations over a real Engine, real files and
// the real qemu-img, with VMs "running" in the in-memory runtime: the disk
// listing, every disk change and the store's figures.
#include <sys/statvfs.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/paths.h"
#include "core/context.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "image/image.h"
#include "model/yaml.h"
#include "modules/storage/disks.h"
#include "platform/command.h"
#include "qemu/assets.h"
#include "support/fake_runtime.h"
#include "support/lock_wait.h"
#include "support/testsupport.h"
#include "vm/runtime.h"

namespace kiln::modules::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Media items the test registers, looked up by ID.
class TestMedia : public engine::MediaLibrary {
 public:
  // Tests fill this after SetUp has handed the library to the engine. The fixture's media_ and the
  // engine refer to the same object, so an item added later is found by the next lookup.
  std::map<std::string, engine::MediaRef> items;
  Result<engine::MediaRef> get(const std::string& id) override {
    auto it = items.find(id);
    // Tests compare this text word for word when they name an image ID that was never registered,
    // so a change here breaks the "media not found" cases.
    if (it == items.end()) return fail("media not found", &kinds::kNotFound);
    return it->second;
  }
};

// GoogleTest builds a new fixture for every test, so each one starts with an empty data directory,
// its own engine and no media items. Members are destroyed in reverse order of declaration: the
// engine goes before the media library, the paths and the temporary directory it was built on.
class DisksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto located = qemu::Locate("qemu-img");
    // The skip returns from SetUp with engine_ and runtime_ still null. GoogleTest then leaves out
    // the test body but still calls TearDown, which must therefore not touch the engine.
    if (!located) GTEST_SKIP() << "qemu-img is needed: " << located.error().message();
    qemuImgPath_ = *located;
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    ASSERT_TRUE(paths_.EnsureDirs());
    auto runtime = std::make_unique<test::FakeRuntime>(dir_.join("fake-run"));
    // The plain pointer has to be taken before the move on the next line, because the unique_ptr
    // is empty afterwards. Through it the tests steer the very runtime that the engine uses.
    runtime_ = runtime.get();
    engine_ = std::make_unique<engine::Engine>(std::move(runtime), paths_, engine::Services{.media = media_});
  }
  // The environment belongs to the whole process, so without this a later test in the same binary
  // would see a path inside a directory that is already gone.
  void TearDown() override { ::unsetenv("KILN_WORKDIR"); }

  // Valid once SetUp has run to its end; until then engine_ is null and this would dereference it.
  engine::Engine& e() { return *engine_; }

  // A stored VM with a boot disk of `diskGiB` (0: none) and `disks`.
  model::VMManifest saveVM(const std::string& name, int diskGiB, std::vector<model::VMDisk> disks = {},
                           std::vector<std::string> bootOrder = {}) {
    // Writes the manifest alone and makes no disk file. A test that needs the file creates it
    // itself with blankDisk or diskWith, and one that needs it missing simply does not.
    model::VMManifest m;
    m.ID = newUUID();
    m.Name = name;
    m.CPUs = 1;
    m.MemoryMiB = 256;
    m.DiskSizeGiB = diskGiB;
    m.Disks = std::move(disks);
    m.BootOrder = std::move(bootOrder);
    m.Interfaces = std::vector<model::VMInterface>{};
    // An EXPECT, since the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    auto saved = e().VMStore().Save(m);
    EXPECT_TRUE(saved) << saved.error().message();
    return m;
  }
  // Rewrites the stored manifest of `m` with a tag longer than new input
  // may carry: it still loads, but saving it again fails. That is how a
  // failed save is provoked here, whoever runs the test (root ignores file
  // permissions).
  void makeUnsavable(model::VMManifest m) {
    // The manifest is taken by value, so the long tag stays out of the caller's copy. That is why
    // a test can later save its own m again to make the VM savable.
    m.Tags = {std::string(65, 't')};
    // Written straight to the manifest's path, because going through Save would be refused by the
    // very check this relies on.
    test::writeText(paths_.ManifestPath(m.ID), model::toYAML(m));
    // A failed ASSERT leaves just this helper, not the test. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test stops as well.
    ASSERT_TRUE(e().VMStore().Load(m.ID)) << "the manifest must still load";
    ASSERT_FALSE(e().VMStore().Save(m)) << "the manifest must not save";
  }
  model::VMManifest load(const std::string& id) {
    auto m = e().VMStore().Load(id);
    EXPECT_TRUE(m) << m.error().message();
    // After a failed load the test goes on with an empty manifest, so its later comparisons fail
    // instead of reading a missing value.
    return m.value_or(model::VMManifest{});
  }

  // The boot disk goes by the fixed ID "disk" and so lives in disk.qcow2; a data disk's file is
  // named after its UUID.
  std::string diskFile(const model::VMManifest& m, const std::string& diskID) const {
    return paths_.VMDiskDir(m.ID) + "/" + diskID + ".qcow2";
  }

  platform::CommandResult qemuImg(std::vector<std::string> args) {
    // The exit code is handed back unchecked because its meaning depends on the subcommand: for
    // compare, 1 is a valid answer and not a failure.
    return platform::defaultRunner().run(Context::background(), {.program = qemuImgPath_, .args = std::move(args)});
  }
  void blankDisk(const std::string& path, int gib) {
    fs::create_directories(fs::path(path).parent_path());
    auto r = qemuImg({"create", "-q", "-f", "qcow2", path, std::to_string(gib) + "G"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // A qcow2 file of `gib` GiB whose first bytes are `text`.
  void diskWith(const std::string& path, const std::string& text, int gib) {
    fs::create_directories(fs::path(path).parent_path());
    const std::string raw = dir_.join("content.raw");
    // Pads the text with zeros to 64 KiB, a whole number of disk sectors. "BOOT-CONTENT" has 12
    // bytes and gets 65524 zeros. A text longer than 65536 bytes would make the unsigned
    // subtraction wrap around.
    test::writeText(raw, text + std::string(65536 - text.size(), '\0'));
    auto r = qemuImg({"convert", "-q", "-f", "raw", "-O", "qcow2", raw, path});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    fs::remove(raw);
    // The converted image is just 64 KiB large, so it is grown to the wanted capacity here. The
    // added space reads as zeros and the text at the start stays.
    r = qemuImg({"resize", "-q", path, std::to_string(gib) + "G"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // Whether the two images hold the same guest-visible content (a size
  // difference counts only where the larger one holds data).
  bool sameContent(const std::string& a, const std::string& b) {
    auto r = qemuImg({"compare", "-q", a, b});
    // qemu-img compare exits with 0 for equal images, 1 for different ones and a higher code when
    // it could not compare. The last must fail the test, or it would pass for "different".
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.output;
    return r.exitCode == 0;
  }
  int64_t capacityGiB(const std::string& path) {
    auto info = image::InspectStandalone(ctx_, path);
    EXPECT_TRUE(info) << info.error().message();
    // Integer division rounds down to whole GiB. The -1 for an unreadable image matches no
    // capacity a test expects.
    return info ? info->virtual_size / image::kGiB : -1;
  }
  // The names in the VM's disk directory.
  std::vector<std::string> filesOf(const model::VMManifest& m) const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code passed, a missing directory gives an empty list instead of an exception.
    // Tests rely on this for VMs whose disk directory may never have been made.
    for (const auto& f : fs::directory_iterator(paths_.VMDiskDir(m.ID), ec)) out.push_back(f.path().filename());
    // Directory order is unspecified, so the names are sorted to allow comparing whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  Status manage(const model::VMManifest& m, std::string_view action, const DiskParams& p) {
    // The VM is addressed by its name and not its ID, so names have to be unique within a test.
    return ManageDisk(e(), ctx_, m.Name, action, p);
  }

  test::TempDir dir_;
  config::Paths paths_;
  Context ctx_ = Context::background();
  std::shared_ptr<TestMedia> media_ = std::make_shared<TestMedia>();
  // Not owned: it points into the runtime held by engine_ and is valid for as long as that engine
  // lives.
  test::FakeRuntime* runtime_ = nullptr;
  std::unique_ptr<engine::Engine> engine_;
  std::string qemuImgPath_;
};

// Builds a store that mixes real disks, orphans and files that are no disks, then compares the
// whole listing. A file that is wrongly listed therefore fails the test just as a missing one
// does.
TEST_F(DisksTest, ListingNamesOwnersAndOrphansAndSortsOrphansFirst) {
  auto list = ListDisks(e());
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());
  fs::remove_all(paths_.DisksDir());
  list = ListDisks(e());
  ASSERT_TRUE(list) << "a missing disk store lists nothing: " << list.error().message();
  EXPECT_TRUE(list->empty());

  // Fixed IDs: the orphans' file names sort the same way on every run.
  const std::string logs = "1a2b3c4d-0000-4000-8000-000000000001", scratch = newUUID();
  // alpha boots from its data disk "logs" first; beta from its boot disk.
  auto alpha = saveVM("alpha", 4, {{logs, "logs", 2}, {scratch, "scratch", 3}}, {"disk:" + logs});
  // No boot order is given, yet the listing below expects the boot disk to be marked as beta's
  // first boot device: that is the default.
  auto beta = saveVM("beta", 6);
  const std::string alphaDir = paths_.VMDiskDir(alpha.ID), betaDir = paths_.VMDiskDir(beta.ID);
  const std::string goneDir = paths_.VMDiskDir("f00dfeed-0000-4000-8000-000000000000");
  fs::create_directories(alphaDir);
  fs::create_directories(betaDir);
  fs::create_directories(goneDir + "/nested.qcow2");  // a directory: not a disk
  // The files hold plain text and not qcow2 data, so the listing must not depend on reading the
  // images. Every listed file has a different length, so that a mixed-up row shows in its size.
  test::writeText(alphaDir + "/disk.qcow2", std::string(100, 'a'));
  test::writeText(alphaDir + "/" + logs + ".qcow2", std::string(200, 'l'));
  // scratch's file is missing: it is simply not listed.
  test::writeText(alphaDir + "/stray.qcow2", std::string(30, 's'));
  test::writeText(alphaDir + "/.vm-disk-0123.qcow2", "being made");
  test::writeText(alphaDir + "/disk.qcow2.removed", "aside");
  test::writeText(alphaDir + "/seed.iso", "seed");
  test::writeText(betaDir + "/disk.qcow2", std::string(300, 'b'));
  test::writeText(goneDir + "/disk.qcow2", std::string(40, 'g'));
  // The same disk ID as alpha's "logs", but in another VM's directory. It must still count as an
  // orphan: a file belongs to a disk by its directory and its name together.
  test::writeText(goneDir + "/" + logs + ".qcow2", std::string(50, 'h'));
  test::writeText(paths_.DisksDir() + "/loose.qcow2", "not in a VM directory");
  // Disks being restored from a backup, not yet renamed into place.
  fs::create_directories(paths_.DisksDir() + "/.restore-1234");
  test::writeText(paths_.DisksDir() + "/.restore-1234/disk.qcow2", "being restored");

  list = ListDisks(e());
  ASSERT_TRUE(list) << list.error().message();
  const std::string goneID = "f00dfeed-0000-4000-8000-000000000000";
  // An orphan shows its file name and a capacity of 0, as no manifest tells more. Within the
  // directory without a VM, "1a2b..." sorts before "disk". Alpha's boot disk comes before "logs"
  // although "logs" boots first: boot order sets the first flag, not the position.
  const std::vector<DiskView> want = {
      // Orphans first: the directory without a VM (no VM name), then alpha's stray file.
      {false, logs, logs + ".qcow2", "data", goneID, "", goneDir + "/" + logs + ".qcow2", 50, 0, true},
      {false, "disk", "disk.qcow2", "boot", goneID, "", goneDir + "/disk.qcow2", 40, 0, true},
      {false, "stray", "stray.qcow2", "data", alpha.ID, "alpha", alphaDir + "/stray.qcow2", 30, 0, true},
      {false, "disk", "Disk 1", "boot", alpha.ID, "alpha", alphaDir + "/disk.qcow2", 100, 4, false},
      {true, logs, "logs", "data", alpha.ID, "alpha", alphaDir + "/" + logs + ".qcow2", 200, 2, false},
      {true, "disk", "Disk 1", "boot", beta.ID, "beta", betaDir + "/disk.qcow2", 300, 6, false},
  };
  EXPECT_EQ(*list, want);

  // The figures of the file system holding the store, and the listing's.
  auto stats = ReadStorageStats(e());
  ASSERT_TRUE(stats) << stats.error().message();
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(paths_.DisksDir().c_str(), &vfs), 0);
  EXPECT_EQ(stats->path, paths_.DisksDir());
  // statvfs counts blocks in units of f_frsize. Widening to 64 bits before multiplying keeps the
  // product from overflowing where these fields are narrower.
  EXPECT_EQ(stats->total_bytes, uint64_t{vfs.f_frsize} * vfs.f_blocks);
  // Other writers share the file system: free space may move a little.
  const double free = static_cast<double>(uint64_t{vfs.f_frsize} * vfs.f_bavail);
  EXPECT_NEAR(static_cast<double>(stats->free_bytes), free, 256.0 * 1024 * 1024);
  // Used space is reckoned from f_bfree, all free blocks, while the free figure above comes from
  // f_bavail, those open to unprivileged users.
  const double used = static_cast<double>(uint64_t{vfs.f_frsize} * (vfs.f_blocks - vfs.f_bfree));
  EXPECT_NEAR(static_cast<double>(stats->used_bytes), used, 256.0 * 1024 * 1024);
  // An inequality, because blocks reserved for root are neither used nor available. On a file
  // system without such a reserve both sides are equal.
  EXPECT_LE(stats->free_bytes, stats->total_bytes - stats->used_bytes);
  // The file lengths of the six listed rows, 720 bytes in all. Orphans count; the seed, the
  // half-made and set-aside files, the restore directory and the loose file do not.
  EXPECT_EQ(stats->disks_bytes, 40u + 50 + 30 + 100 + 200 + 300);
  EXPECT_EQ(stats->disk_count, 6);
}

TEST_F(DisksTest, AddsBlankDataDisksToStoppedVMs) {
  auto m = saveVM("web", 0);
  // The blanks around the name are there to be trimmed: the stored name below is "data".
  ASSERT_TRUE(manage(m, kAddDisk, {.name = "  data  ", .size_gib = 3}));
  auto stored = load(m.ID);
  ASSERT_EQ(stored.Disks.size(), 1u);
  const model::VMDisk disk = stored.Disks[0];
  EXPECT_TRUE(model::isUUID(disk.ID)) << disk.ID;
  EXPECT_EQ(disk.Name, "data");
  EXPECT_EQ(disk.SizeGiB, 3);
  // Read from the image itself, so that file and manifest are checked separately against the 3 GiB
  // asked for.
  EXPECT_EQ(capacityGiB(diskFile(m, disk.ID)), 3);
  EXPECT_EQ(filesOf(m), std::vector<std::string>{disk.ID + ".qcow2"});
  EXPECT_TRUE(runtime_->diskAttachments().empty()) << "a stopped VM gets its disks at its next start";

  // Requests refused before anything is made, and a disk whose manifest
  // entry cannot be saved (a name longer than 64 characters): no file stays.
  struct Case {
    DiskParams p;
    std::string err;
  };
  const std::string isoID = newUUID(), imageID = newUUID();
  media_->items[isoID] = {.Kind = "iso", .Path = dir_.join("x.iso")};
  media_->items[imageID] = {.Kind = "image", .Path = dir_.join("img.qcow2"), .SizeGiB = 4};
  // A name of blanks counts as empty. The ISO is refused for its kind even though 8 GiB would do,
  // and the 4 GiB image because 3 GiB cannot hold it. The paths of both media items name files
  // that do not exist, so these refusals must come before any copying.
  const Case cases[] = {
      {{.name = "data", .size_gib = 0}, "disk name and capacity of at least 1 GiB are required"},
      {{.name = " \t", .size_gib = 5}, "disk name and capacity of at least 1 GiB are required"},
      {{.image_id = isoID, .name = "d", .size_gib = 8}, "select a disk image and sufficient capacity"},
      {{.image_id = imageID, .name = "d", .size_gib = 3}, "select a disk image and sufficient capacity"},
      {{.image_id = newUUID(), .name = "d", .size_gib = 8}, "media not found"},
      {{.name = std::string(65, 'n'), .size_gib = 1}, "invalid manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.name + " " + c.p.image_id);
    auto st = manage(m, kAddDisk, c.p);
    ASSERT_FALSE(st);
    // Just the start is compared, because the manifest error goes on with details after its
    // prefix.
    EXPECT_THAT(st.error().message(), StartsWith(c.err));
    EXPECT_EQ(load(m.ID).Disks, stored.Disks);
    EXPECT_EQ(filesOf(m), std::vector<std::string>{disk.ID + ".qcow2"});
  }
}

TEST_F(DisksTest, AddsDataDisksCopiedFromADiskImage) {
  const std::string imageID = newUUID();
  const std::string imagePath = dir_.join("base.qcow2");
  ASSERT_NO_FATAL_FAILURE(diskWith(imagePath, "KILN-IMAGE-CONTENT", 2));
  media_->items[imageID] = {.Kind = "image", .Path = imagePath, .SizeGiB = 2};
  auto m = saveVM("web", 0);
  ASSERT_TRUE(manage(m, kAddDisk, {.image_id = imageID, .name = "copy", .size_gib = 5}));
  auto stored = load(m.ID);
  ASSERT_EQ(stored.Disks.size(), 1u);
  const std::string file = diskFile(m, stored.Disks[0].ID);
  // The capacity is the 5 GiB asked for and not the image's 2. The content check that follows
  // still holds, since the extra 3 GiB are empty.
  EXPECT_EQ(capacityGiB(file), 5);
  EXPECT_TRUE(sameContent(imagePath, file));

  // The media lock is held while the disk is made from the image.
  auto held = e().LockMedia(ctx_);
  ASSERT_TRUE(held);
  test::expectGivesUpWaiting(
      [&](const Context& ctx) {
        return ManageDisk(e(), ctx, "web", kAddDisk, {.image_id = imageID, .name = "c", .size_gib = 2});
      },
      [&] { held->release(); });
  // Just the first disk, "copy", is there: the attempt that met the held lock added no entry.
  EXPECT_EQ(load(m.ID).Disks.size(), 1u);
}

// For a running VM the new disk must also reach the runtime, with the same ID and path as in the
// manifest. If that step fails, the manifest entry has to be undone.
TEST_F(DisksTest, AddsDisksToRunningVMsThroughTheRuntime) {
  auto m = saveVM("web", 0);
  runtime_->setRunning(m.ID, 4242);
  ASSERT_TRUE(manage(m, kAddDisk, {.name = "hot", .size_gib = 1}));
  auto stored = load(m.ID);
  ASSERT_EQ(stored.Disks.size(), 1u);
  const std::string id = stored.Disks[0].ID;
  auto attaches = runtime_->diskAttachments();
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0].id, m.ID);
  EXPECT_EQ(attaches[0].diskID, id);
  EXPECT_EQ(attaches[0].path, diskFile(m, id));
  EXPECT_TRUE(fs::exists(diskFile(m, id)));

  // A refused attach takes the disk back out of the manifest and removes
  // its file; one QEMU may still hold open keeps the file.
  struct Case {
    std::string name;
    Error err;
    bool fileKept;
  };
  // Both failures undo the manifest entry and pass on the runtime's message. The error kind alone
  // decides about the file: with kDiskBackendOpen it stays, since deleting it could pull it from
  // under a running QEMU.
  const Case cases[] = {
      {"refused", Error("attach disk: device_add: bus full"), false},
      {"unconfirmed", Error("disk backend remains open", &vm::kDiskBackendOpen), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_->failNext("attach-disk", c.err);
    auto st = manage(m, kAddDisk, {.name = c.name, .size_gib = 1});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err.message());
    EXPECT_EQ(st.error().is(&vm::kDiskBackendOpen), c.fileKept);
    EXPECT_EQ(load(m.ID).Disks, stored.Disks);
  }
  auto files = filesOf(m);
  ASSERT_EQ(files.size(), 2u) << "the first disk and the one QEMU may hold";
  auto listed = ListDisks(e());
  ASSERT_TRUE(listed);
  // The kept file has no manifest entry any more and so comes first, as orphans do; the disk "hot"
  // follows. The file of the "refused" case is gone.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].orphaned) << "the kept file shows as an orphan";
  EXPECT_FALSE((*listed)[1].orphaned);
  EXPECT_EQ((*listed)[1].disk_id, id);
}

TEST_F(DisksTest, GrowsDataDisksOnlyUpwards) {
  const std::string id = newUUID();
  auto m = saveVM("web", 0, {{id, "data", 2}});
  ASSERT_NO_FATAL_FAILURE(blankDisk(diskFile(m, id), 2));
  // Equal to the current 2 GiB and below it: both get the same refusal, so a request for the
  // present size is no silent success.
  for (int size : {2, 1}) {
    auto st = manage(m, kGrowDisk, {.id = id, .size_gib = size});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "new capacity must be larger than 2 GiB");
  }
  ASSERT_TRUE(manage(m, kGrowDisk, {.id = id, .size_gib = 5}));
  EXPECT_EQ(capacityGiB(diskFile(m, id)), 5);
  EXPECT_EQ(load(m.ID).Disks[0].SizeGiB, 5);
  EXPECT_TRUE(runtime_->diskGrows().empty());

  // A running VM's disk grows through the runtime (QEMU holds the file).
  runtime_->setRunning(m.ID, 4242);
  // saveVM only wrote this disk into the manifest, so the fake runtime has to be told that it is
  // attached before it can grow it.
  ASSERT_TRUE(runtime_->AttachDisk(ctx_, m.ID, id, diskFile(m, id)));
  ASSERT_TRUE(manage(m, kGrowDisk, {.id = id, .size_gib = 9}));
  auto grows = runtime_->diskGrows();
  ASSERT_EQ(grows.size(), 1u);
  EXPECT_EQ(grows[0].id, m.ID);
  EXPECT_EQ(grows[0].path, diskFile(m, id));
  EXPECT_EQ(grows[0].sizeGiB, 9);
  EXPECT_EQ(load(m.ID).Disks[0].SizeGiB, 9);
  EXPECT_EQ(capacityGiB(diskFile(m, id)), 5) << "the file is QEMU's to grow";

  // A failed live grow leaves the manifest as it was.
  runtime_->failNext("grow-disk", Error("attached disk not found"));
  auto st = manage(m, kGrowDisk, {.id = id, .size_gib = 12});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "attached disk not found");
  // Still the 9 GiB of the last successful grow, so the manifest must not take the 12 before the
  // runtime has agreed.
  EXPECT_EQ(load(m.ID).Disks[0].SizeGiB, 9);
}

TEST_F(DisksTest, RemovesDataDisksAndTheirBootEntries) {
  const std::string keep = newUUID(), drop = newUUID();
  // The disk to be dropped stands first in the boot order. Removing it must take out that one
  // entry and leave "disk" and the kept disk in their order.
  auto m = saveVM("web", 4, {{keep, "keep", 1}, {drop, "drop", 1}}, {"disk:" + drop, "disk", "disk:" + keep});
  ASSERT_NO_FATAL_FAILURE(blankDisk(diskFile(m, keep), 1));
  ASSERT_NO_FATAL_FAILURE(blankDisk(diskFile(m, drop), 1));

  runtime_->setRunning(m.ID, 4242);
  auto st = manage(m, kRemoveDisk, {.id = drop});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop the VM before removing disks");
  // The whole manifest is compared, so a refused removal may not touch the boot order either.
  EXPECT_EQ(load(m.ID), m);
  runtime_->setStopped(m.ID);

  ASSERT_TRUE(manage(m, kRemoveDisk, {.id = drop}));
  auto stored = load(m.ID);
  EXPECT_EQ(stored.Disks, (std::vector<model::VMDisk>{{keep, "keep", 1}}));
  EXPECT_EQ(stored.BootOrder, (std::vector<std::string>{"disk", "disk:" + keep}));
  EXPECT_EQ(filesOf(m), std::vector<std::string>{keep + ".qcow2"});

  // A save that fails puts the file back and changes nothing.
  ASSERT_NO_FATAL_FAILURE(makeUnsavable(stored));
  // Loaded again after the rewrite, because the stored manifest now carries the long tag and would
  // not equal the earlier copy.
  const auto before = load(m.ID);
  st = manage(m, kRemoveDisk, {.id = keep});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("invalid manifest: "));
  EXPECT_EQ(load(m.ID), before);
  // The file is back under its own name and nothing set aside remains next to it.
  EXPECT_EQ(filesOf(m), std::vector<std::string>{keep + ".qcow2"});
}

TEST_F(DisksTest, RemovesTheBootDisk) {
  const std::string data = newUUID();
  auto m = saveVM("web", 4, {{data, "data", 1}}, {"disk", "disk:" + data});
  // No file is made for the data disk, so the file lists below are about the boot disk alone:
  // first disk.qcow2, then nothing.
  ASSERT_NO_FATAL_FAILURE(blankDisk(diskFile(m, "disk"), 4));

  runtime_->setRunning(m.ID, 4242);
  auto st = manage(m, kRemoveDisk, {.id = "disk"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop the VM before removing disks");
  runtime_->setStopped(m.ID);

  // A failed save keeps the disk, its size and the boot order.
  auto unsavable = load(m.ID);
  ASSERT_NO_FATAL_FAILURE(makeUnsavable(unsavable));
  const auto before = load(m.ID);
  st = manage(m, kRemoveDisk, {.id = "disk"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("invalid manifest: "));
  EXPECT_EQ(load(m.ID), before);
  EXPECT_EQ(filesOf(m), std::vector<std::string>{"disk.qcow2"});
  // m never had the long tag, so saving it makes the VM savable again for the removal that has to
  // succeed.
  ASSERT_TRUE(e().VMStore().Save(m));

  ASSERT_TRUE(manage(m, kRemoveDisk, {.id = "disk"}));
  auto stored = load(m.ID);
  // A size of 0 is how a manifest says that the VM has no boot disk; a second removal below is
  // refused on that ground.
  EXPECT_EQ(stored.DiskSizeGiB, 0);
  EXPECT_EQ(stored.BootOrder, std::vector<std::string>{"disk:" + data});
  // The effective order must not bring the boot disk back as a default once it is gone.
  EXPECT_EQ(stored.EffectiveBootOrder(), std::vector<std::string>{"disk:" + data});
  EXPECT_TRUE(filesOf(m).empty());

  st = manage(m, kRemoveDisk, {.id = "disk"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "this VM has no boot disk");

  // A boot disk never made yet (the VM never started) is removed from the
  // manifest all the same.
  auto fresh = saveVM("fresh", 2);
  ASSERT_TRUE(manage(fresh, kRemoveDisk, {.id = "disk"}));
  EXPECT_EQ(load(fresh.ID).DiskSizeGiB, 0);
}

TEST_F(DisksTest, WipesDisksToBlankOnesOfTheSameCapacity) {
  const std::string data = newUUID();
  auto m = saveVM("web", 3, {{data, "data", 2}});
  ASSERT_NO_FATAL_FAILURE(diskWith(diskFile(m, "disk"), "BOOT-CONTENT", 3));
  ASSERT_NO_FATAL_FAILURE(diskWith(diskFile(m, data), "DATA-CONTENT", 2));
  const std::string blank = dir_.join("blank.qcow2");
  // One blank image serves for both disks. It has 3 GiB and the data disk 2, but the comparison
  // passes over a size difference that holds no data.
  ASSERT_NO_FATAL_FAILURE(blankDisk(blank, 3));
  // Proves that the written content can be told from a blank disk; otherwise the checks after the
  // wipe would pass whatever happened.
  ASSERT_FALSE(sameContent(blank, diskFile(m, data)));

  struct Refusal {
    std::string id;
    std::string err;
  };
  // The first ID fails as a malformed UUID before a lookup; the second is well formed but names no
  // disk of this VM.
  const Refusal refusals[] = {
      {"nope", "invalid disk ID: invalid UUID \"nope\""},
      {newUUID(), "disk not found"},
  };
  for (const auto& r : refusals) {
    auto st = manage(m, kWipeDisk, {.id = r.id});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), r.err);
  }
  runtime_->setRunning(m.ID, 4242);
  auto st = manage(m, kWipeDisk, {.id = data});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop the VM before wiping disks");
  runtime_->setStopped(m.ID);
  ASSERT_FALSE(sameContent(blank, diskFile(m, data)));

  // A blank disk left by an interrupted wipe is never taken for the new one.
  test::writeText(diskFile(m, data) + ".wipe", "stale");
  for (const std::string& id : {data, std::string("disk")}) {
    ASSERT_TRUE(manage(m, kWipeDisk, {.id = id})) << id;
    EXPECT_TRUE(sameContent(blank, diskFile(m, id))) << id;
  }
  // Capacities are checked on their own, as the content comparison would not notice a data disk
  // that came back with 3 GiB instead of 2.
  EXPECT_EQ(capacityGiB(diskFile(m, data)), 2);
  EXPECT_EQ(capacityGiB(diskFile(m, "disk")), 3);
  EXPECT_EQ(load(m.ID), m) << "the manifest does not change";
  std::vector<std::string> want{data + ".qcow2", "disk.qcow2"};
  // A random UUID may sort on either side of "disk": one starting with 1 comes before it, one
  // starting with f after it.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(filesOf(m), want);

  auto diskless = saveVM("diskless", 0);
  st = manage(diskless, kWipeDisk, {.id = "disk"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "this VM has no boot disk");
}

TEST_F(DisksTest, ReplacesTheBootDiskFromADiskImage) {
  const std::string imageID = newUUID(), isoID = newUUID();
  const std::string imagePath = dir_.join("image.qcow2");
  ASSERT_NO_FATAL_FAILURE(diskWith(imagePath, "NEW-BOOT-DISK", 5));
  media_->items[imageID] = {.Kind = "image", .Path = imagePath, .SizeGiB = 5};
  media_->items[isoID] = {.Kind = "iso", .Path = dir_.join("x.iso")};
  auto m = saveVM("web", 3);
  ASSERT_NO_FATAL_FAILURE(diskWith(diskFile(m, "disk"), "OLD-BOOT-DISK", 3));
  const std::string old = dir_.join("old.qcow2");
  // A copy from before the replacement, kept outside the VM's directory, to tell later whether the
  // old disk was put back or really replaced.
  fs::copy_file(diskFile(m, "disk"), old);

  struct Refusal {
    std::string vm;
    DiskParams p;
    std::string err;
  };
  auto diskless = saveVM("diskless", 0);
  // The checks differ in what is wrong: a data disk's ID instead of "disk", a VM without a boot
  // disk, a medium of the wrong kind and an unknown medium.
  const Refusal refusals[] = {
      {"web", {.image_id = imageID, .id = newUUID()}, "only an existing boot disk can be replaced"},
      {"diskless", {.image_id = imageID, .id = "disk"}, "only an existing boot disk can be replaced"},
      {"web", {.image_id = isoID, .id = "disk"}, "boot image must be a disk image"},
      {"web", {.image_id = newUUID(), .id = "disk"}, "media not found"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.err);
    auto st = ManageDisk(e(), ctx_, r.vm, kReplaceDisk, r.p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), r.err);
  }
  runtime_->setRunning(m.ID, 4242);
  auto st = manage(m, kReplaceDisk, {.image_id = imageID, .id = "disk"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop the VM before replacing its boot disk");
  runtime_->setStopped(m.ID);

  // A failed save puts the old disk back.
  ASSERT_NO_FATAL_FAILURE(makeUnsavable(m));
  // Taken after the rewrite, so it includes the long tag. The failed replacement must leave size,
  // image and boot order exactly as stored here.
  const auto before = load(m.ID);
  st = manage(m, kReplaceDisk, {.image_id = imageID, .id = "disk"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("invalid manifest: "));
  EXPECT_EQ(load(m.ID), before);
  EXPECT_TRUE(sameContent(old, diskFile(m, "disk")));
  EXPECT_EQ(filesOf(m), std::vector<std::string>{"disk.qcow2"});
  ASSERT_TRUE(e().VMStore().Save(m));

  // The image is larger than the VM's disk: the disk grows to it.
  ASSERT_TRUE(manage(m, kReplaceDisk, {.image_id = imageID, .id = "disk"}));
  EXPECT_TRUE(sameContent(imagePath, diskFile(m, "disk")));
  EXPECT_FALSE(sameContent(old, diskFile(m, "disk")));
  // The larger of the two sizes wins: the VM had 3 GiB and the image has 5, so file and manifest
  // both end at 5.
  EXPECT_EQ(capacityGiB(diskFile(m, "disk")), 5);
  auto stored = load(m.ID);
  EXPECT_EQ(stored.DiskSizeGiB, 5);
  EXPECT_EQ(stored.Image, "media:" + imageID);
  // The VM was saved without a boot order, so this entry was written by the replacement itself.
  EXPECT_EQ(stored.BootOrder, std::vector<std::string>{"disk"}) << "the new disk boots first";
  EXPECT_EQ(filesOf(m), std::vector<std::string>{"disk.qcow2"});

  // An image smaller than the disk keeps the VM's capacity ("media:"
  // references are taken as they are).
  auto big = saveVM("big", 8);
  ASSERT_NO_FATAL_FAILURE(blankDisk(diskFile(big, "disk"), 8));
  ASSERT_TRUE(ManageDisk(e(), ctx_, "big", kReplaceDisk, {.image_id = "media:" + imageID, .id = "disk"}));
  // The other side of the same rule: 8 GiB against an image of 5 stays 8, and the image's content
  // is followed by empty space.
  EXPECT_EQ(capacityGiB(diskFile(big, "disk")), 8);
  EXPECT_EQ(load(big.ID).DiskSizeGiB, 8);
  EXPECT_TRUE(sameContent(imagePath, diskFile(big, "disk")));

  // The old disk of a replacement that could not be undone stays, and
  // blocks the next replacement until someone looks at it.
  test::writeText(diskFile(m, "disk") + ".previous", "the disk before");
  const std::string current = dir_.join("current.qcow2");
  fs::copy_file(diskFile(m, "disk"), current);
  st = manage(m, kReplaceDisk, {.image_id = imageID, .id = "disk"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "previous boot disk recovery file exists");
  EXPECT_EQ(test::readText(diskFile(m, "disk") + ".previous"), "the disk before");
  EXPECT_TRUE(sameContent(current, diskFile(m, "disk")));
}

// Fixes the order of the checks: first the VM, then the disk, then the action. When several are
// wrong, the caller hears about the earliest.
TEST_F(DisksTest, NamesTheDiskBeforeTheAction) {
  const std::string id = newUUID();
  auto m = saveVM("web", 2, {{id, "data", 1}});
  struct Case {
    std::string ref;
    std::string action;
    std::string disk;
    std::string err;
  };
  // The first two cases differ only in the disk: with a known one the action is reported, with an
  // unknown one the disk. Growing accepts data disks only, so the boot disk's "disk" and an empty
  // ID are both not found.
  const Case cases[] = {
      {"web", "vm.disk.shrink", id, "unknown disk action"},
      {"web", "vm.disk.shrink", newUUID(), "disk not found"},
      {"web", std::string(kGrowDisk), "disk", "disk not found"},
      {"web", std::string(kGrowDisk), "", "disk not found"},
      {"ghost", std::string(kAddDisk), "", "vm not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.disk);
    // Name and size are filled in for all cases, so that no error about missing values can hide
    // the one expected.
    auto st = ManageDisk(e(), ctx_, c.ref, c.action, {.id = c.disk, .name = "x", .size_gib = 4});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
  }
  EXPECT_EQ(load(m.ID), m);
}

TEST_F(DisksTest, WaitsForTheVMsLifecycleLock) {
  auto m = saveVM("web", 0);
  // Taken on the same runtime object the engine uses, so ManageDisk meets this very lock when it
  // asks for the VM's.
  auto held = runtime_->LockContext(ctx_, m.ID);
  ASSERT_TRUE(held);
  test::expectGivesUpWaiting(
      [&](const Context& ctx) { return ManageDisk(e(), ctx, "web", kAddDisk, {.name = "data", .size_gib = 1}); },
      [&] { held->release(); });
  EXPECT_TRUE(load(m.ID).Disks.empty());
  // No file either: the disk must not be created before the lock is held, or a caller that gives
  // up would leave it behind.
  EXPECT_TRUE(filesOf(m).empty());
}

}  // namespace
}  // namespace kiln::modules::storage
