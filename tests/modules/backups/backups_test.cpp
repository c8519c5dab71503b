// The backup operations over a real Engine, real files and the real
// qemu-img, with VMs "running" in the in-memory runtime: backing up
// stopped and running VMs, the listing and its metadata, deleting, and
// restoring in place and as a new VM, with the faults that must leave no
// half-made backup or VM behind.
#include <sys/stat.h>

#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "manifest/store.h"
#include "modules/backups/backups.h"
#include "modules/backups/backups_fixture.h"
#include "storage/storage.h"
#include "support/lock_wait.h"
#include "vm/runtime.h"

namespace kiln::modules::backups::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Calls the backup functions directly and judges them by what is on disk afterwards. One string
// ties the steps together: the timestamp a backup returns is its directory name, its key in
// listings and the argument for deleting and restoring; this pattern is the form of a new one.
// Within a test the steps share one engine and one fake runtime, whose running state, hooks and
// injected faults carry over, so their order matters. The last tests cover the helpers underneath:
// name choice, file copies, directory sizes, identifiers and time text.
const std::regex kIdentifier(R"(^[0-9]{8}-[0-9]{6}\.[0-9]{9}-[0-9a-f-]{36}$)");

class Backups : public BackupsFixture {
 protected:
  Result<BackupResult> backUp(const std::string& ref) { return BackupVM(ctx_, e(), ref); }
  // For steps that must succeed. A failure is recorded and an empty result returned, since ASSERT
  // cannot be used in a function that returns a value; the caller carries on with that empty
  // result.
  BackupResult mustBackUp(const std::string& ref) {
    auto r = backUp(ref);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(BackupResult{});
  }
  std::vector<BackupInfo> list(const std::string& ref) {
    auto l = ListBackups(e(), ref);
    EXPECT_TRUE(l) << l.error().message();
    return l.value_or(std::vector<BackupInfo>{});
  }
  // Nothing of a backup in the making is left: no hidden directory beside
  // the backups, no staging directory in the VM's run directory.
  void expectNoLeftovers(const model::VMManifest& m) {
    // A missing directory gives no names, so these loops also work for a VM without backups or
    // without a run directory.
    for (const auto& name : namesIn(paths_.VMBackupDir(m.ID))) {
      EXPECT_FALSE(name.starts_with('.')) << "left behind: " << name;
    }
    for (const auto& name : namesIn(runtime_->vmDir(m.ID))) {
      EXPECT_FALSE(name.starts_with("backup-")) << "staging left behind: " << name;
    }
    // A restore in progress would show as a hidden name among the VMs' disk directories, so this
    // also serves the tests that restore.
    for (const auto& name : namesIn(paths_.DisksDir())) {
      EXPECT_FALSE(name.starts_with('.')) << "restore left behind: " << name;
    }
  }
};

