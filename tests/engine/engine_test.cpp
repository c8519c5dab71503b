// The Engine over a temporary data directory: creation checks, listing,
// status and deletion (no QEMU is started here).
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/paths.h"
#include "core/context.h"
#include "db/db.h"
#include "engine/engine.h"
#include "manifest/store.h"
#include "qemu/launch.h"
#include "support/testsupport.h"

namespace kiln::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    ASSERT_TRUE(paths_.EnsureDirs());
  }
  void TearDown() override { ::unsetenv("KILN_WORKDIR"); }

  CreateVMParams params(const std::string& name) const {
    CreateVMParams p;
    p.name = name;
    p.image = "ubuntu-24.04-arm64";
    p.cpus = 2;
    p.memory_mib = 1024;
    p.disk_size_gib = 10;
    return p;
  }

  // Nothing under the disks directory and no manifest file.
  void expectNothingCreated() const {
    EXPECT_TRUE(fs::is_empty(paths_.DisksDir()));
    EXPECT_TRUE(fs::is_empty(paths_.VMsDir()));
  }

  test::TempDir dir_;
  config::Paths paths_;
  Context ctx_ = Context::background();
};

TEST_F(EngineTest, CreateListStatusDelete) {
  Engine e(paths_);
  CreateVMParams p = params("web");
  p.tags = {" a", "a", "", "b "};
  p.addresses = {" 10.0.0.5/24 ", ""};
  auto m = e.CreateVM(ctx_, p, {"ssh-ed25519 AAAA user@host"});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Name, "web");
  EXPECT_EQ(m->Image, "ubuntu-24.04-arm64");
  EXPECT_EQ(m->CPUs, 2);
  EXPECT_EQ(m->MemoryMiB, 1024);
  EXPECT_EQ(m->DiskSizeGiB, 10);
  EXPECT_EQ(m->Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m->Addresses, (std::vector<std::string>{"10.0.0.5/24"}));
  EXPECT_EQ(m->SSHKeys, (std::vector<std::string>{"ssh-ed25519 AAAA user@host"}));
  ASSERT_TRUE(m->GuestSetup);
  EXPECT_EQ(m->GuestSetup->Provisioner, "none");
  // The stored interface list is explicit: net0 on user networking with
  // the MAC derived from the VM ID.
  ASSERT_TRUE(m->Interfaces);
  ASSERT_EQ(m->Interfaces->size(), 1u);
  EXPECT_EQ((*m->Interfaces)[0].ID, "net0");
  EXPECT_EQ((*m->Interfaces)[0].Network, "user");
  EXPECT_EQ((*m->Interfaces)[0].MAC, qemu::InterfaceMAC(m->ID, "net0"));
  EXPECT_EQ((*m->Interfaces)[0].Addresses, (std::vector<std::string>{"10.0.0.5/24"}));

  auto stored = manifest::NewStore(paths_.VMsDir()).Load(m->ID);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, *m);
  // The boot disk waits for the first start.
  EXPECT_FALSE(fs::exists(paths_.VMDiskDir(m->ID) + "/disk.qcow2"));

  auto list = e.ListVMs(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].manifest.ID, m->ID);
  EXPECT_EQ((*list)[0].phase, "stopped");
  EXPECT_EQ((*list)[0].pid, 0);
  EXPECT_EQ((*list)[0].boot_time, 0);

  // The listing mirrored the state into the cache.
  auto database = db::Shared(ctx_, paths_.DBPath());
  ASSERT_TRUE(database);
  auto row = database->GetVMState(ctx_, m->ID);
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_TRUE(row->second);
  EXPECT_EQ(row->first.Phase, "stopped");
  EXPECT_EQ(row->first.PID, 0);

  for (const std::string& ref : {std::string("web"), m->ID}) {
    auto st = e.StatusVM(ref);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->manifest.ID, m->ID);
    EXPECT_EQ(st->phase, "stopped");
    EXPECT_EQ(st->pid, 0);
  }

  fs::create_directories(paths_.VMDiskDir(m->ID));
  test::writeText(paths_.VMDiskDir(m->ID) + "/disk.qcow2", "x");
  fs::create_directories(paths_.VMBackupDir(m->ID));
  test::writeText(paths_.VMBackupDir(m->ID) + "/keep", "b");

  ASSERT_TRUE(e.DeleteVM(ctx_, "web"));
  EXPECT_FALSE(fs::exists(paths_.ManifestPath(m->ID)));
  EXPECT_FALSE(fs::exists(paths_.VMDiskDir(m->ID)));
  EXPECT_TRUE(fs::exists(paths_.VMBackupDir(m->ID) + "/keep"));  // backups stay
  auto gone = database->GetVMState(ctx_, m->ID);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->second);

  list = e.ListVMs(ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto missing = e.StatusVM("web");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(&manifest::ErrNotFound));
  EXPECT_TRUE(e.DeleteVM(ctx_, "web").error().is(&manifest::ErrNotFound));
}

