// The backup commands through the real kiln executable, with the real
// qemu-img: `vm backup`, `vm backups`, `vm restore` (in place and as a new
// VM), `vm backup-rm` and `vm backup-prune`, their exact output and log
// lines, and the refusals they print.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "db/db.h"
#include "platform/command.h"
#include "qemu/assets.h"
#include "support/testsupport.h"

namespace kiln::test {
namespace {

namespace fs = std::filesystem;

// Drives the backup commands by running the kiln executable once per step and reading its status,
// output and log lines. State passes between steps only through the data directory, so the long
// test is one ordered story: create a VM, give it a disk, back it up, restore, delete, prune, then
// try the refusals. The fixture's helpers turn printed text back into VM and backup IDs for later
// commands. No VM is ever started; qemu-img makes the disk image instead.
class BackupCommands : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so qemuImg_ is set whenever a test
  // uses it.
  void SetUp() override {
    auto located = qemu::Locate("qemu-img");
    ASSERT_TRUE(located) << "qemu-img is needed: " << located.error().message();
    qemuImg_ = *located;
  }
  // The global flag goes ahead of the subcommand, so callers pass only the command itself.
  RunResult kiln(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data});
    return runKiln(args, {"KILN_WORKDIR=" + tmp.join("run"), "KILN_DATA_DIR="});
  }
  // The ID `vm list` shows for `name`; empty when it lists none.
  std::string idOf(const std::string& name) {
    auto r = kiln({"vm", "list"});
    std::smatch m;
    // The pattern wants a line start, a 36-character ID, two spaces, the name and one more space.
    // That last space keeps "web" from matching the "web-restored" line. The name goes into the
    // regex unescaped.
    if (!std::regex_search(r.out, m, std::regex("(?:^|\n)([0-9a-f-]{36})  " + name + " "))) return "";
    // The match points into r.out, so the text is copied out while `r` still exists.
    return m[1].str();
  }
  // Returns void because ASSERT_ macros need it; callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  void qemuImg(const std::vector<std::string>& args) {
    auto r = platform::defaultRunner().run(Context::background(), {.program = qemuImg_, .args = args});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // The timestamps `vm backups` lists, in its order.
  std::vector<std::string> backups(const std::string& ref) {
    auto r = kiln({"vm", "backups", ref});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(line.substr(0, line.find('\t')));
    return out;
  }

  TempDir tmp;
  // Initialised from `tmp`, so it must stay declared after it.
  std::string data = tmp.join("data");
  std::string qemuImg_;
};