TEST_F(Backups, StoppedVMBacksUpEveryDiskAndTheManifestIntoAFinishedDirectory) {
  auto m = vmWithDisks("web", "BOOT-ONE", {"logs"});
  // What the VM's disk directory holds besides its disks is not backed up.
  kiln::test::writeText(paths_.VMDiskDir(m.ID) + "/seed.iso", "seed");
  // The name contains .qcow2 but does not end in it, which keeps it out of the backup.
  kiln::test::writeText(paths_.VMDiskDir(m.ID) + "/disk.qcow2.removed", "aside");
  ::mkdir((paths_.VMDiskDir(m.ID) + "/old.qcow2").c_str(), 0700);  // a directory, not a disk
  const std::string dataFile = m.Disks[0].ID + ".qcow2";

  // With a umask of zero the modes 0700 and 0600 checked below must come from the backup code, not
  // from the mask the tests happen to run with.
  kiln::test::ScopedUmask permissive(0);
  BackupResult r = mustBackUp("web");
  EXPECT_THAT(r.timestamp, ::testing::MatchesRegex(R"([0-9]{8}-[0-9]{6}\.[0-9]{9}-[0-9a-f-]{36})"));
  EXPECT_EQ(r.vm_id, m.ID);
  EXPECT_EQ(r.vm_name, "web");
  EXPECT_FALSE(r.live);
  EXPECT_FALSE(r.consistent) << "a stopped VM's backup is never consistent";
  const std::string dir = paths_.VMBackupDir(m.ID) + "/" + r.timestamp;
  EXPECT_EQ(r.path, dir);
  // Sorted by name: the data disk's UUID and disk.qcow2 in byte order.
  std::vector<std::string> disks = {"disk.qcow2", dataFile};
  // The data disk's name starts with a random hex digit: one beginning with e or f sorts after
  // disk.qcow2, the others before it. The expected list is therefore sorted, not written down in a
  // fixed order.
  std::sort(disks.begin(), disks.end());
  EXPECT_EQ(r.disks, disks);

  std::vector<std::string> files = disks;
  files.insert(files.end(), {"manifest.yml", "metadata.json"});
  std::sort(files.begin(), files.end());
  // An exact match of the directory, so the seed image, the set-aside file and the old.qcow2
  // directory would show up here if they had been copied.
  EXPECT_EQ(namesIn(dir), files);
  EXPECT_EQ(kiln::test::fileMode(paths_.VMBackupDir(m.ID)), 0700);
  EXPECT_EQ(kiln::test::fileMode(dir), 0700);
  for (const auto& f : files) EXPECT_EQ(kiln::test::fileMode(dir + "/" + f), 0600) << f;
  EXPECT_EQ(contentOf(dir + "/disk.qcow2"), "BOOT-ONE");
  EXPECT_EQ(contentOf(dir + "/" + dataFile), "logs");
  EXPECT_EQ(kiln::test::readText(dir + "/manifest.yml"), kiln::test::readText(paths_.ManifestPath(m.ID)))
      << "the manifest is kept byte for byte";

  // metadata.json: the listing record, indented by two spaces, its size
  // that of the other files.
  const std::string text = kiln::test::readText(dir + "/metadata.json");
  const json meta = json::parse(text);
  // Sums the disks and manifest.yml. metadata.json is left out because it carries this very
  // number.
  int64_t size = 0;
  for (const auto& f : files) {
    if (f != "metadata.json") size += static_cast<int64_t>(fs::file_size(dir + "/" + f));
  }
  EXPECT_EQ(r.size_bytes, size);
  std::vector<std::string> keys;
  // The plain json type keeps object keys sorted by name; ordered_json keeps them in the file's
  // order, which is what the next check needs. ElementsAre also demands that no further key is
  // there, so a new backup has no verification keys.
  const auto ordered = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("timestamp", "vm_name", "disks", "live", "consistent", "size_bytes", "created_at"));
  EXPECT_EQ(meta["timestamp"], r.timestamp);
  EXPECT_EQ(meta["vm_name"], "web");
  EXPECT_EQ(meta["disks"], json(disks));
  EXPECT_EQ(meta["live"], false);
  EXPECT_EQ(meta["consistent"], false);
  EXPECT_EQ(meta["size_bytes"], size);
  EXPECT_THAT(meta["created_at"].get<std::string>(),
              ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"));
  EXPECT_THAT(text, StartsWith("{\n  \"timestamp\": "));

  EXPECT_TRUE(runtime_->backups().empty()) << "a stopped VM is copied with qemu-img, not through QEMU";
  EXPECT_THAT(runtime_->calls(), ::testing::Contains("lock " + m.ID)) << "backups hold the lifecycle lock";
  expectNoLeftovers(m);

  // The VM's own disks are untouched, and a second backup is a second
  // directory, listed first.
  EXPECT_EQ(contentOf(bootDisk(m)), "BOOT-ONE");
  BackupResult second = mustBackUp(m.ID);
  auto listed = list("web");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].timestamp, second.timestamp);
  EXPECT_EQ(listed[1].timestamp, r.timestamp);
  EXPECT_EQ(listed[1].vm_name, "web");
  EXPECT_EQ(listed[1].disks, disks);
  EXPECT_EQ(listed[1].size_bytes, size);
  EXPECT_EQ(listed[1].created_at, meta["created_at"]);
  EXPECT_FALSE(listed[1].verification);
}

TEST_F(Backups, RunningVMIsCopiedLiveAndTheLogSaysWhyACopyIsNotConsistent) {
  auto withAgent = vmWithDisks("agent", "AGENT", {"data"});
  auto without = vmWithDisks("plain", "PLAIN");
  runtime_->setRunning(withAgent.ID, 4242);
  runtime_->setRunning(without.ID, 4343);
  // The second VM gets no agent, which is what makes its copy live but not consistent.
  runtime_->setGuestAgent(withAgent.ID, vm::GuestAgentInfo{.Version = "7.2.0"});

  auto sink = std::make_shared<kiln::test::CaptureSink>();
  auto r = BackupVM(logged(sink), e(), "agent");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->live);
  EXPECT_TRUE(r->consistent);
  EXPECT_EQ(contentOf(r->path + "/disk.qcow2"), "AGENT");
  EXPECT_EQ(contentOf(r->path + "/" + withAgent.Disks[0].ID + ".qcow2"), "data");
  // One copy of every disk, from the paths the VM was started with, into
  // the staging directory of its run directory.
  const auto copies = runtime_->backups();
  // Both disks go in one runtime call with two jobs, not in two calls, so they belong to one copy.
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_EQ(copies[0].jobs.size(), 2u);
  // A set, since the order of the jobs does not matter. The targets are checked in the loop: run
  // directory, then backup- and the identifier, then the source's file name.
  std::set<std::string> sources;
  for (const auto& j : copies[0].jobs) {
    sources.insert(j.source);
    EXPECT_EQ(j.target, runtime_->vmDir(withAgent.ID) + "/backup-" + r->timestamp + "/" +
                            fs::path(j.source).filename().string());
  }
  EXPECT_EQ(sources, (std::set<std::string>{bootDisk(withAgent), dataDisk(withAgent, withAgent.Disks[0].ID)}));
  for (const auto& line : sink->lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("not frozen"))) << line;
  auto listed = list("agent");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].live);
  EXPECT_TRUE(listed[0].consistent);

  // Drops the first VM's records, so a match below must come from the second backup.
  sink->clear();
  r = BackupVM(logged(sink), e(), "plain");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->live);
  EXPECT_FALSE(r->consistent) << "without an agent nothing is frozen";
  const auto lines = sink->lines(true);
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(
                         "WRN guest file systems were not frozen: the guest agent did not answer (")))
      << ::testing::PrintToString(lines);
  expectNoLeftovers(withAgent);
  expectNoLeftovers(without);
}

