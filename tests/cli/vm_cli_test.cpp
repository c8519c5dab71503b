// The VM commands end to end through the real kiln executable and a real
// qemu-system-aarch64: a catalog image served by a local mirror becomes a
// VM's boot disk on its first start; listing, status, stop, destroy and
// reconcile act on the running QEMU.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/context.h"
#include "db/db.h"
#include "image/image.h"
#include "qemu/assets.h"
#include "qemu/launch.h"
#include "support/mirror.h"
#include "support/iso.h"
#include "support/testsupport.h"
#include "vm/driver_support.h"

namespace kiln::test {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test its own temporary directory, image mirror and data directory. Every
// kiln call is a separate process, so state passes from one step to the next only through files
// under the data directory and the running QEMU. tmp comes first because guard and data are
// initialised from it. Members are destroyed in reverse order, so guard ends before the directory
// it was given.
class VMCommands : public testing::Test {
 protected:
  // A skip returns from SetUp at once and the test body does not run, so a machine without QEMU
  // reports skipped tests and not failures.
  void SetUp() override {
    if (!qemu::Locate("qemu-system-aarch64") || !qemu::Locate("qemu-img")) {
      GTEST_SKIP() << "qemu-system-aarch64 and qemu-img are needed";
    }
    // A small raw disk image: 4 MiB of sectors with a marker at the start.
    std::string raw(4 << 20, '\0');
    // The marker is six bytes and replaces six bytes, so the image stays exactly 4 MiB (4194304
    // bytes, or 8192 sectors of 512).
    raw.replace(0, 6, "kiln!\n");
    server.serve(kImage, raw);
    server.serve("flatcar-stable-arm64", raw);
  }