TEST_F(EngineTest, InvalidNames) {
  Engine e(paths_);
  for (const std::string& name : {std::string(""), std::string("-web"), std::string("a b"), std::string(64, 'a')}) {
    auto m = e.CreateVM(ctx_, params(name), {});
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().message(), "name must be 1 to 63 characters of letters, digits, dot, dash or underscore");
  }
  auto uuid = e.CreateVM(ctx_, params("4f0c2a9e-6d1b-4c3e-9a57-0b8f1e2d3c4a"), {});
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().message(), "name cannot be a UUID");
  expectNothingCreated();
  EXPECT_TRUE(e.CreateVM(ctx_, params(std::string(63, 'a')), {}));
}

TEST_F(EngineTest, DuplicateNameNamesTheExistingVM) {
  Engine e(paths_);
  auto first = e.CreateVM(ctx_, params("db"), {});
  ASSERT_TRUE(first);
  auto second = e.CreateVM(ctx_, params("db"), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "vm db already exists (" + first->ID + ")");
  // Names are case-sensitive.
  EXPECT_TRUE(e.CreateVM(ctx_, params("DB"), {}));
  auto list = e.ListVMs(ctx_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(EngineTest, UnknownImageAndSourceRules) {
  Engine e(paths_);
  CreateVMParams p = params("web");
  p.image = "no-such-image";
  auto m = e.CreateVM(ctx_, p, {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "unknown image \"no-such-image\"");

  p.image = "";
  m = e.CreateVM(ctx_, p, {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "select either one image or one installation ISO");
  p.image = "ubuntu-24.04-arm64";
  p.isos = {"iso-1"};
  m = e.CreateVM(ctx_, p, {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "select either one image or one installation ISO");
  p.image = "";
  p.isos = {"iso-1", "iso-2"};
  m = e.CreateVM(ctx_, p, {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "select either one image or one installation ISO");
  expectNothingCreated();
}

TEST_F(EngineTest, GuestNetworkValuesAreChecked) {
  Engine e(paths_);
  CreateVMParams p = params("web");
  p.addresses = {"10.0.0.5"};
  EXPECT_EQ(e.CreateVM(ctx_, p, {}).error().message(), "address \"10.0.0.5\" must use CIDR notation");
  p.addresses = {};
  p.gateway = "gw";
  EXPECT_EQ(e.CreateVM(ctx_, p, {}).error().message(), "gateway \"gw\" must be an IP address");
  p.gateway = " 10.0.0.1 ";
  p.nameservers = {"dns"};
  EXPECT_EQ(e.CreateVM(ctx_, p, {}).error().message(), "DNS server \"dns\" must be an IP address");
  expectNothingCreated();
}

TEST_F(EngineTest, OtherNetworksAreRefusedForNow) {
  Engine e(paths_);
  CreateVMParams p = params("web");
  p.network = "lab";
  auto m = e.CreateVM(ctx_, p, {});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(&kNotAvailable));
  EXPECT_THAT(m.error().message(), HasSubstr("not available yet"));
  p.network = "user";
  EXPECT_TRUE(e.CreateVM(ctx_, p, {}));
}

TEST_F(EngineTest, ExplicitInterfaces) {
  Engine e(paths_);
  CreateVMParams p = params("none");
  p.interfaces = std::vector<InterfaceParams>{};
  auto m = e.CreateVM(ctx_, p, {});
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->Interfaces);
  EXPECT_TRUE(m->Interfaces->empty());

  p = params("three");
  p.interfaces = std::vector<InterfaceParams>{{.id = "eth7"}, {.id = "x", .mac = " 02:aa:bb:cc:dd:ee "}, {.id = "net9"}};
  m = e.CreateVM(ctx_, p, {});
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Interfaces->size(), 3u);
  EXPECT_EQ((*m->Interfaces)[0].ID, "net0");
  EXPECT_EQ((*m->Interfaces)[1].ID, "net1");
  EXPECT_EQ((*m->Interfaces)[1].MAC, "02:aa:bb:cc:dd:ee");
  EXPECT_EQ((*m->Interfaces)[2].ID, "net2");
  EXPECT_EQ((*m->Interfaces)[2].MAC, qemu::InterfaceMAC(m->ID, "net2"));
  EXPECT_EQ((*m->Interfaces)[2].Network, "user");
}

TEST_F(EngineTest, FailedDataDiskLeavesNothing) {
  Engine e(paths_);
  CreateVMParams p = params("web");
  p.disks = {{.name = "  ", .size_gib = 5}};
  auto m = e.CreateVM(ctx_, p, {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "each additional disk needs a name and capacity of at least 1 GiB");
  p.disks = {{.name = "data", .size_gib = 0}};
  EXPECT_FALSE(e.CreateVM(ctx_, p, {}));
  expectNothingCreated();
}

TEST_F(EngineTest, FailedSaveLeavesNothing) {
  Engine e(paths_);
  CreateVMParams p = params("web");
  p.cpus = 0;  // the manifest rules refuse it at save time
  auto m = e.CreateVM(ctx_, p, {});
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), HasSubstr("invalid manifest"));
  expectNothingCreated();
}

TEST_F(EngineTest, StartWithoutCachedImageFailsClearly) {
  Engine e(paths_);
  auto m = e.CreateVM(ctx_, params("web"), {});
  ASSERT_TRUE(m);
  auto started = e.StartVM(ctx_, "web");
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(),
              HasSubstr("image ubuntu-24.04-arm64 is not cached; run kiln image pull ubuntu-24.04-arm64"));
  EXPECT_EQ(e.StatusVM("web")->phase, "stopped");
}

TEST_F(EngineTest, BadBaseMACKeepsTheDefault) {
  ASSERT_TRUE(qemu::SetMACPrefix(""));
  test::writeText(paths_.ConfigPath(), "base_mac: \"zz:zz\"\n");
  Engine e(paths_);
  EXPECT_EQ(qemu::MACPrefix(), "02:00:00");
  test::writeText(paths_.ConfigPath(), "base_mac: \"52:54:00:11\"\n");
  Engine f(paths_);
  EXPECT_EQ(qemu::MACPrefix(), "52:54:00");
  ASSERT_TRUE(qemu::SetMACPrefix(""));
}

TEST_F(EngineTest, FirstRunFollowsTheMarker) {
  Engine e(paths_);
  EXPECT_TRUE(e.FirstRun());
  test::writeText(paths_.InitMarkerPath(), "initialized\n");
  EXPECT_FALSE(e.FirstRun());
}

TEST(EngineHelpers, NormalizeTagsAndAddresses) {
  EXPECT_EQ(normalizeTags({" a", "a", "", "b "}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(trimAddresses({" 1.2.3.4/8", "  ", ""}), (std::vector<std::string>{"1.2.3.4/8"}));
}

}  // namespace
}  // namespace kiln::engine