TEST_F(Backups, RefusalsAndFaultsLeaveNoBackupBehind) {
  // Nothing to back up: a seed image is not a disk; a VM that never
  // started has no disk directory at all.
  auto seedOnly = saveVM("seeded");
  fs::create_directories(paths_.VMDiskDir(seedOnly.ID));
  kiln::test::writeText(paths_.VMDiskDir(seedOnly.ID) + "/seed.iso", "seed");
  auto fresh = saveVM("fresh");
  // Referenced by ID, but the message gives the name, which shows that the VM was found before its
  // disks were looked for.
  for (const auto& [ref, name] : {std::pair{seedOnly.ID, "seeded"}, {fresh.ID, "fresh"}}) {
    auto r = backUp(ref);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("vm {} has no disks to back up", name));
  }
  EXPECT_FALSE(backUp("ghost"));

  auto m = vmWithDisks("web", "WEB");
  // qemu-img fails on an image whose backing file is gone: its message
  // and output say so.
  const std::string base = dir_.join("base.qcow2");
  diskWith(base, "BASE");
  // The fresh UUID is not in the manifest's disk list, yet the backup picks the file up: it goes
  // by the .qcow2 files in the disk directory.
  const std::string data = dataDisk(m, newUUID());
  ASSERT_EQ(qemuImg({"create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", base, data}).exitCode, 0);
  // The base has to exist while qemu-img creates the overlay; removing it afterwards makes the
  // overlay unreadable for the backup.
  fs::remove(base);
  auto r = backUp("web");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("snapshot " + fs::path(data).filename().string() + ": exit status 1: "));
  EXPECT_THAT(r.error().message(), HasSubstr("base.qcow2"));
  EXPECT_TRUE(list("web").empty());
  expectNoLeftovers(m);
  // Without this the broken overlay would make the later backups in this test fail for the wrong
  // reason.
  fs::remove(data);

  // The live copy fails: its error, no staging left...
  runtime_->setRunning(m.ID, 4242);
  // The fault counts for the next backup call alone; the cancelled copy further down gets through
  // the runtime's part again.
  runtime_->failNext("backup", Error("no attached disk for " + bootDisk(m)));
  r = backUp("web");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "snapshot disks: no attached disk for " + bootDisk(m));
  EXPECT_TRUE(list("web").empty());
  expectNoLeftovers(m);

  // ... unless QEMU may still be writing the copies: then they stay.
  runtime_->failNext("backup", Error(vm::kBackupCleanup.name, &vm::kBackupCleanup));
  r = backUp("web");
  ASSERT_FALSE(r);
  // The error still answers to its sentinel after a prefix has been put in front of its text, so
  // callers can tell this case apart without comparing messages.
  EXPECT_TRUE(r.error().is(&vm::kBackupCleanup));
  EXPECT_EQ(r.error().message(), std::string("snapshot disks: ") + vm::kBackupCleanup.name);
  std::vector<std::string> staging;
  for (const auto& name : namesIn(runtime_->vmDir(m.ID))) {
    if (name.starts_with("backup-")) staging.push_back(name);
  }
  EXPECT_EQ(staging.size(), 1u) << "the staging directory is kept";
  EXPECT_TRUE(list("web").empty());
  // The test clears the kept directory itself, or expectNoLeftovers would fail in the next step.
  for (const auto& s : staging) fs::remove_all(runtime_->vmDir(m.ID) + "/" + s);

  // The copy into the backup directory is cut short (the job is
  // cancelled while the guest agent is asked why the copy is not
  // consistent): no backup, nothing half-made.
  auto [cut, cancel] = ctx_.withCancel();
  // The hook runs when the runtime is asked about the agent. By then the live copy into staging is
  // done and the copy into the backup directory has not begun, so the cancellation hits the first
  // file, disk.qcow2.
  runtime_->onCall("guest-agent", [cancel = cancel](const std::string&) { cancel(); });
  r = BackupVM(cut, e(), "web");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "copy disk.qcow2: context canceled");
  EXPECT_TRUE(list("web").empty());
  expectNoLeftovers(m);
  runtime_->onCall("guest-agent", nullptr);

  // A backup directory that cannot be made.
  runtime_->setStopped(m.ID);
  // The plain remove on the next line works on an empty directory and throws on a full one, so
  // this stops the test first if something was left there.
  ASSERT_TRUE(namesIn(paths_.VMBackupDir(m.ID)).empty());
  fs::remove(paths_.VMBackupDir(m.ID));
  // A regular file under the directory's name blocks its creation even when the tests run as root,
  // where permission bits would not.
  kiln::test::writeText(paths_.VMBackupDir(m.ID), "in the way");
  r = backUp("web");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(paths_.VMBackupDir(m.ID)));
  fs::remove(paths_.VMBackupDir(m.ID));
  EXPECT_TRUE(list("web").empty());
  expectNoLeftovers(m);

  // And after all that the backup works.
  EXPECT_TRUE(backUp("web"));
  EXPECT_EQ(list("web").size(), 1u);
}

