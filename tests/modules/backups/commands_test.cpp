// `kiln vm backup-verify` in this process, with the backups module's boot
// check replaced by a stand-in: what it prints for each outcome, its exit
// status, and the outcome it leaves in the backup's listing.
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/backups/module.h"
#include "modules/builtin.h"
#include "platform/command.h"
#include "qemu/assets.h"
#include "support/run_command.h"
#include "support/testsupport.h"

namespace kiln::modules::backups {
namespace {

namespace fs = std::filesystem;

// Runs one VM through create, backup, listing and repeated verification in this process, with a
// scripted boot check so that no guest has to boot. The scripted answers are used up one per
// verification, so their order has to match the table of expected outputs further down. All
// commands share one data directory, which lets the test read the identifier from the listing and
// then inspect the metadata that verification leaves on disk. A malformed identifier comes last,
// when the script is empty, to show that it is rejected before the check is reached.
TEST(BackupVerifyCommand, PrintsTheOutcomeAndFailsWhenTheBackupDoesNotBoot) {
  auto qemuImg = qemu::Locate("qemu-img");
  ASSERT_TRUE(qemuImg) << "qemu-img is needed: " << qemuImg.error().message();
  kiln::test::TempDir dir;
  ::setenv("KILN_WORKDIR", dir.join("run").c_str(), 1);
  const std::string data = dir.join("data");

  // Entry i here produces row i of the cases table: 23400 ms, for instance, has to print as 23.4s.
  // The last entry is an error rather than a result with ok false, which separates a check that
  // could not run from a backup that failed it.
  std::vector<Result<BootCheckResult>> answers = {
      BootCheckResult{.ok = true, .method = "guest-agent", .duration_ms = 23400},
      BootCheckResult{.ok = true, .method = "serial-console", .duration_ms = 61000},
      BootCheckResult{.ok = false, .method = "guest-agent", .reason = "the guest agent did not answer within 600s",
                      .duration_ms = 600000},
      fail("the run directory could not be made"),
  };
  std::vector<std::string> asked;
  std::vector<Module> modules;
  for (const auto& m : builtin()) {
    if (m.name != "backups") {
      modules.push_back(m);
      continue;
    }
    // The lambda captures by reference, so answers and asked must outlive every command run. Each
    // call removes the front answer, and front() needs a non-empty vector, so a new verification
    // needs a new answer.
    modules.push_back(moduleWith([&](const Context&, engine::Engine&, const BootCheckRequest& r) {
      asked.push_back(r.backupDir);
      auto a = std::move(answers.front());
      answers.erase(answers.begin());
      return a;
    }));
  }
  auto kiln = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data});
    return kiln::test::runKilnHere(modules, args);
  };

  ASSERT_TRUE(kiln({"vm", "new", "web", "--image", "debian-12-arm64", "--disk-size", "1"}).status);
  std::string id;
  // Only one VM exists, so the loop ends with its id, taken from the entry's name without the
  // extension.
  for (const auto& f : fs::directory_iterator(data + "/vms")) id = f.path().stem();
  fs::create_directories(data + "/disks/" + id);
  auto made = platform::defaultRunner().run(
      Context::background(),
      {.program = *qemuImg, .args = {"create", "-q", "-f", "qcow2", data + "/disks/" + id + "/disk.qcow2", "64M"}});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  ASSERT_TRUE(kiln({"vm", "backup", "web"}).status);
  auto listed = kiln({"vm", "backups", "web"});
  ASSERT_TRUE(listed.status);
  // The identifier is the text before the first tab of the listing.
  const std::string ts = listed.out.substr(0, listed.out.find('\t'));
  ASSERT_EQ(ts.size(), 62u) << listed.out;

  struct Case {
    std::string out;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"verified: guest agent answered after 23.4s\n", ""},
      {"verified: serial console showed output after 61.0s\n", ""},
      {"failed: the guest agent did not answer within 600s\n", "the backup did not pass verification"},
      {"", "the run directory could not be made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + c.error);
    auto r = kiln({"vm", "backup-verify", "web", ts});
    EXPECT_EQ(r.out, c.out);
    if (c.error.empty()) {
      EXPECT_TRUE(r.status) << r.status.error().message();
    } else {
      // Stops here on unexpected success, because the next line reads the error.
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message(), c.error);
    }
  }
  EXPECT_EQ(asked, std::vector<std::string>(4, data + "/backups/" + id + "/" + ts));
  // The last outcome recorded is the failure; the check that did not run
  // left it as it was.
  const std::string meta = kiln::test::readText(data + "/backups/" + id + "/" + ts + "/metadata.json");
  EXPECT_THAT(meta, ::testing::HasSubstr("\"verify_error\": \"the guest agent did not answer within 600s\""));
  EXPECT_THAT(meta, ::testing::HasSubstr("\"verify_ok\": false"));
  EXPECT_EQ(kiln({"vm", "backups", "web"}).out, listed.out) << "the listing's format stays as it was";

  auto bad = kiln({"vm", "backup-verify", "web", "latest"});
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().message(), "invalid backup id");
  EXPECT_EQ(asked.size(), 4u) << "nothing is checked for a bad identifier";
  ::unsetenv("KILN_WORKDIR");
}

}  // namespace
}  // namespace kiln::modules::backups