  // Runs one kiln command to its end. The global flag has to stand before the subcommand, so
  // {"vm", "list"} becomes "--data-dir <data> vm list". KILN_DATA_DIR is emptied so that a value
  // from the caller's shell plays no part, and KILN_WORKDIR keeps the run directory inside tmp.
  RunResult kiln(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data});
    return runKiln(args, {"KILN_WORKDIR=" + tmp.join("run"), "KILN_DATA_DIR=", server.env()});
  }

  // The ID of the VM named `name` from `vm list`, and its PID column.
  std::pair<std::string, std::string> listed(const std::string& name) {
    auto r = kiln({"vm", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    // The name goes into the pattern unescaped, so it must hold no regex metacharacters. The
    // leading group ties the ID to the start of a line.
    const std::regex row("(?:^|\n)([0-9a-f-]{36})  " + name + " +(yes|no) +(running|stopped) +(\\S+)");
    if (!std::regex_search(r.out, m, row)) return {"", ""};
    // The first half is the ID, a slash and the phase. The ID has 36 characters, so substr(0, 36)
    // gives the ID and substr(37) the phase. An unlisted VM gives two empty strings, on which
    // substr(37) throws, so callers must know that the VM exists.
    return {m[1].str() + "/" + m[3].str(), m[4].str()};
  }

  // Reads the boot time straight from the database, past the command line. A missing row gives -1,
  // which stays distinct from the 0 stored for a stopped VM.
  int64_t cachedBootTime(const std::string& id) {
    auto database = db::Open(data + "/web.db");
    EXPECT_TRUE(database);
    auto row = database->GetVMState(Context::background(), id);
    EXPECT_TRUE(row && row->second);
    return row && row->second ? row->first.BootTime : -1;
  }

  static constexpr const char* kImage = "debian-12-arm64";
  TempDir tmp;
  vm::testing::ProcessGuard guard{tmp.path()};
  CatalogMirror server;
  std::string data = tmp.join("data");
};

// The steps build on each other: the VM made first is started, stopped and destroyed, and its
// download fills the image cache that the reconcile part relies on.
TEST_F(VMCommands, ImageVMLifecycleAndReconcile) {
  auto r = kiln({"vm", "new", "demo", "--image", kImage, "--disk-size", "1", "--cpus", "1", "--memory", "256"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INF vm created vm=demo"), std::string::npos) << r.err;

  r = kiln({"vm", "start", "demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INF downloading cloud image image=" + std::string(kImage)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("INF vm running vm=demo pid="), std::string::npos) << r.err;

  auto [idPhase, pid] = listed("demo");
  // Expects 36 + 8 = 44 characters, which makes the substr calls below valid. "/stopped" is just
  // as long, so the phase needs its own check.
  ASSERT_EQ(idPhase.size(), 36u + std::string("/running").size()) << idPhase;
  const std::string id = idPhase.substr(0, 36);
  EXPECT_EQ(idPhase.substr(37), "running");
  // A VM that is not running shows "-" here, and std::stoi would throw on it.
  ASSERT_NE(pid, "-");
  EXPECT_TRUE(vm::testing::runningNotZombie(std::stoi(pid)));
  const int64_t boot = cachedBootTime(id);
  EXPECT_GT(boot, 0);
  // Waiting for more than a second makes a boot time that is worked out afresh from the clock
  // differ even when it is kept in whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(listed("demo").second, pid);
  EXPECT_EQ(cachedBootTime(id), boot);  // stable across listings

  r = kiln({"vm", "status", "demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "demo\trunning\tpid " + pid + "\n");

  // Destroying a running VM must be refused and leave it intact, as the stop below still needs it.
  r = kiln({"vm", "destroy", "demo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kiln: vm demo is running; stop it first"), std::string::npos) << r.err;

  // The firmware ignores the power button: the stop ends with signals after
  // the time-out.
  r = kiln({"vm", "stop", "demo", "--timeout", "2s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INF vm stopped vm=demo"), std::string::npos) << r.err;
  // Uses the PID saved while the VM ran, since the listing no longer shows one.
  EXPECT_FALSE(vm::testing::runningNotZombie(std::stoi(pid)));
  r = kiln({"vm", "status", "demo"});
  EXPECT_EQ(r.out, "demo\tstopped\n");
  EXPECT_EQ(listed("demo").second, "-");
  EXPECT_EQ(cachedBootTime(id), 0);

  // The boot disk is a qcow2 copy of the image grown to 1 GiB (QEMU holds
  // it locked while it runs).
  auto info = image::InspectStandalone(Context::background(), data + "/disks/" + id + "/disk.qcow2");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->format, "qcow2");
  // --disk-size 1 means 1 GiB, or 1073741824 bytes, although the served image has only 4 MiB. A
  // plain copy would fail here.
  EXPECT_EQ(info->virtual_size, int64_t{1} << 30);

  // A backup is planted by hand to show that destroy removes the disks and the manifest but keeps
  // the VM's backups.
  fs::create_directories(data + "/backups/" + id);
  writeText(data + "/backups/" + id + "/keep", "b");
  r = kiln({"vm", "destroy", "demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(data + "/disks/" + id));
  EXPECT_FALSE(fs::exists(data + "/vms/" + id + ".yml"));
  EXPECT_TRUE(fs::exists(data + "/backups/" + id + "/keep"));
  r = kiln({"vm", "status", "demo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kiln: vm not found"), std::string::npos) << r.err;

  // reconcile starts the autostart VM (the image is cached by now) and
  // leaves the other one alone.
  ASSERT_EQ(kiln({"vm", "new", "auto", "--image", kImage, "--disk-size", "1", "--memory", "256", "--autostart"}).status, 0);
  ASSERT_EQ(kiln({"vm", "new", "manual", "--image", kImage, "--disk-size", "1", "--memory", "256"}).status, 0);
  r = kiln({"reconcile"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("downloading cloud image"), std::string::npos) << r.err;
  // The single request is the one from the first start of demo, so the start of auto was served
  // from the cache.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(listed("auto").first.substr(37), "running");
  EXPECT_EQ(listed("manual").first.substr(37), "stopped");
  // A restarted QEMU would be a new process, so an unchanged PID proves that the second reconcile
  // left it alone.
  const std::string autoPID = listed("auto").second;
  // A second reconcile finds it running and starts nothing.
  ASSERT_EQ(kiln({"reconcile"}).status, 0);
  EXPECT_EQ(listed("auto").second, autoPID);
  ASSERT_EQ(kiln({"vm", "stop", "auto", "--timeout", "1s"}).status, 0);
}

TEST_F(VMCommands, HandWrittenManifestStartsWithFirmwareOnly) {
  // No image, no boot disk: a manifest a user wrote by hand.
  const std::string id = "0b9a6c1e-3f2d-4a5b-8c7d-6e5f4a3b2c1d";
  // No kiln command has run yet in this test, so the directory for manifests does not exist.
  fs::create_directories(data + "/vms");
  // The file is named after the ID, while the commands below find the VM by the name inside it.
  writeText(data + "/vms/" + id + ".yml",
            "id: " + id + "\nname: fw\ncpus: 1\nmemory_mib: 256\ndisk_size_gib: 0\n");
  auto r = kiln({"vm", "start", "fw"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INF vm running vm=fw"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(data + "/disks/" + id + "/disk.qcow2"));
  // Without a guest setup the generated cloud-init data is delivered.
  EXPECT_TRUE(fs::exists(data + "/disks/" + id + "/seed.iso"));
  EXPECT_EQ(listed("fw").first.substr(37), "running");
  // The QEMU command line carries the firmware and no disk.
  const std::string pid = listed("fw").second;
  // The command line is read from the live process, so this must come before the stop.
  const std::string cmd = vm::testing::cmdline(std::stoi(pid));
  EXPECT_NE(cmd.find(data + "/firmware/"), std::string::npos) << cmd;
  EXPECT_EQ(cmd.find("disk.qcow2"), std::string::npos) << cmd;
  ASSERT_EQ(kiln({"vm", "stop", "fw", "--timeout", "1s"}).status, 0);
}

TEST_F(VMCommands, GuestConfigIsDeliveredOnStart) {
  // Only [[ ]] marks a template. The {{ }} text must reach the guest unchanged, as the check of
  // user-data below shows.
  writeText(tmp.join("user-data"), "#cloud-config\nhostname: [[ .Name ]]\nruncmd:\n  - echo {{ not a template }}\n");
  auto r = kiln({"vm", "new", "web", "--image", kImage, "--disk-size", "1", "--memory", "256", "--guest-config",
                 tmp.join("user-data")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = kiln({"vm", "start", "web"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INF Preparing guest provisioning provisioner=cloud-init"), std::string::npos) << r.err;
  const std::string id = listed("web").first.substr(0, 36);
  const std::string seed = data + "/disks/" + id + "/seed.iso";
  const std::string cmd = vm::testing::cmdline(std::stoi(listed("web").second));
  EXPECT_NE(cmd.find(seed), std::string::npos) << cmd;
  // The seed image outlives the stop, and the checks below read it from the VM's disk directory.
  ASSERT_EQ(kiln({"vm", "stop", "web", "--timeout", "1s"}).status, 0);

  // cloud-init finds its NoCloud data by this volume label, so another label would leave the guest
  // unconfigured.
  EXPECT_EQ(isoVolumeId(seed), "CIDATA");
  extractJoliet(seed, tmp.join("seed"));
  EXPECT_EQ(readText(tmp.join("seed/user-data")),
            "#cloud-config\nhostname: web\nruncmd:\n  - echo {{ not a template }}\n");
  EXPECT_EQ(readText(tmp.join("seed/meta-data")), "instance-id: web\nlocal-hostname: web\n");
  // The MAC address depends on the VM's ID, which is new in each run, so the expected text is
  // built with the same function. Matching by MAC ties the settings to that one interface, which
  // is then renamed to lab0.
  EXPECT_EQ(readText(tmp.join("seed/network-config")),
            "version: 2\nrenderer: networkd\nethernets:\n  net0:\n    match:\n      macaddress: " +
                qemu::InterfaceMAC(qemu::kDefaultMACPrefix, id, "net0") + "\n    set-name: lab0\n    optional: true\n    dhcp4: true\n");

  // A Flatcar VM gets an Ignition file through the firmware configuration.
  r = kiln({"vm", "new", "flat", "--image", "flatcar-stable-arm64", "--disk-size", "1", "--memory", "256",
            "--guest-config", "/dev/null"});
  ASSERT_NE(r.status, 0);  // an empty configuration is refused
  EXPECT_NE(r.err.find("kiln: a manual configuration is required"), std::string::npos) << r.err;
  writeText(tmp.join("config.bu"), "variant: flatcar\nversion: 1.1.0\nstorage:\n  files:\n    - path: /etc/motd\n"
                                   "      contents:\n        inline: \"hello [[ .Name ]]\"\n");
  // The refused attempt above does not block the name: the same command works once the
  // configuration has content.
  r = kiln({"vm", "new", "flat", "--image", "flatcar-stable-arm64", "--disk-size", "1", "--memory", "256",
            "--guest-config", tmp.join("config.bu")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = kiln({"vm", "start", "flat"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string flatID = listed("flat").first.substr(0, 36);
  const std::string ign = data + "/disks/" + flatID + "/config.ign";
  const std::string flatCmd = vm::testing::cmdline(std::stoi(listed("flat").second));
  EXPECT_NE(flatCmd.find("name=opt/org.flatcar-linux/config,file=" + ign), std::string::npos) << flatCmd;
  // A VM gets one kind of delivery: with an Ignition file there is no cloud-init seed.
  EXPECT_FALSE(fs::exists(data + "/disks/" + flatID + "/seed.iso"));
  ASSERT_EQ(kiln({"vm", "stop", "flat", "--timeout", "1s"}).status, 0);
  const std::string ignText = readText(ign);
  EXPECT_NE(ignText.find("\"version\": \"3.4.0\""), std::string::npos) << ignText;
  EXPECT_NE(ignText.find("\"path\": \"/etc/motd\""), std::string::npos) << ignText;
  // The inline text ends up in a data URL, where a space is written %20. "hello [[ .Name ]]" thus
  // becomes "hello flat" and then "hello%20flat", which also shows that the template is expanded
  // before the Butane step.
  EXPECT_NE(ignText.find("hello%20flat"), std::string::npos) << ignText;
}

// Broken guest configurations are accepted by "vm new" and reported by "vm start", which must then
// leave no QEMU and no half-made delivery file behind.
TEST_F(VMCommands, BadGuestConfigFailsTheStartBeforeQEMU) {
  struct Case {
    const char* name;
    const char* image;
    std::string config;
    std::string wantErr;
  };
  // The cases are an unknown template field, a template that is never closed, and an fcos variant
  // given to a Flatcar image. The first two fail in the template step, the last one in the Butane
  // step.
  const Case cases[] = {
      {"tmpl", kImage, "#cloud-config\nhostname: [[ .Nope ]]\n", "kiln: guest raw template: "},
      {"unclosed", kImage, "#cloud-config\nhostname: [[ .Name\n", "kiln: guest raw template: "},
      {"butane", "flatcar-stable-arm64", "variant: fcos\nversion: 1.5.0\n", "kiln: butane: "},
  };
  for (const auto& c : cases) {
    // The case name serves as file name and as VM name, so it must be valid for both and unique in
    // the table.
    writeText(tmp.join(c.name), c.config);
    auto r = kiln({"vm", "new", c.name, "--image", c.image, "--disk-size", "1", "--memory", "256", "--guest-config",
                   tmp.join(c.name)});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    r = kiln({"vm", "start", c.name});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("Starting QEMU"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(listed(c.name).first.substr(37), "stopped") << c.name;
    const std::string id = listed(c.name).first.substr(0, 36);
    EXPECT_FALSE(fs::exists(data + "/disks/" + id + "/seed.iso")) << c.name;
    EXPECT_FALSE(fs::exists(data + "/disks/" + id + "/config.ign")) << c.name;
  }
  // Looks once more after all cases, for a process of any of them that is tied to this test's
  // directory.
  EXPECT_TRUE(vm::testing::processesWith(tmp.path()).empty());
}

}  // namespace
}  // namespace kiln::test