TEST_F(Backups, ABackupWaitsForTheLifecycleLockUntilItsContextEnds) {
  auto m = vmWithDisks("web", "WEB");
  // Holds the lock that BackupVM has to take, so the backup can wait but not start copying.
  auto held = runtime_->LockContext(ctx_, m.ID);
  ASSERT_TRUE(held);
  kiln::test::expectGivesUpWaiting(
      [&](const Context& c) -> Status {
        KILN_TRY(BackupVM(c, e(), "web"));
        return {};
      },
      [&] { held->release(); });
  held->release();
  EXPECT_TRUE(list("web").empty());
  expectNoLeftovers(m);
}

TEST_F(Backups, ListingReadsMetadataAndFallsBackToTheFiles) {
  auto m = saveVM("web");
  EXPECT_TRUE(list("web").empty()) << "no backups directory yet";
  const std::string root = paths_.VMBackupDir(m.ID);
  const std::string a = "20250101-000000.000000001-00000000-0000-4000-8000-00000000000a";
  const std::string b = "20250102-000000.000000001-00000000-0000-4000-8000-00000000000b";
  const std::string c = "20250103-000000.000000001-00000000-0000-4000-8000-00000000000c";
  fs::create_directories(root + "/" + a);
  fs::create_directories(root + "/" + b + "/nested");
  fs::create_directories(root + "/" + c);
  // A directory with an unsuitable name is still listed. Order is descending by bytes, and n is
  // greater than the digit 2, so it comes first; the hidden directory and the loose file are
  // skipped, which leaves four entries.
  fs::create_directories(root + "/not-a-timestamp");
  fs::create_directories(root + "/.backup-0123");  // being assembled
  kiln::test::writeText(root + "/loose-file", "not a backup");
  // a: a full record, whose own timestamp is overruled by its directory,
  // with a verification and a key this reader does not know.
  kiln::test::writeText(root + "/" + a + "/metadata.json",
                        R"({"timestamp":"something else","vm_name":"old","disks":["disk.qcow2"],"live":true,
                            "consistent":true,"size_bytes":1234,"created_at":"2025-01-01T00:00:00Z",
                            "verified_at":"2025-01-05T00:00:00Z","verify_ok":false,"verify_method":"serial-console",
                            "verify_ms":61000,"verify_error":"no output","future":1})");
  // b: no metadata; its size and disks come from its files.
  kiln::test::writeText(root + "/" + b + "/disk.qcow2", std::string(100, 'x'));
  kiln::test::writeText(root + "/" + b + "/zz.qcow2", std::string(50, 'y'));
  kiln::test::writeText(root + "/" + b + "/manifest.yml", std::string(7, 'm'));
  kiln::test::writeText(root + "/" + b + "/nested/big.qcow2", std::string(1000, 'n'));
  // c: metadata that does not parse, or has a key of the wrong type.
  kiln::test::writeText(root + "/" + c + "/metadata.json", R"({"size_bytes":"many"})");
  kiln::test::writeText(root + "/" + c + "/disk.qcow2", std::string(10, 'c'));

  auto listed = list(m.ID);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].timestamp, "not-a-timestamp");
  EXPECT_EQ(listed[1].timestamp, c);
  EXPECT_EQ(listed[2].timestamp, b);
  EXPECT_EQ(listed[3].timestamp, a);

  // Metadata with a value of the wrong type is discarded and the record is worked out from the
  // files. That size includes metadata.json itself: 10 bytes of disk and 21 of JSON make 31. The
  // other fields stay at their defaults.
  const BackupInfo wantC{.timestamp = c,
                         .disks = {"disk.qcow2"},
                         .size_bytes = 10 + static_cast<int64_t>(std::string(R"({"size_bytes":"many"})").size())};
  EXPECT_EQ(listed[1], wantC);
  // 100 + 50 + 7 bytes: both disks and the manifest. The nested directory adds neither its 1000
  // bytes nor its disk file.
  const BackupInfo wantB{.timestamp = b, .disks = {"disk.qcow2", "zz.qcow2"}, .size_bytes = 157};
  EXPECT_EQ(listed[2], wantB);
  // The recorded values are taken as they are: no disk file exists in this directory, yet the disk
  // and the 1234 bytes are reported. The directory name replaces the recorded timestamp.
  const BackupInfo wantA{.timestamp = a,
                         .vm_name = "old",
                         .disks = {"disk.qcow2"},
                         .live = true,
                         .consistent = true,
                         .size_bytes = 1234,
                         .created_at = "2025-01-01T00:00:00Z",
                         .verification = Verification{.verified_at = "2025-01-05T00:00:00Z",
                                                      .ok = false,
                                                      .method = "serial-console",
                                                      .duration_ms = 61000,
                                                      .error = "no output"}};
  EXPECT_EQ(listed[3], wantA);
  // The verification is written flat into the same object, with keys in a fixed order, and the
  // unknown key future is not carried over.
  EXPECT_EQ(toJSON(listed[3]).dump(),
            R"({"timestamp":")" + a +
                R"(","vm_name":"old","disks":["disk.qcow2"],"live":true,"consistent":true,"size_bytes":1234,)"
                R"("created_at":"2025-01-01T00:00:00Z","verified_at":"2025-01-05T00:00:00Z","verify_ok":false,)"
                R"("verify_method":"serial-console","verify_ms":61000,"verify_error":"no output"})");
  // Without a verification its five keys are absent, while an unknown VM name and creation time
  // appear as empty strings.
  EXPECT_EQ(toJSON(listed[2]).dump(),
            R"({"timestamp":")" + b +
                R"(","vm_name":"","disks":["disk.qcow2","zz.qcow2"],"live":false,"consistent":false,)"
                R"("size_bytes":157,"created_at":""})");
  EXPECT_FALSE(ListBackups(e(), "ghost"));
}