TEST_F(BackupCommands, BackUpListRestoreDeleteAndPrune) {
  auto r = kiln({"vm", "new", "web", "--image", "debian-12-arm64", "--disk-size", "1", "--cpus", "1", "--memory",
                 "256"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = idOf("web");
  // An ID has 36 characters, so the empty string idOf returns for an unlisted VM stops the test
  // here.
  ASSERT_EQ(id.size(), 36u);

  // Nothing to back up before the first start.
  r = kiln({"vm", "backup", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kiln: vm web has no disks to back up"), std::string::npos) << r.err;

  // An empty qcow2 at the VM's disk path is all that a backup needs, so the guest never has to
  // boot.
  const std::string disk = data + "/disks/" + id + "/disk.qcow2";
  fs::create_directories(fs::path(disk).parent_path());
  ASSERT_NO_FATAL_FAILURE(qemuImg({"create", "-q", "-f", "qcow2", disk, "64M"}));
  std::vector<std::string> made;
  for (int i = 0; i < 2; ++i) {
    r = kiln({"vm", "backup", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.err, m, std::regex("INF vm backed up vm=web path=" + data + "/backups/" + id + "/(\\S+) disks=1\n")))
        << r.err;
    // The last path component in the log is the backup's ID. made[0] is the older backup and
    // made[1] the newer.
    made.push_back(m[1].str());
  }

  // One line per backup, newest first, with its size.
  r = kiln({"vm", "backups", id});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    uintmax_t size = 0;
    for (const auto& f : fs::directory_iterator(data + "/backups/" + id + "/" + *it)) {
      // The listed size covers the disk files only; metadata.json is left out of the sum.
      if (f.path().filename() != "metadata.json") size += fs::file_size(f.path());
    }
    want += *it + "\t" + std::to_string(size) + " bytes\tlive=false\tconsistent=false\n";
  }
  EXPECT_EQ(r.out, want);

  r = kiln({"vm", "restore", "web", made[0], "--as-new"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With --as-new the copy gets its own ID and the name "web-restored"; the in-place restore below
  // keeps the original ID.
  const std::string copy = idOf("web-restored");
  ASSERT_EQ(copy.size(), 36u) << kiln({"vm", "list"}).out;
  EXPECT_NE(r.err.find("INF vm restored vm=web-restored id=" + copy + " as_new=true"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(data + "/disks/" + copy + "/disk.qcow2"));
  r = kiln({"vm", "restore", "web", made[0]});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INF vm restored vm=web id=" + id + " as_new=false"), std::string::npos) << r.err;

  // Removes the newer backup. Its ID is used again among the refusals, as one that is well formed
  // but no longer exists.
  r = kiln({"vm", "backup-rm", "web", made[1]});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INF backup deleted backup=" + made[1]), std::string::npos) << r.err;
  EXPECT_EQ(backups("web"), std::vector<std::string>{made[0]});

  // Without a schedule a prune keeps everything.
  r = kiln({"vm", "backup-prune", "web"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("INF backups pruned deleted=0"), std::string::npos) << r.err;

  // With keep_last 1 over three backups, the two older ones go, printed
  // newest first.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(kiln({"vm", "backup", "web"}).status, 0);
  // The surviving made[0] plus two new backups make three, newest first, so three[0] is the one to
  // keep.
  const auto three = backups("web");
  ASSERT_EQ(three.size(), 3u);
  {
    // The schedule is written straight into the database, where the next kiln process finds it.
    auto database = db::Shared(Context::background(), data + "/web.db");
    ASSERT_TRUE(database) << database.error().message();
    ASSERT_TRUE(database->SetBackupSchedule(Context::background(), {.VMID = id, .IntervalHours = 24, .KeepLast = 1}));
  }
  r = kiln({"vm", "backup-prune", "web"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, three[1] + "\n" + three[2] + "\n");
  EXPECT_NE(r.err.find("INF backups pruned deleted=2"), std::string::npos) << r.err;
  EXPECT_EQ(backups("web"), std::vector<std::string>{three[0]});

  // Refusals say why and change nothing.
  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  // A malformed backup ID is refused before the VM is looked up: "ghost" with "latest" reports the
  // ID, not the missing VM.
  const std::vector<Refusal> refusals = {
      {{"backup-rm", "web", "latest"}, "kiln: invalid backup id"},
      {{"backup-rm", "ghost", "latest"}, "kiln: invalid backup id"},
      {{"backup-rm", "web", made[1]}, "kiln: backup " + made[1] + " not found"},
      {{"restore", "web", "../x"}, "kiln: invalid backup id"},
      {{"restore", "web", made[1], "--as-new"}, "kiln: backup " + made[1] + " not found"},
      {{"backups", "ghost"}, "kiln: vm not found"},
      {{"backup", "ghost"}, "kiln: vm not found"},
      {{"backup-prune", "ghost"}, "kiln: vm not found"},
      {{"restore", "web"}, "accepts 2 arg(s), received 1"},
      {{"backup"}, "accepts 1 arg(s), received 0"},
  };
  for (const auto& c : refusals) {
    std::vector<std::string> args = {"vm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = kiln(args);
    EXPECT_NE(r.status, 0) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // The backup kept by the prune is still the only one, so none of the refused commands added or
  // removed any.
  EXPECT_EQ(backups("web"), std::vector<std::string>{three[0]});
}

}  // namespace
}  // namespace kiln::test
