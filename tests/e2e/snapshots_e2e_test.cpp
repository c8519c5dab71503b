// Snapshots and templates end to end against a real arm64 Linux guest,
// through the kiln executable only: a snapshot with memory taken while the
// guest runs brings back both its files and its running state (the guest
// goes on from where it was, no new boot); disk-only snapshots of the
// stopped VM; and a template made from the VM through the daemon's API,
// from which a VM of the same shape is made. One boot serves it all.
#include <optional>

#include "e2e/guest_e2e.h"
#include "qemu/image_info.h"

namespace kiln::test::e2e {
namespace {

// Runs `command` in the guest's shell and gives the first capture of
// `answer` in what comes back (empty when it does not come).
std::string ask(ConsoleSession& c, const std::string& command, const std::regex& answer) {
  c.type(command + "\n");
  if (!c.waitFor(answer, 60s)) {
    ADD_FAILURE() << "no answer to " << command << ":\n" << c.output();
    return "";
  }
  const std::string out = c.output();
  std::string last;
  for (std::sregex_iterator it(out.begin(), out.end(), answer), end; it != end; ++it) last = (*it)[1].str();
  return last;
}

// The guest's uptime in seconds, read through its console.
std::optional<double> uptime(std::unique_ptr<ConsoleSession> c) {
  if (!c->waitFor(std::regex("connected to console"), 30s)) return std::nullopt;
  // The shell sees the line it echoes too: the answer is told apart by a
  // number that only the command's output holds.
  const std::string up = ask(*c, "echo up=$(cut -d' ' -f1 /proc/uptime)", std::regex(R"(up=(\d+\.\d+))"));
  c->finish(15s);
  if (up.empty()) return std::nullopt;
  return std::stod(up);
}

TEST_F(GuestEndToEnd, SnapshotsRestoreTheRunningGuestAndTemplatesCopyIt) {
  const auto began = Clock::now();
  writeText(tmp.join("user-data"), "#cloud-config\nhostname: [[ .Name ]]\n");
  auto r = kiln({"vm", "new", kName, "--image", kImage, "--cpus", "1", "--memory", "512", "--disk-size", "1",
                 "--guest-config", tmp.join("user-data")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string serial = start();
  ASSERT_FALSE(serial.empty());
  ASSERT_EQ(waitForPrompt(serial, "boot"), kName);

  // A mark on the guest's disk, and the guest's clock, just before the
  // snapshot with memory.
  {
    auto c = console();
    ASSERT_TRUE(c->waitFor(std::regex("connected to console"), 30s)) << c->output();
    c->type("echo snap-$((6*7)) > /root/mark; sync; echo written-$((40+2))\n");
    ASSERT_TRUE(c->waitFor(std::regex("written-42"), 60s)) << c->output();
    EXPECT_EQ(c->finish(15s), 0) << c->output();
  }
  const auto before = uptime(console());
  ASSERT_TRUE(before);
  const auto snapBegin = Clock::now();
  r = kiln({"vm", "snapshot", "create", kName, "s1", "--ram"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INF snapshot created tag=s1 ram=true"), std::string::npos) << r.err;
  std::cerr << "[ e2e ] snapshot with memory took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - snapBegin).count() << " ms\n";

  // Time passes and the mark goes.
  std::this_thread::sleep_for(20s);
  {
    auto c = console();
    ASSERT_TRUE(c->waitFor(std::regex("connected to console"), 30s)) << c->output();
    c->type("rm /root/mark; sync; echo gone-$(cat /root/mark 2>/dev/null || echo none)-$((40+2))\n");
    ASSERT_TRUE(c->waitFor(std::regex("gone-none-42"), 60s)) << c->output();
    EXPECT_EQ(c->finish(15s), 0) << c->output();
  }
  const auto later = uptime(console());
  ASSERT_TRUE(later);
  ASSERT_GT(*later, *before + 15);

  // Back to the snapshot: the same QEMU, the guest where it was, the mark
  // back; its clock goes on from the snapshot's time, not from a new boot
  // nor from before the restore.
  const std::string bootsBefore = readText(serial);
  const auto restoreBegin = Clock::now();
  r = kiln({"vm", "snapshot", "restore", kName, "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INF snapshot restored tag=s1"), std::string::npos) << r.err;
  std::cerr << "[ e2e ] restore took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restoreBegin).count() << " ms\n";
  EXPECT_TRUE(vm::testing::runningNotZombie(pid));
  r = kiln({"vm", "status", kName});
  EXPECT_EQ(r.out, std::string(kName) + "\trunning\tpid " + std::to_string(pid) + "\n") << r.err;
  {
    auto c = console();
    ASSERT_TRUE(c->waitFor(std::regex("connected to console"), 30s)) << c->output();
    EXPECT_EQ(ask(*c, "echo found-$(cat /root/mark)-end", std::regex("found-(snap-42)-end")), "snap-42");
    EXPECT_EQ(c->finish(15s), 0) << c->output();
  }
  const auto after = uptime(console());
  ASSERT_TRUE(after);
  EXPECT_GE(*after, *before) << "the guest started afresh";
  EXPECT_LT(*after, *later - 10) << "the guest did not go back to the snapshot";
  std::cerr << "[ e2e ] uptime " << *before << " s at the snapshot, " << *later << " s before the restore, " << *after
            << " s after it\n";
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(readText(serial), "Linux version"), count(bootsBefore, "Linux version")) << "the guest booted again";

  // Stopped: a disk-only snapshot on the files.
  r = kiln({"vm", "stop", kName, "--timeout", "50s"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = kiln({"vm", "snapshot", "create", kName, "s2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INF snapshot created tag=s2 ram=false"), std::string::npos) << r.err;
  r = kiln({"vm", "snapshot", "list", kName});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(s1\tram=true\t\S+Z\ns2\tram=false\t\S+Z\n)"))) << r.out;
  r = kiln({"vm", "snapshot", "restore", kName, "s2"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = kiln({"vm", "snapshot", "rm", kName, "s2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INF snapshot deleted tag=s2"), std::string::npos) << r.err;
  std::string sourceDir;
  for (const auto& d : fs::directory_iterator(data + "/disks")) sourceDir = d.path().string();
  auto info = qemu::ReadImageInfo(Context::background(), sourceDir + "/disk.qcow2");
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_EQ(info->snapshots.size(), 1u);
  EXPECT_EQ(info->snapshots[0].name, "s1");
  EXPECT_GT(info->snapshots[0].vmStateSize, 0);

  // A template of the VM through the daemon's API, and a VM made from it:
  // the template's hardware and guest setup, a disk directory of its own
  // (its boot disk comes from the image at its first start).
  {
    Daemon d(tmp, {"--reconcile=false"}, kPassword);
    const uint16_t port = d.waitReady();
    ASSERT_NE(port, 0) << d.log();
    const std::string token = tokenOf(login(port, "admin", kPassword));
    auto made = call(port, "POST", "/api/templates", nlohmann::json{{"name", "guest"}, {"from_vm", kName}}.dump(), token);
    ASSERT_EQ(made.status, 201) << made.body;
    const auto tmpl = nlohmann::json::parse(made.body);
    auto done = runJob(port, token, "POST", "/api/templates/" + tmpl["id"].get<std::string>() + "/instantiate",
                       {{"name", "copy"}});
    ASSERT_EQ(done["state"], "succeeded") << done.dump() << "\n" << d.log();
    const auto source = nlohmann::json::parse(call(port, "GET", std::string("/api/vms/") + kName, {}, token).body);
    const auto copy = nlohmann::json::parse(call(port, "GET", "/api/vms/copy", {}, token).body);
    for (const char* key : {"image", "cpus", "memory_mib", "disk_size_gib"}) {
      EXPECT_EQ(copy["manifest"][key], tmpl["spec"][key]) << key;
      EXPECT_EQ(copy["manifest"][key], source["manifest"][key]) << key;
    }
    EXPECT_EQ(copy["manifest"]["guest_setup"], source["manifest"]["guest_setup"]);
    EXPECT_NE(copy["manifest"]["id"], source["manifest"]["id"]);
    const std::string copyDir = data + "/disks/" + copy["manifest"]["id"].get<std::string>();
    EXPECT_NE(copyDir, sourceDir);
    EXPECT_FALSE(fs::exists(copyDir + "/disk.qcow2")) << "made at the copy's first start";
    EXPECT_TRUE(fs::exists(sourceDir + "/disk.qcow2"));
    EXPECT_EQ(d.stop(SIGTERM, 15s), 0) << d.log();
  }
  EXPECT_TRUE(vm::testing::processesWith(tmp.path()).empty());
  std::cerr << "[ e2e ] snapshot test took "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count() << " s\n";
}

}  // namespace
}  // namespace kiln::test::e2e