TEST_F(Backups, DeletingNeedsAValidIdentifierAndAnExistingBackup) {
  auto m = vmWithDisks("web", "WEB");
  BackupResult keep = mustBackUp("web"), drop = mustBackUp("web");
  // Near misses as well as nonsense. One row has eight fraction digits but a UUID one character
  // too long, so its total length is right and a length check would pass it. The row starting with
  // ../ shows why the form matters: the identifier becomes part of a path.
  for (const std::string& bad : {std::string("../" + keep.timestamp), std::string(""), std::string("latest"),
                                 keep.timestamp + "/", keep.timestamp.substr(1), "2025010-000000.000000001-" + newUUID(),
                                 std::string("20250101-000000.00000001-") + newUUID() + "0",
                                 "20250101-000000.000000001-" + newUUID().replace(3, 1, "g")}) {
    SCOPED_TRACE(bad);
    for (const std::string& ref : {std::string("web"), std::string("ghost")}) {
      auto st = DeleteBackup(e(), ref, bad);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "invalid backup id") << "checked before the VM is looked up";
      EXPECT_EQ(st.error().kind(), ErrorKind::InvalidArgument);
      auto restored = RestoreVM(ctx_, e(), ref, bad, false);
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().message(), "invalid backup id");
    }
  }
  // Well-formed, so it gets past the form check and fails on the lookup, with the NotFound kind
  // instead of InvalidArgument.
  const std::string unknown = "20250101-000000.000000001-" + newUUID();
  auto st = DeleteBackup(e(), "web", unknown);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "backup " + unknown + " not found");
  EXPECT_EQ(st.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(DeleteBackup(e(), "ghost", drop.timestamp));

  ASSERT_TRUE(DeleteBackup(e(), "web", drop.timestamp));
  auto listed = list("web");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].timestamp, keep.timestamp);
  EXPECT_EQ(namesIn(paths_.VMBackupDir(m.ID)), std::vector<std::string>{keep.timestamp});
  // Deleting again is an error, not a silent success.
  st = DeleteBackup(e(), m.ID, drop.timestamp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "backup " + drop.timestamp + " not found");
}

