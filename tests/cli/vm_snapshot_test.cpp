// `kiln vm snapshot` through the real kiln executable, a real
// qemu-system-aarch64 (the firmware over a boot disk made from a small image
// a local mirror serves) and the real qemu-img: snapshots with and without
// memory while the VM runs, and on its files while it is stopped.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "qemu/assets.h"
#include "qemu/image_info.h"
#include "support/mirror.h"
#include "support/testsupport.h"
#include "vm/driver_support.h"

namespace kiln::test {
namespace {

class SnapshotCommands : public testing::Test {
 protected:
  void SetUp() override {
    if (!qemu::Locate("qemu-system-aarch64") || !qemu::Locate("qemu-img")) {
      GTEST_SKIP() << "qemu-system-aarch64 and qemu-img are needed";
    }
    server.serve(kImage, std::string(4 << 20, '\0'));
  }

  RunResult kiln(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data});
    return runKiln(args, {"KILN_WORKDIR=" + tmp.join("run"), "KILN_DATA_DIR=", server.env()});
  }
  // Runs `args`, expecting success and the log line `logged`.
  void ok(const std::vector<std::string>& args, const std::string& logged) {
    auto r = kiln(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(logged), std::string::npos) << r.err;
  }
  // Runs `args`, expecting the failure `error`.
  void refused(const std::vector<std::string>& args, const std::string& error) {
    auto r = kiln(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("kiln: " + error + "\n"), std::string::npos) << r.err;
  }
  // The listing with the creation times replaced by "T" (checked to be
  // RFC 3339 times).
  std::string listing() {
    auto r = kiln({"vm", "snapshot", "list", "demo"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::regex time(R"(\t\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\n)");
    return std::regex_replace(r.out, time, "\tT\n");
  }

  static constexpr const char* kImage = "debian-12-arm64";
  TempDir tmp;
  vm::testing::ProcessGuard guard{tmp.path()};
  CatalogMirror server;
  std::string data = tmp.join("data");
};

TEST_F(SnapshotCommands, RunningAndStopped) {
  ASSERT_EQ(kiln({"vm", "new", "demo", "--image", kImage, "--disk-size", "1", "--cpus", "1", "--memory", "256"}).status, 0);
  // Never started: no disks yet, so nothing to list or take.
  EXPECT_EQ(listing(), "");
  refused({"vm", "snapshot", "create", "demo", "s0"}, "vm has no disks to snapshot");

  ASSERT_EQ(kiln({"vm", "start", "demo"}).status, 0);
  ok({"vm", "snapshot", "create", "demo", "live", "--ram"}, "INF snapshot created tag=live ram=true");
  ok({"vm", "snapshot", "create", "demo", "disk"}, "INF snapshot created tag=disk ram=false");
  EXPECT_EQ(listing(), "live\tram=true\tT\ndisk\tram=false\tT\n");
  refused({"vm", "snapshot", "create", "demo", "live", "--ram"}, "snapshot \"live\" already exists");
  refused({"vm", "snapshot", "restore", "demo", "disk"},
          "snapshot \"disk\" has no saved RAM; stop the VM before restoring it");
  refused({"vm", "snapshot", "restore", "demo", ".bad"}, "invalid snapshot name");
  refused({"vm", "snapshot", "create", "demo", std::string(129, 'x')},
          "snapshot name must be 1 to 128 characters of letters, digits, dot, dash or underscore");
  ok({"vm", "snapshot", "restore", "demo", "live"}, "INF snapshot restored tag=live");
  refused({"vm", "snapshot", "rm", "demo", "live"},
          "snapshot \"live\" is the running VM's restored state; stop the VM before deleting it");
  ok({"vm", "snapshot", "rm", "demo", "disk"}, "INF snapshot deleted tag=disk");
  EXPECT_EQ(listing(), "live\tram=true\tT\n");

  ASSERT_EQ(kiln({"vm", "stop", "demo", "--timeout", "1s"}).status, 0);
  refused({"vm", "snapshot", "create", "demo", "cold", "--ram"}, "a snapshot with RAM needs a running VM");
  ok({"vm", "snapshot", "create", "demo", "cold"}, "INF snapshot created tag=cold ram=false");
  ok({"vm", "snapshot", "restore", "demo", "live"}, "INF snapshot restored tag=live");
  ok({"vm", "snapshot", "rm", "demo", "live"}, "INF snapshot deleted tag=live");
  refused({"vm", "snapshot", "rm", "demo", "live"}, "snapshot \"live\" not found");
  EXPECT_EQ(listing(), "cold\tram=false\tT\n");
  refused({"vm", "snapshot", "list", "ghost"}, "vm not found");

  // qemu-img agrees with the listing.
  std::string boot;
  for (const auto& dir : std::filesystem::directory_iterator(data + "/disks")) boot = dir.path().string() + "/disk.qcow2";
  auto info = qemu::ReadImageInfo(Context::background(), boot);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_EQ(info->snapshots.size(), 1u);
  EXPECT_EQ(info->snapshots[0].name, "cold");
  EXPECT_EQ(info->snapshots[0].vmStateSize, 0);
}

}  // namespace
}  // namespace kiln::test
