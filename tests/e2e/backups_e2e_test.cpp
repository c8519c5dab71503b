// Backups of a real guest through the kiln executable: a live backup of the
// running guest with its file systems frozen by its guest agent, a restore
// as a new VM that boots with the guest's files as they were at backup
// time, a restore in place over the stopped VM, and the boot check of a
// backup, passing for the live backup and failing with its reason for a
// backup whose disk was damaged on purpose. Nothing is left running.
#include <fstream>

#include "e2e/guest_e2e.h"

namespace kiln::test::e2e {
namespace {

TEST_F(GuestEndToEnd, LiveBackupRestoredAsNewAndInPlaceAndVerified) {
  const auto began = Clock::now();
  // `kiln` for commands that may stay silent for longer than runKiln
  // waits (a boot check boots a guest): both streams and the exit status.
  auto kilnLong = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data});
    auto e = env();
    e.push_back("KILN_DATA_DIR=");
    platform::ExecRunner runner;
    auto [ctx, cancel] = Context::background().withTimeout(12min);
    auto r = runner.run(ctx, {.program = KILN_BINARY, .args = args, .env = e});
    cancel();
    return r;
  };
  auto typeIn = [&](const std::string& name, const std::string& line, const std::string& answer) {
    auto c = console(name);
    ASSERT_TRUE(c->waitFor(std::regex("connected to console"), 30s)) << c->output();
    c->type(line);
    EXPECT_TRUE(c->waitFor(std::regex(answer), 60s)) << c->output();
    EXPECT_EQ(c->finish(15s), 0) << c->output();
  };
  // The mark file's text in the guest `name`, read through its console.
  auto readMark = [&](const std::string& name) {
    auto c = console(name);
    if (!c->waitFor(std::regex("connected to console"), 30s)) {
      ADD_FAILURE() << c->output();
      return std::string();
    }
    c->type("echo found-$(cat /root/mark)-end\n");
    const std::regex found("found-([a-z0-9-]+)-end");
    if (!c->waitFor(found, 60s)) ADD_FAILURE() << c->output();
    c->finish(15s);
    // The echo of the typed line shows the command itself, not a mark.
    const std::string& out = c->output();
    std::string mark;
    for (std::sregex_iterator it(out.begin(), out.end(), found), end; it != end; ++it) mark = (*it)[1].str();
    return mark;
  };
  auto vmID = [&](const std::string& name) {
    auto r = kiln({"vm", "list"});
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("(?:^|\n)([0-9a-f-]{36})  " + name + " "))) return std::string();
    return m[1].str();
  };

  writeText(tmp.join("user-data"), "#cloud-config\nhostname: [[ .Name ]]\n");
  auto r = kiln({"vm", "new", kName, "--image", kImage, "--cpus", "1", "--memory", "512", "--disk-size", "1",
                 "--guest-config", tmp.join("user-data")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = vmID(kName);
  ASSERT_EQ(id.size(), 36u);
  const std::string serial = start();
  ASSERT_FALSE(serial.empty());
  ASSERT_EQ(waitForPrompt(serial, "first boot"), kName);
  // The freeze needs the guest agent: wait until it answers.
  ASSERT_TRUE(eventually(120s, 2s, [&] { return kiln({"vm", "guest-agent", kName}).status == 0; }))
      << kiln({"vm", "guest-agent", kName}).err;
  typeIn(kName, "echo mark-one > /root/mark; sync; echo written-$((6*7))\n", "written-42");

  // The live backup, consistent through the guest agent.
  r = kiln({"vm", "backup", kName});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INF vm backed up vm=" + std::string(kName) + " path=" + data + "/backups/" + id + "/"),
            std::string::npos)
      << r.err;
  r = kiln({"vm", "backups", kName});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex(R"((\S+)\t(\d+) bytes\tlive=true\tconsistent=true\n)"))) << r.out;
  const std::string live = m[1].str();
  EXPECT_GT(std::stoll(m[2].str()), 0);
  // Nothing of the copy stays in the run directory.
  for (const auto& f : fs::directory_iterator(tmp.join("run") + "/" + id)) {
    EXPECT_FALSE(f.path().filename().string().starts_with("backup-")) << f.path();
  }

  // The guest moves on; the backup does not.
  typeIn(kName, "echo mark-two > /root/mark; sync; echo written-$((6*7))\n", "written-42");
  const pid_t first = pid;

  // Restored as a new VM: it boots with the mark of backup time, beside
  // the first one.
  r = kiln({"vm", "restore", kName, live, "--as-new"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string copyName = std::string(kName) + "-restored";
  const std::string copyID = vmID(copyName);
  ASSERT_EQ(copyID.size(), 36u) << kiln({"vm", "list"}).out;
  EXPECT_NE(r.err.find("INF vm restored vm=" + copyName + " id=" + copyID + " as_new=true"), std::string::npos)
      << r.err;
  const std::string copySerial = start(copyName);
  ASSERT_FALSE(copySerial.empty());
  const pid_t second = pid;
  EXPECT_FALSE(waitForPrompt(copySerial, "restored copy").empty());
  EXPECT_EQ(readMark(copyName), "mark-one");
  EXPECT_EQ(readMark(kName), "mark-two") << "the first VM is untouched";
  r = kiln({"vm", "stop", copyName, "--timeout", "50s"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(vm::testing::runningNotZombie(second));

  // Restored in place over the stopped first VM: its boot disk is the
  // backup's again (the content the copy just booted with), no longer the
  // one with the second mark. Checked offline with qemu-img.
  r = kiln({"vm", "restore", kName, live});
  EXPECT_NE(r.status, 0) << "refused while it runs";
  EXPECT_NE(r.err.find("kiln: vm is running; stop it before restoring"), std::string::npos) << r.err;
  r = kiln({"vm", "stop", kName, "--timeout", "50s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(vm::testing::runningNotZombie(first));
  const std::string disk = data + "/disks/" + id + "/disk.qcow2";
  const std::string backedUp = data + "/backups/" + id + "/" + live + "/disk.qcow2";
  const std::string qemuImg = *qemu::Locate("qemu-img");
  platform::ExecRunner runner;
  auto compare = [&](const std::string& a, const std::string& b) {
    return runner.run(Context::background(), {.program = qemuImg, .args = {"compare", "-q", a, b}}).exitCode;
  };
  ASSERT_EQ(compare(disk, backedUp), 1) << "the second mark changed the disk";
  r = kiln({"vm", "restore", kName, live});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INF vm restored vm=" + std::string(kName) + " id=" + id + " as_new=false"), std::string::npos)
      << r.err;
  EXPECT_EQ(compare(disk, backedUp), 0) << "the boot disk is the backup's";

  // The boot check of the live backup: a throw-away VM over copies of its
  // disks answers through its guest agent.
  const auto verifyBegan = Clock::now();
  auto checked = kilnLong({"vm", "backup-verify", kName, live});
  std::cerr << "[ e2e ] verification took "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - verifyBegan).count() << "s\n";
  std::cerr << "[ e2e ] " << checked.output;
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
  EXPECT_TRUE(std::regex_search(checked.output, std::regex(R"((^|\n)verified: guest agent answered after [0-9]+\.[0-9]s\n)")))
      << checked.output;
  const std::string meta = readText(data + "/backups/" + id + "/" + live + "/metadata.json");
  EXPECT_NE(meta.find("\"verify_ok\": true"), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"verify_method\": \"guest-agent\""), std::string::npos) << meta;

  // A backup whose disk is damaged (its qcow2 header overwritten) fails
  // the check with the reason.
  r = kiln({"vm", "backup", kName});
  ASSERT_EQ(r.status, 0) << r.err;
  r = kiln({"vm", "backups", kName});
  const std::string damaged = r.out.substr(0, r.out.find('\t'));
  ASSERT_NE(damaged, live) << r.out;
  {
    const std::string file = data + "/backups/" + id + "/" + damaged + "/disk.qcow2";
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    const std::string garbage(4096, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  checked = kilnLong({"vm", "backup-verify", kName, damaged});
  std::cerr << "[ e2e ] " << checked.output;
  EXPECT_NE(checked.exitCode, 0) << checked.output;
  EXPECT_TRUE(std::regex_search(checked.output, std::regex(R"((^|\n)failed: \S[^\n]*\n)"))) << checked.output;
  EXPECT_NE(checked.output.find("kiln: the backup did not pass verification"), std::string::npos) << checked.output;
  const std::string damagedMeta = readText(data + "/backups/" + id + "/" + damaged + "/metadata.json");
  EXPECT_NE(damagedMeta.find("\"verify_ok\": false"), std::string::npos) << damagedMeta;
  EXPECT_NE(damagedMeta.find("\"verify_error\": "), std::string::npos) << damagedMeta;
  // The listing keeps its format.
  r = kiln({"vm", "backups", kName});
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(\S+\t\d+ bytes\tlive=false\tconsistent=false\n\S+\t\d+ bytes\tlive=true\tconsistent=true\n)")))
      << r.out;

  // Nothing is left: no QEMU, no copy-on-write overlay or staging copy in
  // the run directory, no run directory of a throw-away VM.
  EXPECT_TRUE(eventually(10s, 200ms, [&] { return vm::testing::processesWith(tmp.path()).empty(); }));
  for (const auto& f : fs::recursive_directory_iterator(tmp.join("run"))) {
    const std::string name = f.path().filename().string();
    EXPECT_FALSE(name.ends_with(".qcow2")) << f.path();
    EXPECT_FALSE(name.starts_with("backup-")) << f.path();
  }
  for (const auto& f : fs::directory_iterator(tmp.join("run"))) {
    const std::string name = f.path().filename().string();
    if (name.size() != 36) continue;
    EXPECT_TRUE(name == id || name == copyID) << "a run directory of a VM kiln does not know: " << f.path();
  }
  std::cerr << "[ e2e ] backups took "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count() << "s\n";
}

}  // namespace
}  // namespace kiln::test::e2e