TEST_F(Backups, RestoringInPlaceBringsBackTheDisksAndTheManifest) {
  auto m = vmWithDisks("web", "ORIGINAL", {"logs"});
  BackupResult b = mustBackUp("web");

  // After the backup: the boot disk changes, a data disk is added, the VM
  // is renamed and gets a seed image.
  diskWith(bootDisk(m), "CHANGED");
  // The manifest m stays as it was at backup time and serves as the expected state; the changes go
  // into the copy.
  model::VMManifest changed = m;
  changed.Name = "www";
  changed.CPUs = 2;
  changed.Disks.push_back({.ID = newUUID(), .Name = "later", .SizeGiB = 1});
  ASSERT_TRUE(e().VMStore().Save(changed));
  diskWith(dataDisk(m, changed.Disks[1].ID), "later");
  kiln::test::writeText(paths_.VMDiskDir(m.ID) + "/seed.iso", "seed");

  // Refused while it runs, leaving everything as it is.
  runtime_->setRunning(m.ID, 4242);
  auto restored = RestoreVM(ctx_, e(), "www", b.timestamp, false);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "vm is running; stop it before restoring");
  EXPECT_EQ(restored.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(contentOf(bootDisk(m)), "CHANGED");
  runtime_->setStopped(m.ID);

  restored = RestoreVM(ctx_, e(), "www", b.timestamp, false);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->ID, m.ID);
  EXPECT_EQ(restored->Name, "web") << "the name it had at backup time";
  EXPECT_EQ(restored->CPUs, 1);
  EXPECT_EQ(restored->Disks, m.Disks);
  ASSERT_TRUE(restored->Interfaces);
  EXPECT_EQ((*restored->Interfaces)[0].MAC, "52:54:00:12:34:56");
  // The store must agree with the returned manifest, so the restore has to save it and not just
  // return it.
  auto stored = e().VMStore().Load(m.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "web");
  EXPECT_EQ(stored->Disks, m.Disks);
  EXPECT_EQ(contentOf(bootDisk(m)), "ORIGINAL");
  EXPECT_EQ(contentOf(dataDisk(m, m.Disks[0].ID)), "logs");
  // The disk called later and seed.iso came after the backup. They are absent from this list
  // because a restore replaces the directory's contents and does not add to them.
  std::vector<std::string> want = {"disk.qcow2", m.Disks[0].ID + ".qcow2"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(paths_.VMDiskDir(m.ID)), want) << "what the backup does not hold is gone";
  EXPECT_EQ(kiln::test::fileMode(paths_.VMDiskDir(m.ID)), 0700);
  EXPECT_EQ(list("web").size(), 1u) << "the backup itself stays";
  EXPECT_EQ(contentOf(b.path + "/disk.qcow2"), "ORIGINAL");
  expectNoLeftovers(m);

  // A name another VM took since the backup stays that VM's.
  ASSERT_TRUE(e().VMStore().Save(changed));
  // The save before it moved the first VM back to www, which frees web for this one.
  auto other = saveVM("web");
  restored = RestoreVM(ctx_, e(), m.ID, b.timestamp, false);
  ASSERT_TRUE(restored) << restored.error().message();
  // The backup says web, but that now belongs to the other VM, so the restored VM keeps the name
  // it has at present.
  EXPECT_EQ(restored->Name, "www");
  EXPECT_EQ(e().VMStore().Resolve("web")->ID, other.ID);

  // The restore waits for the lifecycle lock until its context ends.
  auto held = runtime_->LockContext(ctx_, m.ID);
  ASSERT_TRUE(held);
  kiln::test::expectGivesUpWaiting(
      [&](const Context& c) -> Status {
        KILN_TRY(RestoreVM(c, e(), m.ID, b.timestamp, false));
        return {};
      },
      [&] { held->release(); });
}

TEST_F(Backups, RestoringAsNewMakesAnotherVMEachTime) {
  auto m = vmWithDisks("web", "ORIGINAL", {"logs"});
  model::VMManifest autostarted = m;
  // Set before the backup, so the saved manifest has it on and the restore has to turn it off.
  autostarted.Autostart = true;
  ASSERT_TRUE(e().VMStore().Save(autostarted));
  BackupResult b = mustBackUp("web");
  // Makes the current disk differ from the backup: reading ORIGINAL in the new VM proves that the
  // data came from the backup.
  diskWith(bootDisk(m), "CHANGED");
  const std::string sourceManifest = kiln::test::readText(paths_.ManifestPath(m.ID));

  // Both sets start with the source's own values. insert reports false for a value already there,
  // so the new VM must differ from the source and, in the second round, from the first copy.
  std::set<std::string> ids = {m.ID}, macs = {"52:54:00:12:34:56"};
  for (const std::string want : {"web-restored", "web-restored-2"}) {
    auto restored = RestoreVM(ctx_, e(), "web", b.timestamp, true);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->Name, want);
    EXPECT_TRUE(ids.insert(restored->ID).second) << "a new ID";
    EXPECT_FALSE(restored->Autostart);
    ASSERT_TRUE(restored->Interfaces);
    ASSERT_EQ(restored->Interfaces->size(), 1u);
    const std::string mac = (*restored->Interfaces)[0].MAC;
    EXPECT_FALSE(mac.empty()) << "derived from the new ID";
    EXPECT_TRUE(macs.insert(mac).second) << mac;
    EXPECT_EQ((*restored->Interfaces)[0].Network, "user");
    auto stored = e().VMStore().Load(restored->ID);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, *restored);
    EXPECT_EQ(contentOf(bootDisk(*restored)), "ORIGINAL");
    // Data disks keep their IDs: the file in the new VM's directory has the same name as in the
    // source's.
    EXPECT_EQ(contentOf(dataDisk(*restored, m.Disks[0].ID)), "logs");
    EXPECT_TRUE(list(restored->ID).empty()) << "the new VM has no backups";
  }
  // The source VM and its backups are untouched.
  EXPECT_EQ(kiln::test::readText(paths_.ManifestPath(m.ID)), sourceManifest);
  EXPECT_EQ(contentOf(bootDisk(m)), "CHANGED");
  EXPECT_EQ(list("web").size(), 1u);
  expectNoLeftovers(m);

  // A copy cut short leaves no new VM.
  const size_t vms = e().VMStore().List()->records.size();
  auto [cut, cancel] = ctx_.withCancel();
  // Cancelled before the call, so the restore stops at a file copy; the VM count taken above must
  // not change.
  cancel();
  auto restored = RestoreVM(cut, e(), "web", b.timestamp, true);
  ASSERT_FALSE(restored);
  EXPECT_THAT(restored.error().message(), StartsWith("copy "));
  EXPECT_EQ(e().VMStore().List()->records.size(), vms);
  expectNoLeftovers(m);
}

TEST_F(Backups, RestoreRefusesBackupsItCannotUse) {
  auto m = vmWithDisks("web", "WEB");
  BackupResult b = mustBackUp("web");
  const std::string root = paths_.VMBackupDir(m.ID);
  const std::string empty = "20250101-000000.000000001-" + newUUID();
  fs::create_directories(root + "/" + empty);
  kiln::test::writeText(root + "/" + empty + "/manifest.yml", kiln::test::readText(b.path + "/manifest.yml"));
  // Has a usable disk but a manifest with an unclosed bracket, which is a YAML error, so parsing
  // is what fails.
  const std::string broken = "20250102-000000.000000001-" + newUUID();
  fs::create_directories(root + "/" + broken);
  fs::copy_file(b.path + "/disk.qcow2", root + "/" + broken + "/disk.qcow2");
  kiln::test::writeText(root + "/" + broken + "/manifest.yml", "name: [unclosed\n");
  const std::string noManifest = "20250103-000000.000000001-" + newUUID();
  fs::create_directories(root + "/" + noManifest);
  fs::copy_file(b.path + "/disk.qcow2", root + "/" + noManifest + "/disk.qcow2");
  const std::string unknown = "20250104-000000.000000001-" + newUUID();

  struct Case {
    std::string id;
    std::string error;  // in the message
  };
  const std::vector<Case> cases = {
      {unknown, "backup " + unknown + " not found"},
      {empty, "backup " + empty + " has no disks"},
      {broken, "parse backup manifest: "},
      {noManifest, noManifest + "/manifest.yml"},
  };
  for (const auto& c : cases) {
    // Both modes must refuse without side effects: the boot disk stays as it was and the store
    // still holds one VM.
    for (bool asNew : {false, true}) {
      SCOPED_TRACE(c.id + (asNew ? " as new" : " in place"));
      auto r = RestoreVM(ctx_, e(), "web", c.id, asNew);
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
      EXPECT_EQ(contentOf(bootDisk(m)), "WEB");
      EXPECT_EQ(e().VMStore().List()->records.size(), 1u);
    }
  }
  EXPECT_FALSE(RestoreVM(ctx_, e(), "ghost", b.timestamp, true));
  expectNoLeftovers(m);
}

TEST_F(Backups, UniqueNamesStayWithinSixtyThreeCharacters) {
  const std::string long63(63, 'a');
  struct Case {
    std::vector<std::string> taken;
    std::string base, want;
  };
  // The limit of 63 is kept by shortening the base, not the suffix. The fourth row has 63 + 9 = 72
  // characters and is cut to 63. If that is taken, the base gives up two more characters for -2:
  // 61 + 2 = 63. In the last row -2 is taken too, so the number goes up to 3.
  const std::vector<Case> cases = {
      {{}, "web-restored", "web-restored"},
      {{"web-restored"}, "web-restored", "web-restored-2"},
      {{"web-restored", "web-restored-2", "web-restored-3"}, "web-restored", "web-restored-4"},
      {{}, long63 + "-restored", long63},
      {{long63}, long63 + "-restored", std::string(61, 'a') + "-2"},
      {{long63, std::string(61, 'a') + "-2"}, long63, std::string(61, 'a') + "-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    kiln::test::TempDir dir;
    manifest::Store store(dir.path());
    for (const auto& name : c.taken) {
      model::VMManifest m{.ID = newUUID(), .Name = name, .CPUs = 1, .MemoryMiB = 256};
      ASSERT_TRUE(store.Save(m));
    }
    const std::string got = uniqueVMName(store, c.base);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 63u);
  }
}

TEST_F(Backups, CopiesStreamWithMode0600AndStopWhenTheirContextEnds) {
  kiln::test::ScopedUmask permissive(0);
  // Three pieces and a bit.
  std::string data;
  // Eight-digit counters make the stretches of the file differ, so a piece lost, repeated or
  // swapped shows in the comparison. The loop ends at 3 MiB and 24 bytes, the first multiple of 8
  // past the bound, so the size is not a whole number of MiB.
  for (int i = 0; data.size() < (3u << 20) + 17; ++i) data += fmt::format("{:08}", i);
  const std::string src = dir_.join("src.bin"), dst = dir_.join("dst.bin");
  kiln::test::writeText(src, data);
  // 10 MiB of old content: without truncation a tail of z would remain after the new data.
  kiln::test::writeText(dst, std::string(10u << 20, 'z'));  // longer: truncated
  ASSERT_TRUE(copyFileContext(ctx_, src, dst));
  EXPECT_EQ(kiln::test::readText(dst), data);
  EXPECT_EQ(kiln::test::fileMode(dst), 0600);

  auto [cut, cancel] = ctx_.withCancel();
  cancel();
  auto st = copyFileContext(cut, src, dir_.join("cut.bin"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_TRUE(st.error().is(&kCanceled));

  st = copyFileContext(ctx_, dir_.join("missing"), dir_.join("x"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("missing"));
  // Never through a symbolic link.
  fs::create_symlink(dir_.join("elsewhere"), dir_.join("link"));
  // The link points to nothing. A copy that followed it would create elsewhere, which the next
  // line rules out.
  EXPECT_FALSE(copyFileContext(ctx_, src, dir_.join("link")));
  EXPECT_FALSE(fs::exists(dir_.join("elsewhere")));

  // The size of a directory is that of its regular files, not of what is
  // below it.
  fs::create_directories(dir_.join("sized/sub"));
  kiln::test::writeText(dir_.join("sized/a"), "12345");
  kiln::test::writeText(dir_.join("sized/b"), "678");
  kiln::test::writeText(dir_.join("sized/sub/c"), std::string(100, 'c'));
  // Points to the file of over 3 MiB made above, so following it would swamp the expected 5 + 3 =
  // 8 bytes.
  fs::create_symlink(src, dir_.join("sized/link"));
  auto size = dirSize(dir_.join("sized"));
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, 8);
}

TEST(BackupIdentifiers, NewOnesMatchTheirFormAndSortByTime) {
  const int64_t t = int64_t{1735787245} * 1000000000 + 123456789;  // 2025-01-02T03:07:25.123456789Z
  const std::string id = newBackupID(t);
  EXPECT_THAT(id, StartsWith("20250102-030725.123456789-"));
  EXPECT_TRUE(std::regex_match(id, kIdentifier)) << id;
  EXPECT_TRUE(validBackupID(id));
  // Later instants sort after earlier ones as plain text, across a second,
  // a day and a year.
  const std::vector<int64_t> instants = {t, t + 1, int64_t{1735787245} * 1000000000 + 999999999,
                                         int64_t{1735787246} * 1000000000, int64_t{1735862400} * 1000000000,
                                         int64_t{1767225600} * 1000000000};
  // The parts have fixed widths and leading zeros, largest unit first, so text order is time
  // order. The UUID would matter just for two equal instants, which this list does not have.
  for (size_t i = 1; i < instants.size(); ++i) {
    EXPECT_LT(newBackupID(instants[i - 1]), newBackupID(instants[i])) << instants[i];
  }
  // 5 nanoseconds are padded to nine digits; as a plain 5 they would sort after 123456789.
  EXPECT_THAT(newBackupID(int64_t{1735787245} * 1000000000 + 5), StartsWith("20250102-030725.000000005-"));
  // Capital hex digits are accepted in the UUID, although the pattern for new identifiers has
  // lower-case ones.
  EXPECT_TRUE(validBackupID("20250102-030725.123456789-ABCDEF00-0000-4000-8000-00000000000a"));

  EXPECT_EQ(rfc3339UTC(t), "2025-01-02T03:07:25Z");
  // One nanosecond after the start of 1700, a negative count. Division that cuts toward zero would
  // land on the next second, 00:00:01, so the seconds have to be rounded down.
  EXPECT_EQ(rfc3339UTC(int64_t{-8520336000} * 1000000000 + 1), "1700-01-01T00:00:00Z");
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // Offsets are taken off to reach UTC: 04:07:25+01:00 and 22:37:25-04:30 of the day before are
  // both 03:07:25Z. The result is nanoseconds in 64 bits, which run out within second 9223372036,
  // that is 2262-04-11T23:47:16; the last accepted second is the one before. The years 1000 and
  // 9999 lie outside that range, and 29 February passes in 2024 but not in 2023.
  const std::vector<Case> cases = {
      {"2025-01-02T03:07:25Z", int64_t{1735787245} * 1000000000},
      {"2025-01-02T03:07:25.5Z", int64_t{1735787245} * 1000000000 + 500000000},
      {"2025-01-02t03:07:25.123456789z", t},
      {"2025-01-02T04:07:25+01:00", int64_t{1735787245} * 1000000000},
      {"2025-01-01T22:37:25-04:30", int64_t{1735787245} * 1000000000},
      {"2024-02-29T00:00:00Z", int64_t{1709164800} * 1000000000},
      {"1969-12-31T23:59:59Z", int64_t{-1} * 1000000000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-02T24:00:00Z", std::nullopt},
      {"2025-01-02T03:07:25", std::nullopt},
      {"2025-01-02 03:07:25Z", std::nullopt},
      {"2025-01-02T03:07:25.Z", std::nullopt},
      {"2025-01-02T03:07:25+0100", std::nullopt},
      {"2025-01-02T03:07:25Zjunk", std::nullopt},
      {"2262-04-11T23:47:15.999999999Z", int64_t{9223372035} * 1000000000 + 999999999},
      {"2262-04-11T23:47:16Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"1000-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kiln::modules::backups::test
