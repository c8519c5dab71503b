// The Engine over a temporary data directory: creation checks, listing,
// status and deletion (no QEMU is started here).
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/paths.h"
#include "core/clock.h"
#include "core/context.h"
#include "db/db.h"
#include "engine/engine.h"
#include "manifest/store.h"
#include "qemu/assets.h"
#include "qemu/launch.h"
#include "image/image.h"
#include "support/fake_runtime.h"
#include "support/http_server.h"
#include "support/lock_wait.h"
#include "support/firmware_vm.h"
#include "support/testsupport.h"

namespace kiln::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each test gets its own temporary tree. The fixture builds no Engine itself, because some tests
// must first write config.yaml or block the database path. Engines made as locals in a test are
// destroyed before dir_ and the files under it.
class EngineTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the work directory is set again for every
  // test, before any Engine exists, and TearDown clears it. With it inside dir_, run-time files of
  // one test cannot meet those of another.
  void SetUp() override {
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    ASSERT_TRUE(paths_.EnsureDirs());
  }
  void TearDown() override { ::unsetenv("KILN_WORKDIR"); }

  // A request that CreateVM accepts as it stands. Tests change one field at a time, so a refusal
  // can be put down to that field. The interfaces member is left unset, which is different from an
  // empty list: unset gives one default interface, empty gives none.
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
    // fs::is_empty throws for a missing directory, so this needs both directories to exist. It
    // also holds only while no creation in the test has succeeded, so call it before the first
    // good CreateVM.
    EXPECT_TRUE(fs::is_empty(paths_.DisksDir()));
    EXPECT_TRUE(fs::is_empty(paths_.VMsDir()));
  }

  test::TempDir dir_;
  config::Paths paths_;
  Context ctx_ = Context::background();
};

// Follows one VM through creation, listing, lookup and deletion, comparing after each step what
// the Engine returns with what is on disk and in the state cache.
TEST_F(EngineTest, CreateListStatusDelete) {
  Engine e(paths_);
  CreateVMParams p = params("web");
  // Tags are trimmed first and compared afterwards: " a" and "a" become the same tag, the blank
  // one is dropped and "b " becomes "b", so four entries leave {"a", "b"} in order of first
  // appearance. Addresses are trimmed and blanks dropped in the same way.
  p.tags = {" a", "a", "", "b "};
  p.addresses = {" 10.0.0.5/24 ", ""};
  auto m = e.CreateVM(ctx_, p, {"ssh-ed25519 AAAA user@host"});
  // The text after << is evaluated only when the check fails, so error() is not read from a result
  // that holds a value. The same pattern is used throughout these tests.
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
  // The VM ID is generated at creation, so the expected MAC cannot be a literal; it is computed
  // from the prefix, that ID and the interface ID.
  EXPECT_EQ((*m->Interfaces)[0].MAC, qemu::InterfaceMAC(qemu::kDefaultMACPrefix, m->ID, "net0"));
  EXPECT_EQ((*m->Interfaces)[0].Addresses, (std::vector<std::string>{"10.0.0.5/24"}));

  // Loading through a second store over the same directory shows that the manifest returned by
  // CreateVM is field for field the one that was written, including the values filled in or
  // trimmed on the way.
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
  // Two answers are nested here: the Result tells whether the query worked, and the pair's second
  // member whether a row exists. A missing row is therefore a success with second false, as the
  // check after the deletion relies on.
  auto row = database->GetVMState(ctx_, m->ID);
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_TRUE(row->second);
  EXPECT_EQ(row->first.Phase, "stopped");
  EXPECT_EQ(row->first.PID, 0);

  // A reference may be a name or an ID, and both must reach the same VM.
  for (const std::string& ref : {std::string("web"), m->ID}) {
    auto st = e.StatusVM(ref);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->manifest.ID, m->ID);
    EXPECT_EQ(st->phase, "stopped");
    EXPECT_EQ(st->pid, 0);
  }

  // The VM was never started and so has no boot disk. The test plants a disk and a backup by hand;
  // otherwise the checks after the deletion would have nothing to prove.
  fs::create_directories(paths_.VMDiskDir(m->ID));
  test::writeText(paths_.VMDiskDir(m->ID) + "/disk.qcow2", "x");
  fs::create_directories(paths_.VMBackupDir(m->ID));
  test::writeText(paths_.VMBackupDir(m->ID) + "/keep", "b");

  ASSERT_TRUE(e.DeleteVM(ctx_, "web"));
  EXPECT_FALSE(fs::exists(paths_.ManifestPath(m->ID)));
  EXPECT_FALSE(fs::exists(paths_.VMDiskDir(m->ID)));
  EXPECT_TRUE(fs::exists(paths_.VMBackupDir(m->ID) + "/keep"));  // backups stay
  // The query itself must still succeed. Only the found flag turns false, which shows that
  // DeleteVM removed the cached row along with the files.
  auto gone = database->GetVMState(ctx_, m->ID);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->second);

  list = e.ListVMs(ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto missing = e.StatusVM("web");
  ASSERT_FALSE(missing);
  // Callers can test for the particular sentinel or for the general kind, so both are checked.
  // Deleting a VM that is already gone is an error too, unlike deleting a catalog image that is
  // already gone.
  EXPECT_TRUE(missing.error().is(&manifest::ErrNotFound));
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(e.DeleteVM(ctx_, "web").error().is(&manifest::ErrNotFound));
}

TEST_F(EngineTest, InvalidNames) {
  Engine e(paths_);
  // One name for each way to fail: too short, a leading dash, a space, and 64 characters, one over
  // the limit. "-web" uses allowed characters only, so it is its first character that gets it
  // refused.
  for (const std::string& name : {std::string(""), std::string("-web"), std::string("a b"), std::string(64, 'a')}) {
    auto m = e.CreateVM(ctx_, params(name), {});
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().message(), "name must be 1 to 63 characters of letters, digits, dot, dash or underscore");
  }
  // This is 36 characters of hex digits and dashes, so it passes the length and character rule and
  // needs a check of its own. VMs are looked up by name or ID, and such a name could be taken for
  // another VM's ID.
  auto uuid = e.CreateVM(ctx_, params("4f0c2a9e-6d1b-4c3e-9a57-0b8f1e2d3c4a"), {});
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().message(), "name cannot be a UUID");
  // Must come before the next line, where a name of exactly 63 characters is accepted and a
  // manifest is written.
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
  // Three creations and two VMs: "db" and "DB" are there, and the refused second "db" left no
  // entry behind.
  auto list = e.ListVMs(ctx_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(EngineTest, UnknownImageAndSourceRules) {
  Engine e(paths_);
  // The same params object is reused and altered from case to case, so the order of the
  // assignments matters: each case starts from the image and ISO list that the previous one left.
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
  // No media service is configured, and an ISO reference alone would be refused for that reason.
  // Getting the source message instead shows that the number of sources is checked before any ISO
  // is looked up.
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
  // One bad value at a time, in the order address, gateway, DNS server. Each is put right before
  // the next is broken, so every expected message has a single cause.
  p.addresses = {"10.0.0.5"};
  EXPECT_EQ(e.CreateVM(ctx_, p, {}).error().message(), "address \"10.0.0.5\" must use CIDR notation");
  p.addresses = {};
  p.gateway = "gw";
  EXPECT_EQ(e.CreateVM(ctx_, p, {}).error().message(), "gateway \"gw\" must be an IP address");
  // The gateway carries spaces on both sides, yet the next error is about the DNS server: the
  // value is trimmed before it is parsed.
  p.gateway = " 10.0.0.1 ";
  p.nameservers = {"dns"};
  EXPECT_EQ(e.CreateVM(ctx_, p, {}).error().message(), "DNS server \"dns\" must be an IP address");
  expectNothingCreated();
}

// Covers two separate steps. Creation turns the network name the user typed into a stored ID;
// resolveNetwork later turns that reference into the settings QEMU is started with.
TEST_F(EngineTest, NetworksAreResolvedToIDs) {
  Engine e(paths_);
  model::NetworkManifest lab{.ID = "1c9e2f4a-5b6d-4e7f-8a9b-0c1d2e3f4a5b", .Name = "lab", .Mode = "bridge", .Device = "bridge5"};
  model::NetworkManifest vl{.ID = "2d0f3a5b-6c7e-4f8a-9b0c-1d2e3f4a5b6c", .Name = "vl", .Mode = "vlan",
                            .Parent = "eth0", .Tag = 7};
  // Saving straight to the store skips every check against the host, so the networks need neither
  // a real bridge nor a real parent interface.
  ASSERT_TRUE(e.NetStore().Save(lab));
  ASSERT_TRUE(e.NetStore().Save(vl));

  CreateVMParams p = params("web");
  p.network = "nope";
  EXPECT_EQ(e.CreateVM(ctx_, p, {}).error().message(), "resolve network \"nope\": network not found");
  p.network = "lab";
  auto m = e.CreateVM(ctx_, p, {});
  ASSERT_TRUE(m) << m.error().message();
  // Both the older single-network field and the first entry of the interface list hold the ID, and
  // they have to agree.
  EXPECT_EQ(m->Network, lab.ID);
  EXPECT_EQ((*m->Interfaces)[0].Network, lab.ID);

  p = params("multi");
  p.interfaces = std::vector<InterfaceParams>{{.network = ""}, {.network = "lab"}};
  m = e.CreateVM(ctx_, p, {});
  ASSERT_TRUE(m) << m.error().message();
  // An empty network name in an explicit list means user networking; it is not an error.
  EXPECT_EQ((*m->Interfaces)[0].Network, "user");
  EXPECT_EQ((*m->Interfaces)[1].Network, lab.ID);

  p = params("tagged");
  p.interfaces = std::vector<InterfaceParams>{{.network = "vl"}};
  // A VLAN on its own is refused already at creation. This message differs from the one
  // resolveNetwork gives for the same network further down, because the creation check comes
  // first.
  EXPECT_EQ(e.CreateVM(ctx_, p, {}).error().message(), "connect to a bridge containing the VLAN");

  // The bridge must exist on the host before a start; without the
  // networking module that is refused before QEMU runs.
  auto started = e.StartVM(ctx_, "web");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().is(&kNotAvailable)) << started.error().message();
  EXPECT_EQ(e.StatusVM("web")->phase, "stopped");

  // resolveNetwork by mode.
  model::NetworkManifest sw{.ID = "3e1a4b6c-7d8f-4a9b-8c1d-2e3f4a5b6c7d", .Name = "sw", .Mode = "switch",
                            .Group = "239.1.2.3:5000"};
  model::NetworkManifest vb{.ID = "4f2b5c7d-8e9a-4b1c-9d2e-3f4a5b6c7d8e", .Name = "vb", .Mode = "bridged", .Uplink = "en0"};
  ASSERT_TRUE(e.NetStore().Save(sw));
  ASSERT_TRUE(e.NetStore().Save(vb));
  // An empty reference and "user" give the same result. For stored networks the mode decides the
  // outcome: "switch" stays "switch" and carries its group, while "bridged" becomes
  // "vmnet-bridged" and carries its uplink.
  EXPECT_EQ(e.resolveNetwork(ctx_, "")->Network, "user");
  EXPECT_EQ(e.resolveNetwork(ctx_, "user")->Network, "user");
  auto s = e.resolveNetwork(ctx_, "sw");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Network, "switch");
  EXPECT_EQ(s->Group, "239.1.2.3:5000");
  auto b = e.resolveNetwork(ctx_, vb.ID);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Network, "vmnet-bridged");
  EXPECT_EQ(b->Uplink, "en0");
  // There is no QEMU setting for a VLAN as such, so its mode falls through to the unknown-mode
  // error even though the network was found.
  EXPECT_EQ(e.resolveNetwork(ctx_, "vl").error().message(), "unknown network mode \"vlan\"");
  EXPECT_EQ(e.resolveNetwork(ctx_, "gone").error().message(), "resolve network \"gone\": network not found");
}

// Calls normalizedInterfaces directly on manifests made by hand, so it sees lists that CreateVM
// would have renumbered, such as ones with bad or repeated interface IDs.
TEST_F(EngineTest, NormalizedInterfaces) {
  Engine e(paths_);
  model::NetworkManifest lab{.ID = "1c9e2f4a-5b6d-4e7f-8a9b-0c1d2e3f4a5b", .Name = "lab-net", .Mode = "bridge",
                             .Device = "bridge5"};
  ASSERT_TRUE(e.NetStore().Save(lab));
  const std::string vmID = "6a1f0c4e-2b3d-4e5f-8a9b-0c1d2e3f4a5b";
  using NICs = std::vector<model::VMInterface>;
  struct Case {
    const char* name;
    NICs nics;
    std::string wantErr;
  };
  NICs tooMany;
  // The modulo keeps every ID within net0 to net31, so the 33rd entry is net0 again. That list is
  // both too long and has a repeated ID; the expected message shows that the count is checked
  // first.
  for (int i = 0; i < 33; ++i) tooMany.push_back({.ID = "net" + std::to_string(i % 32)});
  // In the first case the first byte is 03, binary 00000011, whose lowest bit marks a group
  // address; 02 has that bit clear and is accepted. Valid IDs run from net0 to net31 with no
  // leading zero. MACs are compared after normalization, so a change of letter case does not hide
  // a duplicate.
  const Case cases[] = {
      {"group bit", {{.ID = "net0", .MAC = "03:00:00:00:00:01"}}, "interface MAC must be a unicast Ethernet address"},
      {"8-byte MAC", {{.ID = "net0", .MAC = "02:00:00:00:00:00:00:01"}}, "interface MAC must be a unicast Ethernet address"},
      {"all zeros", {{.ID = "net0", .MAC = "00-00-00-00-00-00"}}, "interface MAC must not be all zeros"},
      {"same MAC in other case",
       {{.ID = "net0", .MAC = "aa:bb:cc:00:11:22"}, {.ID = "net1", .MAC = "AA:BB:CC:00:11:22"}},
       "duplicate interface MAC"},
      {"bad ID", {{.ID = "eth0"}}, "invalid or duplicate interface ID"},
      {"ID out of range", {{.ID = "net32"}}, "invalid or duplicate interface ID"},
      {"leading zero", {{.ID = "net01"}}, "invalid or duplicate interface ID"},
      {"repeated ID", {{.ID = "net1"}, {.ID = "net1"}}, "invalid or duplicate interface ID"},
      {"33 interfaces", tooMany, "at most 32 interfaces are supported"},
      {"unknown network", {{.ID = "net0", .Network = "nope"}}, "network not found"},
  };
  for (const auto& c : cases) {
    model::VMManifest m{.Interfaces = c.nics, .ID = vmID};
    auto got = e.normalizedInterfaces(m);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
  }

  // Three spellings of a MAC are understood: colons, dashes, and dotted groups of four digits. All
  // are stored as lower-case pairs with colons, so 0200.0000.0a0b becomes 02:00:00:00:0a:0b. The
  // missing network of net0 is filled in as "user".
  model::VMManifest m{.Interfaces = NICs{{.ID = "net0", .MAC = "AA-BB-CC-00-11-22"},
                                         {.ID = "net31", .Network = "user", .MAC = "0200.0000.0a0b"}},
                      .ID = vmID};
  auto got = e.normalizedInterfaces(m);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)[0].MAC, "aa:bb:cc:00:11:22");
  EXPECT_EQ((*got)[0].Network, "user");
  EXPECT_EQ((*got)[1].MAC, "02:00:00:00:0a:0b");

  // The legacy single interface: net0 on the network's ID with the stable
  // MAC of the VM ID.
  model::VMManifest legacy{.ID = vmID, .Network = "lab-net", .Addresses = {"10.0.0.2/24"}};
  got = e.normalizedInterfaces(legacy);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "net0");
  EXPECT_EQ((*got)[0].Network, lab.ID);
  EXPECT_EQ((*got)[0].MAC, qemu::InterfaceMAC(qemu::kDefaultMACPrefix, vmID, "net0"));
  EXPECT_EQ((*got)[0].Addresses, (std::vector<std::string>{"10.0.0.2/24"}));
}

TEST_F(EngineTest, MediaChecksGoThroughTheMediaService) {
  // A media library with two ISOs and one disk image; any other ID fails. The tests can thus tell
  // an unknown item from one of the wrong kind without real files at the given paths.
  struct Media : MediaLibrary {
    Result<MediaRef> get(const std::string& id) override {
      if (id == "iso-1" || id == "iso-2") return MediaRef{.Kind = "iso", .Path = "/m/" + id + ".iso"};
      if (id == "img-1") return MediaRef{.Kind = "image", .Path = "/m/img-1.qcow2"};
      return fail("media not found");
    }
  };
  // Only the media service is replaced; the other members of Services keep their defaults.
  Engine e(paths_, {}, Services{.media = std::make_shared<Media>()});
  struct Case {
    std::vector<std::string> isos;
    std::vector<std::string> boot;
    std::string image;
    std::string wantErr;  // empty: created
  };
  // iso-2 is in the library but not attached in the boot-order case, so it is refused: a boot
  // entry may only name an ISO of this VM. A failed ISO lookup gives the general ISO message,
  // while a failed boot image lookup passes the library's own error on.
  const Case cases[] = {
      {{"iso-1"}, {}, "", ""},
      {{"iso-1"}, {"iso:iso-1", "disk"}, "", ""},
      {{"missing"}, {}, "", "invalid or duplicate ISO"},
      {{"img-1"}, {}, "", "invalid or duplicate ISO"},
      {{"iso-1"}, {"iso:iso-2"}, "", "invalid or duplicate boot device"},
      {{"iso-1"}, {"disk", "disk"}, "", "invalid or duplicate boot device"},
      {{"iso-1"}, {"cdrom"}, "", "invalid or duplicate boot device"},
      {{}, {}, "media:iso-2", "boot image must be a disk image"},
      {{}, {}, "media:gone", "media not found"},
      {{}, {}, "media:img-1", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new name for each case, because some cases do create a VM and a repeated name would then
    // fail for a different reason.
    CreateVMParams p = params("vm" + std::to_string(n++));
    // Always overwritten, even with an empty string: params() sets a catalog image, which together
    // with an ISO would break the one-source rule.
    p.image = c.image;
    p.isos = c.isos;
    p.boot_order = c.boot;
    auto m = e.CreateVM(ctx_, p, {});
    if (c.wantErr.empty()) {
      EXPECT_TRUE(m) << p.name << ": " << m.error().message();
    } else {
      ASSERT_FALSE(m) << p.name;
      EXPECT_EQ(m.error().message(), c.wantErr) << p.name;
    }
  }
  // Without the media module, media references are refused plainly.
  Engine plain(paths_);
  CreateVMParams p = params("plain");
  p.image = "";
  p.isos = {"iso-1"};
  EXPECT_TRUE(plain.CreateVM(ctx_, p, {}).error().is(&kNotAvailable));
}

TEST_F(EngineTest, ExplicitInterfaces) {
  Engine e(paths_);
  CreateVMParams p = params("none");
  // A list that is present but empty asks for a VM without any network. The manifest must keep it
  // as an empty list, because an absent one stands for the default net0.
  p.interfaces = std::vector<InterfaceParams>{};
  auto m = e.CreateVM(ctx_, p, {});
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->Interfaces);
  EXPECT_TRUE(m->Interfaces->empty());

  p = params("three");
  // Requested IDs are ignored and replaced by position: eth7, x and net9 become net0, net1 and
  // net2. The derived MAC follows the final ID, so the third uses net2 and not net9; a MAC that
  // was given is trimmed and kept.
  p.interfaces = std::vector<InterfaceParams>{{.id = "eth7"}, {.id = "x", .mac = " 02:aa:bb:cc:dd:ee "}, {.id = "net9"}};
  m = e.CreateVM(ctx_, p, {});
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Interfaces->size(), 3u);
  EXPECT_EQ((*m->Interfaces)[0].ID, "net0");
  EXPECT_EQ((*m->Interfaces)[1].ID, "net1");
  EXPECT_EQ((*m->Interfaces)[1].MAC, "02:aa:bb:cc:dd:ee");
  EXPECT_EQ((*m->Interfaces)[2].ID, "net2");
  EXPECT_EQ((*m->Interfaces)[2].MAC, qemu::InterfaceMAC(qemu::kDefaultMACPrefix, m->ID, "net2"));
  EXPECT_EQ((*m->Interfaces)[2].Network, "user");
}

TEST_F(EngineTest, FailedDataDiskLeavesNothing) {
  Engine e(paths_);
  CreateVMParams p = params("web");
  // A name made only of spaces counts as missing, so it is refused although the size is fine. The
  // second case has a good name and a size of zero.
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
  // The refusal comes late, at the save, after the checks on names, sources and networks have
  // passed. Whatever was prepared for the VM before that point has to be removed again.
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), HasSubstr("invalid manifest"));
  expectNothingCreated();
}

TEST_F(EngineTest, FailedImageDownloadStartsNothing) {
  // A mirror nobody listens on: the first start must download the image.
  ::setenv("KILN_IMAGE_MIRROR", "http://127.0.0.1:1", 1);
  Engine e(paths_);
  auto m = e.CreateVM(ctx_, params("web"), {});
  ASSERT_TRUE(m);
  auto started = e.StartVM(ctx_, "web");
  ::unsetenv("KILN_IMAGE_MIRROR");
  // The mirror variable has been cleared before this check on purpose: a failed ASSERT leaves the
  // test at once, and the variable would stay set for the tests that follow in the same process.
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(),
              HasSubstr("download http://127.0.0.1:1/releases/noble/release/ubuntu-24.04-server-cloudimg-arm64.img: "));
  EXPECT_EQ(e.StatusVM("web")->phase, "stopped");
  // A failed download must leave no boot disk, no base image and no partial file. A leftover under
  // the final image name could be taken for a complete download at the next start.
  EXPECT_FALSE(fs::exists(paths_.VMDiskDir(m->ID) + "/disk.qcow2"));
  EXPECT_FALSE(fs::exists(paths_.ImagesDir() + "/ubuntu-24.04-arm64.qcow2"));
  EXPECT_FALSE(fs::exists(paths_.ImagesDir() + "/ubuntu-24.04-arm64.qcow2.part"));

  // Reconcile stops at the first autostart VM that fails to start.
  CreateVMParams p = params("auto");
  p.autostart = true;
  ASSERT_TRUE(e.CreateVM(ctx_, p, {}));
  auto targets = e.AutostartTargets();
  ASSERT_TRUE(targets);
  // Two VMs exist by now, but "web" was created without autostart, so only "auto" is a target.
  // Targets are IDs, which is why the name has to be loaded from the store.
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ(e.VMStore().Load((*targets)[0])->Name, "auto");
  ::setenv("KILN_IMAGE_MIRROR", "http://127.0.0.1:1", 1);
  auto rec = e.Reconcile(ctx_);
  ::unsetenv("KILN_IMAGE_MIRROR");
  ASSERT_FALSE(rec);
  EXPECT_THAT(rec.error().message(), testing::StartsWith("autostart auto: download http://127.0.0.1:1/"));
}

TEST_F(EngineTest, BootReconcileReportsBothFailures) {
  // Host networks whose application always fails, and which record that it was tried. ensure()
  // succeeds, so only the boot-time step is affected.
  struct Networks : HostNetworks {
    bool applied = false;
    Status ensure(const Context&, const vnet::Store&, model::NetworkManifest&) override { return {}; }
    Status applyAll(const Context&, const vnet::Store&) override {
      applied = true;
      return fail("bridge br0: no such device");
    }
  };
  auto networks = std::make_shared<Networks>();
  // A reference into the fake object, not a copy, so it shows the change made during
  // BootReconcile. The local shared pointer keeps the object alive.
  const bool& applied = networks->applied;
  // A directory where the database file belongs makes it unopenable.
  fs::create_directories(paths_.DBPath());
  Engine e(paths_, {}, Services{.networks = networks});
  // Creation succeeds although the database cannot be opened: the manifest is what counts, and the
  // cache is not needed for it.
  ASSERT_TRUE(e.CreateVM(ctx_, params("web"), {}));
  auto st = e.BootReconcile(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(applied);
  const std::string msg = st.error().message();
  // Both steps run even though the first one fails, and their errors are joined by a line break in
  // the order they ran. Only the start is compared, because the rest is the database's own
  // wording.
  EXPECT_THAT(msg, testing::StartsWith("apply networks: bridge br0: no such device\nrefresh virtual machine states: "));

  fs::remove_all(paths_.DBPath());
  Engine ok(paths_);  // the default applies nothing
  // Passes in the same process only if the earlier failure to open the database was not remembered
  // for this path.
  ASSERT_TRUE(ok.BootReconcile(ctx_));
  auto database = db::Shared(ctx_, paths_.DBPath());
  ASSERT_TRUE(database);
  auto rows = database->ListVMStates(ctx_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->begin()->second.Phase, "stopped");
}

TEST_F(EngineTest, PassThroughOperationsOnAStoppedVM) {
  Engine e(paths_);
  ASSERT_TRUE(e.CreateVM(ctx_, params("web"), {}));
  // Power requests to a stopped VM have nothing to do; a preview needs a
  // display.
  EXPECT_TRUE(e.ShutdownVM(ctx_, "web"));
  EXPECT_TRUE(e.RebootVM(ctx_, "web", true));
  EXPECT_EQ(e.ScreenshotVM(ctx_, "web").error().message(), "VM is not running");
  EXPECT_TRUE(e.RebootVM(ctx_, "web", false));  // a guest reboot of a stopped VM does nothing
  // A stopped VM and an unknown one give different errors, so a caller can tell "no agent now"
  // from "no such VM".
  auto agent = e.GuestAgent(ctx_, "web");
  ASSERT_FALSE(agent);
  EXPECT_TRUE(agent.error().is(&vm::kGuestAgentUnavailable));
  EXPECT_TRUE(e.GuestAgent(ctx_, "nope").error().is(&manifest::ErrNotFound));
  // All five calls are made before the loop checks the first result. Shutdown and reboot do
  // nothing for a stopped VM but must still fail for an unknown name, so the VM has to be looked
  // up before its state is considered.
  for (auto st : {e.ShutdownVM(ctx_, "nope"), e.RebootVM(ctx_, "nope", true), e.RebootVM(ctx_, "nope", false),
                  e.ScreenshotVM(ctx_, "nope"), e.ConsoleVM("nope")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(&manifest::ErrNotFound));
  }
}

TEST_F(EngineTest, CatalogOperations) {
  Engine e(paths_);
  EXPECT_EQ(e.DeleteCatalogImage("nope").error().message(), "unknown image \"nope\"");
  EXPECT_EQ(e.DeleteCatalogImage("nope").error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(e.imageBase(ctx_, "nope", false).error().message(), "unknown image \"nope\"");
  // With the last argument false, imageBase only checks the image name and gives an empty path
  // while the image is absent. With true it gives the path of the image file.
  auto base = e.imageBase(ctx_, "debian-12-arm64", false);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, "");  // checked, not downloaded

  test::HttpServer server;
  const image::Image img = *image::Lookup("debian-12-arm64");
  // The body is 2^20 = 1,048,576 bytes, the size the catalog must report for this image once it is
  // downloaded. Every other entry reports 0.
  server.route(image::URLPath(img), {.body = std::string(1 << 20, '\0')});
  ::setenv("KILN_IMAGE_MIRROR", server.base().c_str(), 1);
  auto downloaded = e.DownloadCatalogImage(ctx_, "debian-12-arm64");
  ::unsetenv("KILN_IMAGE_MIRROR");
  ASSERT_TRUE(downloaded) << downloaded.error().message();
  auto catalog = e.Catalog();
  ASSERT_EQ(catalog.size(), 9u);
  EXPECT_EQ(catalog.front().display_name, "AlmaLinux 9");
  for (const auto& c : catalog) {
    EXPECT_EQ(c.downloaded, c.id == "debian-12-arm64") << c.id;
    EXPECT_EQ(c.size_bytes, c.downloaded ? 1u << 20 : 0u) << c.id;
  }
  base = e.imageBase(ctx_, "debian-12-arm64", true);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, paths_.ImagesDir() + "/debian-12-arm64.qcow2");
  // The one request is that of the explicit download. Asking for the base afterwards used the file
  // already present instead of fetching it again.
  EXPECT_EQ(server.requests().size(), 1u);
  ASSERT_TRUE(e.DeleteCatalogImage("debian-12-arm64"));
  EXPECT_FALSE(fs::exists(*base));
  EXPECT_TRUE(e.DeleteCatalogImage("debian-12-arm64"));  // already gone
}

TEST_F(EngineTest, GuestSetupViewAndChange) {
  Engine e(paths_);
  // Created without a guest setup: no provisioning; the capabilities are
  // the default.
  auto plain = e.CreateVM(ctx_, params("plain"), {});
  ASSERT_TRUE(plain);
  auto view = e.GuestSetup("plain");
  ASSERT_TRUE(view) << view.error().message();
  // The VM's own provisioner and the choices its image offers are separate values: this VM uses
  // none, while the image offers cloud-init. "none" is only the state of a VM created without a
  // guest setup and cannot be chosen in a later change.
  EXPECT_EQ(view->provisioner, "none");
  ASSERT_EQ(view->provisioning.size(), 1u);
  EXPECT_EQ(view->provisioning[0].Provisioner, "cloud-init");
  EXPECT_EQ(e.SetGuestSetup(ctx_, "plain", {.provisioner = "none"}).error().message(),
            "image does not support none provisioning");

  // A raw text is shown as the file it becomes.
  CreateVMParams p = params("raw");
  // Only the text is given. The provisioner is taken from what the image supports and the mode is
  // recorded as "raw"; the same input on a Flatcar image gives Ignition.
  p.guest_setup = model::GuestSetup{.Raw = "#cloud-config\n"};
  auto raw = e.CreateVM(ctx_, p, {});
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->GuestSetup->Provisioner, "cloud-init");
  EXPECT_EQ(raw->GuestSetup->Mode, "raw");
  view = e.GuestSetup("raw");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->files, (std::vector<model::GuestFile>{{"user-data", "#cloud-config\n"}}));

  // Flatcar images take Ignition only.
  p = params("flat");
  p.image = "flatcar-stable-arm64";
  p.guest_setup = model::GuestSetup{.Provisioner = "cloud-init", .Raw = "x"};
  EXPECT_EQ(e.CreateVM(ctx_, p, {}).error().message(), "image does not support cloud-init provisioning");
  p.guest_setup = model::GuestSetup{.Raw = "variant: flatcar\n"};
  auto flat = e.CreateVM(ctx_, p, {});
  ASSERT_TRUE(flat) << flat.error().message();
  EXPECT_EQ(flat->GuestSetup->Provisioner, "ignition");
  view = e.GuestSetup("flat");
  ASSERT_TRUE(view);
  // The file name of a raw text depends on the provisioner: config.bu for Ignition, user-data for
  // cloud-init.
  EXPECT_EQ(view->files[0].Name, "config.bu");

  // A change keeps the current provisioner when none is given, trims the
  // network values onto the first interface and replaces the raw text by
  // files.
  GuestSetupParams change{.hostname = " box ",
                          .addresses = {" 10.1.0.5/24 ", ""},
                          .gateway = " 10.1.0.1 ",
                          .nameservers = {"1.1.1.1"},
                          .files = {{"config.bu", "variant: flatcar\nversion: 1.1.0\n"}}};
  ASSERT_TRUE(e.SetGuestSetup(ctx_, "flat", change));
  auto stored = e.VMStore().Load(flat->ID);
  ASSERT_TRUE(stored);
  // The change named no provisioner, so the old one stays. The network values are checked on the
  // first interface, where they are stored, and the raw text must be empty because files have
  // taken its place.
  EXPECT_EQ(stored->GuestSetup->Provisioner, "ignition");
  EXPECT_EQ(stored->GuestSetup->Hostname, "box");
  EXPECT_EQ(stored->GuestSetup->Raw, "");
  EXPECT_EQ((*stored->Interfaces)[0].Addresses, (std::vector<std::string>{"10.1.0.5/24"}));
  EXPECT_EQ((*stored->Interfaces)[0].Gateway, "10.1.0.1");
  view = e.GuestSetup("flat");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->gateway, "10.1.0.1");
  EXPECT_EQ(view->nameservers, (std::vector<std::string>{"1.1.1.1"}));

  // Bad input changes nothing.
  for (const auto& bad : {GuestSetupParams{.hostname = "-bad-", .files = change.files},
                          GuestSetupParams{.gateway = "nope", .files = change.files},
                          GuestSetupParams{.files = {{"../escape", "x"}}}, GuestSetupParams{}}) {
    // The first two changes have valid files and one bad value, so accepting the files before
    // checking the rest would show up below. The third has a file name that leads out of its
    // directory, and the last has nothing in it.
    EXPECT_FALSE(e.SetGuestSetup(ctx_, "flat", bad));
  }
  // Compares whole manifests, so even a partly applied change is noticed.
  EXPECT_EQ(*e.VMStore().Load(flat->ID), *stored);
}

TEST_F(EngineTest, BadBaseMACKeepsTheDefault) {
  // A base MAC longer than three bytes is cut to its first three: 52:54:00:11 gives 52:54:00. The
  // value 03:00:00 is refused because the lowest bit of its first byte marks a multicast address.
  // Every unusable setting falls back to the default without making the Engine fail.
  const struct {
    const char* name;
    std::optional<std::string> config;  // nullopt: no config.yaml
    std::string want;
  } cases[] = {
      {"no settings file", std::nullopt, "02:00:00"},
      {"no base MAC", "image_mirror: http://mirror\n", "02:00:00"},
      {"invalid base MAC", "base_mac: \"zz:zz\"\n", "02:00:00"},
      {"multicast base MAC", "base_mac: \"03:00:00\"\n", "02:00:00"},
      {"unreadable settings", "base_mac: [1, 2\n", "02:00:00"},
      {"base MAC", "base_mac: \"52:54:00:11\"\n", "52:54:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the previous case must not leak into this one, above all into the case that
    // wants no file. Removing a file that does not exist is not an error.
    fs::remove(paths_.ConfigPath());
    if (c.config) test::writeText(paths_.ConfigPath(), *c.config);
    Engine e(paths_);
    EXPECT_EQ(e.MACPrefix(), c.want);
    // The data directory is shared by all cases, so the position of the case in the array, 0 to 5,
    // makes the VM names differ.
    auto m = e.CreateVM(ctx_, params(std::string("vm-") + std::to_string(&c - cases)), {});
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ((*m->Interfaces)[0].MAC, qemu::InterfaceMAC(c.want, m->ID, "net0"));
  }
}

// The base MAC is a setting of each data directory: Engines over two of
// them in one process each derive their own MACs, whichever was built last.
TEST_F(EngineTest, EachEngineDerivesMACsWithItsOwnPrefix) {
  test::TempDir otherDir;
  config::Paths other;
  other.Root = otherDir.join("data");
  ASSERT_TRUE(other.EnsureDirs());
  // Both settings files are written before the Engines are built. All three Engines then exist
  // before any of them is used, so a prefix kept in one shared place would give the wrong value
  // for at least two of them.
  test::writeText(paths_.ConfigPath(), "base_mac: \"52:54:00:11\"\n");
  test::writeText(other.ConfigPath(), "base_mac: \"0e:01:02\"\n");
  Engine a(paths_);
  Engine b(other);
  Engine plain([&] {
    config::Paths p;
    p.Root = dir_.join("plain");
    // EXPECT is used because ASSERT returns without a value, which does not compile in a lambda
    // that returns the paths.
    EXPECT_TRUE(p.EnsureDirs());
    return p;
  }());

  // A manifest without interfaces shows the MAC its VM will get.
  const std::string vmID = "6a1f0c4e-2b3d-4e5f-8a9b-0c1d2e3f4a5b";
  // This manifest has no interface list. The same object, with the same ID, is saved in each data
  // directory, so only the prefix can make the derived MACs differ.
  model::VMManifest legacy{.ID = vmID, .Name = "legacy", .Image = "ubuntu-24.04-arm64", .CPUs = 1, .MemoryMiB = 512};
  const struct {
    Engine* engine;
    std::string prefix;
  } cases[] = {{&a, "52:54:00"}, {&b, "0e:01:02"}, {&plain, "02:00:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    Engine& e = *c.engine;
    EXPECT_EQ(e.MACPrefix(), c.prefix);
    auto m = e.CreateVM(ctx_, params("web"), {});
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ((*m->Interfaces)[0].MAC, qemu::InterfaceMAC(c.prefix, m->ID, "net0"));
    EXPECT_TRUE((*m->Interfaces)[0].MAC.starts_with(c.prefix + ":"));

    ASSERT_TRUE(e.VMStore().Save(legacy));
    // The interface list of this VM is filled in when it is read, and status, normalization and
    // listing must all arrive at the same prefix.
    auto st = e.StatusVM("legacy");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ((*st->manifest.Interfaces)[0].MAC, qemu::InterfaceMAC(c.prefix, vmID, "net0"));
    auto nics = e.normalizedInterfaces(legacy);
    ASSERT_TRUE(nics) << nics.error().message();
    EXPECT_EQ((*nics)[0].MAC, qemu::InterfaceMAC(c.prefix, vmID, "net0"));
    auto list = e.ListVMs(ctx_);
    ASSERT_TRUE(list) << list.error().message();
    for (const auto& v : *list) EXPECT_TRUE((*v.manifest.Interfaces)[0].MAC.starts_with(c.prefix + ":"));
  }
}

TEST_F(EngineTest, FirstRunFollowsTheMarker) {
  Engine e(paths_);
  EXPECT_TRUE(e.FirstRun());
  ASSERT_TRUE(e.markInitialized());
  EXPECT_FALSE(e.FirstRun());
  EXPECT_EQ(test::readText(paths_.InitMarkerPath()), "initialized\n");
  // The mask keeps only the nine permission bits. What is left must be exactly read and write for
  // the owner, mode 0600.
  EXPECT_EQ(fs::status(paths_.InitMarkerPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// ---------------------------------------------------------------------------
// The Engine over an in-memory runtime: the bookkeeping around starting,
// stopping, listing and deleting VMs, without QEMU.

class EngineRuntimeTest : public EngineTest {
 protected:
  // An Engine whose VMs run in runtime_ (owned by the Engine).
  Engine& engine(Services services = {}) {
    // The raw pointer is taken before ownership moves into the Engine, so tests can steer the
    // runtime and read its call log. A second call replaces the Engine and leaves references and
    // pointers from the first one dangling, so call this once per test.
    auto runtime = std::make_unique<test::FakeRuntime>(dir_.join("fake-run"));
    runtime_ = runtime.get();
    engine_ = std::make_unique<Engine>(std::move(runtime), paths_, std::move(services));
    return *engine_;
  }

  std::string saveFirmwareVM(const std::string& name) {
    // Saves the manifest directly, without CreateVM, so engine() must have been called first.
    // There are only two fixed IDs: "fw" has its own and every other name shares the second, so
    // two different other names would overwrite each other.
    auto m = test::firmwareVM(
        name == "fw" ? "6a1f0c4e-2b3d-4e5f-8a9b-0c1d2e3f4a5b" : "7b2a1d5f-3c4e-4f6a-9b0c-1d2e3f4a5b6c", name);
    EXPECT_TRUE(engine_->VMStore().Save(m));
    return m.ID;
  }

  std::optional<model::VMState> cachedState(const std::string& id) {
    auto database = db::Shared(ctx_, paths_.DBPath());
    // These checks use EXPECT because the function returns a value. An empty result can mean a
    // database error, which also fails the test, or simply that no row exists, which several tests
    // expect.
    EXPECT_TRUE(database) << database.error().message();
    if (!database) return std::nullopt;
    auto row = database->GetVMState(ctx_, id);
    EXPECT_TRUE(row) << row.error().message();
    if (!row || !row->second) return std::nullopt;
    return row->first;
  }

  // Not owned: it is valid only as long as engine_ holds the Engine it was made for.
  test::FakeRuntime* runtime_ = nullptr;
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineRuntimeTest, StartStopAndDeleteKeepTheBookkeeping) {
  // The setting has to be on disk before engine() builds the Engine, or the launch description
  // would carry the default prefix.
  test::writeText(paths_.ConfigPath(), "base_mac: \"52:54:00\"\n");
  Engine& e = engine();
  const std::string id = saveFirmwareVM("fw");

  auto started = e.StartVM(ctx_, "fw");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->phase, "running");
  EXPECT_EQ(started->pid, runtime_->Status(id).pid);
  EXPECT_GT(started->pid, 0);
  // The launch description prepared under the lock, with the data
  // directory's MAC prefix; the first preview follows the start.
  ASSERT_EQ(runtime_->launched().size(), 1u);
  const qemu::Spec spec = runtime_->launched()[0];
  EXPECT_EQ(spec.ID, id);
  EXPECT_EQ(spec.Name, "fw");
  EXPECT_EQ(spec.CPUs, 1);
  EXPECT_EQ(spec.MemoryMiB, 256);
  // This VM boots from firmware alone. It has no disk path, so the start depends on no image
  // download.
  EXPECT_EQ(spec.DiskPath, "");
  EXPECT_EQ(spec.Firmware, paths_.FirmwareDir() + "/" + std::string(qemu::kFirmwareFile));
  EXPECT_EQ(spec.MACPrefix, "52:54:00");
  ASSERT_EQ(spec.Interfaces.size(), 1u);
  EXPECT_EQ(spec.Interfaces[0].MAC, qemu::InterfaceMAC("52:54:00", id, "net0"));
  // The whole log is compared, so an extra, missing or reordered call fails the test. The preview
  // file checked next also serves later: a refused deletion must keep it, a successful one must
  // remove it.
  EXPECT_THAT(runtime_->calls(), ::testing::ElementsAre("start " + id, "screenshot " + id));
  EXPECT_TRUE(fs::exists(runtime_->previewPath(id)));

  auto row = cachedState(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Phase, "running");
  EXPECT_EQ(row->PID, started->pid);
  EXPECT_GT(row->BootTime, 0);

  // Starting a running VM asks the runtime for nothing.
  auto again = e.StartVM(ctx_, id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pid, started->pid);
  EXPECT_EQ(runtime_->calls().size(), 2u);
  auto st = e.StatusVM("fw");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->phase, "running");
  EXPECT_EQ(st->pid, started->pid);

  // A running VM is not deleted, and nothing of it is removed.
  auto del = e.DeleteVM(ctx_, "fw");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().is(&vm::kVMRunning));
  EXPECT_EQ(del.error().message(), "vm fw is running; stop it first");
  EXPECT_TRUE(fs::exists(paths_.ManifestPath(id)));
  EXPECT_TRUE(fs::exists(runtime_->previewPath(id)));

  ASSERT_TRUE(e.StopVM(ctx_, "fw", std::chrono::seconds(1)));
  // Only the last entry is compared, because the refused deletion before it has added an entry of
  // its own for the lock.
  EXPECT_EQ(runtime_->calls().back(), "stop " + id);
  EXPECT_EQ(e.StatusVM("fw")->phase, "stopped");
  row = cachedState(id);
  ASSERT_TRUE(row);
  // Stopping keeps the cached row and resets its PID and boot time to 0. Only the deletion below
  // removes the row.
  EXPECT_EQ(row->Phase, "stopped");
  EXPECT_EQ(row->PID, 0);
  EXPECT_EQ(row->BootTime, 0);

  ASSERT_TRUE(e.DeleteVM(ctx_, "fw"));
  EXPECT_FALSE(fs::exists(paths_.ManifestPath(id)));
  EXPECT_FALSE(fs::exists(runtime_->previewPath(id)));
  EXPECT_FALSE(cachedState(id));
}

TEST_F(EngineRuntimeTest, ListingFollowsTheRuntime) {
  Engine& e = engine();
  auto a = e.CreateVM(ctx_, params("a"), {});
  auto b = e.CreateVM(ctx_, params("b"), {});
  ASSERT_TRUE(a && b);
  // Lists afresh on every call and indexes the views by name, so the checks do not depend on the
  // order of the listing. A failed listing is reported and gives an empty map.
  auto phases = [&] {
    std::map<std::string, VMView> out;
    auto list = e.ListVMs(ctx_);
    EXPECT_TRUE(list) << list.error().message();
    for (auto& v : list.value_or(std::vector<VMView>{})) out.emplace(v.manifest.Name, std::move(v));
    return out;
  };

  // Changes the state inside the runtime without telling the Engine, so only a new listing can
  // discover it.
  runtime_->setRunning(a->ID, 4242);
  auto list = phases();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list["a"].phase, "running");
  EXPECT_EQ(list["a"].pid, 4242);
  EXPECT_GT(list["a"].boot_time, 0);
  EXPECT_EQ(list["b"].phase, "stopped");
  EXPECT_EQ(list["b"].pid, 0);
  EXPECT_EQ(list["b"].boot_time, 0);
  const int64_t boot = list["a"].boot_time;
  EXPECT_EQ(cachedState(a->ID)->PID, 4242);

  // A later listing keeps the boot time of a VM that kept running.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Boot times are whole seconds. The wait is longer than one second, so a boot time taken anew at
  // each listing would differ from the first one.
  EXPECT_EQ(phases()["a"].boot_time, boot);

  // Deleting it is refused while it runs, by name or by ID.
  for (const std::string& ref : {std::string("a"), a->ID}) {
    auto del = e.DeleteVM(ctx_, ref);
    ASSERT_FALSE(del) << ref;
    EXPECT_TRUE(del.error().is(&vm::kVMRunning)) << ref;
  }

  // The guest powered off on its own: the next listing sees it.
  runtime_->setStopped(a->ID);
  list = phases();
  EXPECT_EQ(list["a"].phase, "stopped");
  EXPECT_EQ(list["a"].pid, 0);
  EXPECT_EQ(list["a"].boot_time, 0);
  EXPECT_EQ(cachedState(a->ID)->Phase, "stopped");
  ASSERT_TRUE(e.DeleteVM(ctx_, "a"));
  EXPECT_EQ(phases().size(), 1u);

  // Listing only observes: the runtime was asked for nothing but the
  // deletions' locks.
  EXPECT_THAT(runtime_->calls(), ::testing::ElementsAre("lock " + a->ID, "lock " + a->ID, "lock " + a->ID));
}

// The times the Engine records are its clock's: a boot time is the time
// the VM was first seen running, and the state cache says when a change
// was seen.
// A manifest written badly by hand beside a good VM: the Engine lists it as
// invalid (with the live state of its QEMU), keeps the names and MACs its
// file gives taken, runs the good VM as ever, and fails only what names the
// bad one.
TEST_F(EngineRuntimeTest, ABrokenManifestSpoilsOnlyItself) {
  Engine& e = engine();
  const std::string good = saveFirmwareVM("fw");
  const std::string bad = "7b2a1d5f-3c4e-4f6a-9b0c-1d2e3f4a5b6c";
  const std::string file = paths_.ManifestPath(bad);
  // Only the CPU count breaks a rule. The name, the MAC and the autostart flag are readable, which
  // gives each of the later checks something to find in the bad file.
  test::writeText(file, "id: " + bad + "\nname: wreck\ncpus: 0\nmemory_mib: 256\nautostart: true\n"
                        "interfaces:\n  - id: net0\n    mac: 02:aa:bb:cc:dd:ee\n");
  const std::string why = "invalid manifest: Key: 'VMManifest.CPUs' Error:Field validation for 'CPUs' failed on the 'min' tag";
  runtime_->setRunning(bad, 777);

  auto list = e.ListVMs(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // The order of the listing is not relied on; the two entries are told apart by ID.
  const VMView& broken = (*list)[0].manifest.ID == bad ? (*list)[0] : (*list)[1];
  const VMView& fine = (*list)[0].manifest.ID == bad ? (*list)[1] : (*list)[0];
  EXPECT_EQ(fine.manifest.ID, good);
  EXPECT_EQ(fine.phase, "stopped");
  EXPECT_FALSE(fine.invalid());
  EXPECT_TRUE(broken.invalid());
  EXPECT_EQ(broken.manifest.Name, "wreck");
  EXPECT_EQ(broken.pid, 777);
  // In a listing the reason and the file are separate fields. StatusVM puts the two together in
  // one message, with "parse", the path and then the same reason.
  EXPECT_EQ(broken.error, why);
  EXPECT_EQ(broken.file, file);

  // The good VM starts; autostart and the boot reconcile pass the bad one by.
  ASSERT_TRUE(e.StartVM(ctx_, "fw")) << "start";
  auto targets = e.AutostartTargets();
  ASSERT_TRUE(targets) << targets.error().message();
  // The bad manifest says autostart: true and the good one is not marked for autostart, so an
  // empty list shows that the bad one was left out and did not turn into an error.
  EXPECT_TRUE(targets->empty());
  EXPECT_TRUE(e.Reconcile(ctx_)) << "reconcile";

  // What names the bad one fails with its error, by ID or by its name.
  for (const std::string& ref : {bad, std::string("wreck")}) {
    auto st = e.StatusVM(ref);
    ASSERT_FALSE(st) << ref;
    EXPECT_TRUE(st.error().is(&manifest::ErrInvalidRecord)) << ref;
    EXPECT_EQ(st.error().message(), "parse " + file + ": " + why) << ref;
    EXPECT_FALSE(e.StartVM(ctx_, ref)) << ref;
  }
  // Its name and MAC stay taken.
  auto dup = e.CreateVM(ctx_, params("wreck"), {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "vm wreck already exists (" + bad + ")");
  // A MAC from an invalid manifest still counts as used, since its VM may be running with it, as
  // it is here.
  EXPECT_TRUE(e.usedMACs().contains("02:aa:bb:cc:dd:ee"));
}

TEST_F(EngineRuntimeTest, TimesComeFromTheInjectedClock) {
  // The manual clock counts milliseconds since the epoch, while the Engine records seconds:
  // 1700000000000 becomes 1700000000 in the checks below.
  auto clock = std::make_shared<ManualClock>(1700000000000);
  Services services;
  services.clock = clock;
  Engine& e = engine(services);
  auto a = e.CreateVM(ctx_, params("a"), {});
  ASSERT_TRUE(a) << a.error().message();
  runtime_->setRunning(a->ID, 4242);
  auto first = e.ListVMs(ctx_);
  ASSERT_TRUE(first && first->size() == 1u);
  EXPECT_EQ((*first)[0].boot_time, 1700000000);
  // SeenAt and the boot time are equal here because this listing is the first to see the VM
  // running.
  EXPECT_EQ(cachedState(a->ID)->SeenAt, 1700000000);

  clock->advance(std::chrono::hours(1));
  auto later = e.ListVMs(ctx_);
  ASSERT_TRUE(later && later->size() == 1u);
  EXPECT_EQ((*later)[0].boot_time, 1700000000) << "a VM that kept running keeps its boot time";

  // Stopped and started again: a new boot time, the clock's.
  runtime_->setStopped(a->ID);
  ASSERT_TRUE(e.ListVMs(ctx_));
  clock->advance(std::chrono::minutes(1));
  const std::string id = saveFirmwareVM("fw");
  auto started = e.StartVM(ctx_, id);
  ASSERT_TRUE(started) << started.error().message();
  // This VM has never run before, so its boot time is the clock's value at the start: 1700000000
  // plus one hour (3600) plus one minute (60) is 1700003660.
  EXPECT_EQ(cachedState(id)->BootTime, 1700003660);
}

TEST_F(EngineRuntimeTest, FailedStartLeavesTheVMStopped) {
  Engine& e = engine();
  auto m = e.CreateVM(ctx_, params("web"), {});
  ASSERT_TRUE(m);
  runtime_->failNext("start", Error("qemu exited immediately"));
  auto started = e.StartVM(ctx_, "web");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "qemu exited immediately");
  // No preview is asked for after a failed start. No state is cached either: nothing has listed
  // this VM, and the failed start writes no row.
  EXPECT_THAT(runtime_->calls(), ::testing::ElementsAre("start " + m->ID));
  EXPECT_EQ(e.StatusVM("web")->phase, "stopped");
  EXPECT_FALSE(cachedState(m->ID));
}

// A VM never runs without its USB devices: when attaching them fails after
// the start, the VM is stopped again and cached as stopped.
TEST_F(EngineRuntimeTest, FailedUSBAttachStopsTheVM) {
  // The check before the start passes and only the attachment fails, which places the failure at a
  // time when the VM is already running.
  struct USB : USBDevices {
    Status check(const Context&, const model::VMManifest&) override { return {}; }
    Status attach(const Context&, const model::VMManifest&) override { return fail("usb 1-2: gone"); }
  };
  Engine& e = engine(Services{.usb = std::make_shared<USB>()});
  const std::string id = saveFirmwareVM("fw");
  auto started = e.StartVM(ctx_, "fw");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "usb 1-2: gone");
  // The attachment comes before the first preview, so a failure there leaves only the start and
  // the stop in the log. Unlike a VM whose start failed, this one does have a cached row.
  EXPECT_THAT(runtime_->calls(), ::testing::ElementsAre("start " + id, "stop " + id));
  EXPECT_FALSE(runtime_->Status(id).running());
  auto row = cachedState(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Phase, "stopped");
}

// Every Engine operation that needs the VM's lifecycle lock gives up
// waiting for it when its caller's context ends.
TEST_F(EngineRuntimeTest, LockWaitsEndWithTheCallersContext) {
  Engine& e = engine();
  auto m = e.CreateVM(ctx_, params("web"), {});
  ASSERT_TRUE(m);
  // The test itself holds the lifecycle lock, so each operation below has to wait until its own
  // context ends.
  auto held = runtime_->LockContext(Context::background(), m->ID);
  ASSERT_TRUE(held);
  // Drops the value of a successful result and keeps only the error, so that StartVM fits in one
  // table with the operations that return a plain Status.
  auto status = [](auto r) -> Status {
    if (!r) return fail(std::move(r).error());
    return {};
  };
  const std::pair<std::string, std::function<Status(const Context&)>> ops[] = {
      {"StartVM", [&](const Context& c) { return status(e.StartVM(c, "web")); }},
      {"StopVM", [&](const Context& c) { return e.StopVM(c, "web", std::chrono::seconds(1)); }},
      {"ForceStopVM", [&](const Context& c) { return e.ForceStopVM(c, "web"); }},
      {"ShutdownVM", [&](const Context& c) { return e.ShutdownVM(c, "web"); }},
      {"RebootVM force", [&](const Context& c) { return e.RebootVM(c, "web", true); }},
      {"RebootVM guest", [&](const Context& c) { return e.RebootVM(c, "web", false); }},
      {"ScreenshotVM", [&](const Context& c) { return e.ScreenshotVM(c, "web"); }},
      {"DeleteVM", [&](const Context& c) { return e.DeleteVM(c, "web"); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    // The callback lets go of the lock for an operation that does not give up on its own. After
    // such a failure the lock is taken again, so the next operation in the table also finds it
    // held and is tested by itself.
    if (!test::expectGivesUpWaiting(op, [&] { held->release(); })) {
      held = runtime_->LockContext(Context::background(), m->ID);
      ASSERT_TRUE(held);
    }
  }
  // An operation that had gone ahead in spite of the held lock would show here, as a VM that runs
  // or a manifest that is gone.
  EXPECT_FALSE(runtime_->Status(m->ID).running());
  EXPECT_TRUE(fs::exists(paths_.ManifestPath(m->ID)));

  // The guest agent takes no lock but still answers to a caller that has
  // gone with that caller's error.
  auto [gone, cancel] = Context::background().withCancel();
  cancel();
  // The VM runs and its agent would answer, so the canceled context is the only reason left for
  // the first call to fail. The same call with a live context succeeds.
  runtime_->setRunning(m->ID, 4242);
  runtime_->setGuestAgent(m->ID, vm::GuestAgentInfo{.Version = "8.0"});
  auto info = e.GuestAgent(gone, "web");
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is(&kCanceled));
  info = e.GuestAgent(ctx_, "web");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Version, "8.0");
}

TEST(EngineHelpers, NormalizeTagsAndAddresses) {
  EXPECT_EQ(normalizeTags({" a", "a", "", "b "}), (std::vector<std::string>{"a", "b"}));
  // An address made only of spaces is empty after trimming and is dropped like the empty one, so
  // three entries leave one.
  EXPECT_EQ(trimAddresses({" 1.2.3.4/8", "  ", ""}), (std::vector<std::string>{"1.2.3.4/8"}));
}

}  // namespace
}  // namespace kiln::engine

namespace kiln::engine {
namespace {

using ::testing::ElementsAre;

// Interface changes: stopped VMs get a new manifest, running ones a live
// change through the runtime whose commit saves the manifest.
class InterfaceTest : public EngineRuntimeTest {
 protected:
  void SetUp() override {
    // The base set-up goes first: it makes the data directories and sets the work directory, which
    // engine() and the saves below depend on.
    EngineRuntimeTest::SetUp();
    Engine& e = engine();
    id_ = saveFirmwareVM("fw");
    // Two networks: a switch (no host change) and a standalone VLAN.
    ASSERT_TRUE(e.NetStore().Save(model::NetworkManifest{.ID = kMesh, .Name = "mesh", .Mode = "switch",
                                                         .Group = "239.1.2.3:20001"}));
    ASSERT_TRUE(e.NetStore().Save(model::NetworkManifest{.ID = kVLAN, .Name = "ten", .Mode = "vlan", .Parent = "eth0",
                                                         .Tag = 10}));
  }
  // Reads the manifest from the store on each call, so the checks see what was saved and not the
  // Engine's answer.
  model::VMManifest stored() { return *engine_->VMStore().Load(id_); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    // Goes through EffectiveInterfaces because the VM starts without an explicit interface list,
    // and its implied net0 must still be counted.
    for (const auto& n : stored().EffectiveInterfaces()) out.push_back(n.ID);
    return out;
  }
  Status change(std::string_view action, InterfaceParams p) { return engine_->ManageInterfaceContext(ctx_, "fw", action, p); }

  static constexpr const char* kMesh = "5b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  static constexpr const char* kVLAN = "6c2a3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e";
  std::string id_;
};

TEST_F(InterfaceTest, StoppedVMsGetTheirManifestRewritten) {
  // The legacy single interface becomes net0; additions take the first
  // free ID whatever was asked.
  ASSERT_TRUE(change(kAddInterface, {.id = "net7", .network = "mesh"}));
  ASSERT_TRUE(change(kAddInterface, {.network = "user", .mac = "AA:BB:CC:00:11:22"}));
  // net0 is the implied interface, now written out. The first addition asked for net7 but got
  // net1, the lowest free ID, and the second got net2.
  EXPECT_THAT(ids(), ElementsAre("net0", "net1", "net2"));
  auto m = stored();
  EXPECT_EQ((*m.Interfaces)[1].Network, kMesh);  // names become IDs
  EXPECT_EQ((*m.Interfaces)[2].MAC, "aa:bb:cc:00:11:22");
  EXPECT_EQ((*m.Interfaces)[0].MAC, qemu::InterfaceMAC(engine_->MACPrefix(), id_, "net0"));
  ASSERT_TRUE(change(kRemoveInterface, {.id = "net1"}));
  ASSERT_TRUE(change(kAddInterface, {}));
  // Removing net1 frees its number, and the next addition takes it but goes to the end of the
  // list. The order is therefore no longer numeric, and the index checks below find net2 at
  // position 1.
  EXPECT_THAT(ids(), ElementsAre("net0", "net2", "net1"));
  ASSERT_TRUE(change(kUpdateInterface, {.id = "net2", .network = "mesh"}));
  EXPECT_EQ((*stored().Interfaces)[1].Network, kMesh);
  EXPECT_EQ((*stored().Interfaces)[1].MAC, "aa:bb:cc:00:11:22");  // kept when none is given
  // Removing net0 moves the legacy fields to the new first interface.
  ASSERT_TRUE(change(kRemoveInterface, {.id = "net0"}));
  // With net0 gone, net2 is first in the list, and it was moved to the mesh network just above.
  // The older single-network field must follow it.
  EXPECT_EQ(stored().Network, kMesh);
  EXPECT_TRUE(runtime_->interfaceChanges().empty());
}

TEST_F(InterfaceTest, RefusalsLeaveTheManifestAlone) {
  // Adding an interface first makes the manifest hold an explicit list of two, which the
  // duplicate-MAC case below reads from.
  ASSERT_TRUE(change(kAddInterface, {.network = "user"}));
  const auto before = stored();
  // Another VM holds a MAC already.
  auto other = test::firmwareVM("7b2a1d5f-3c4e-4f6a-9b0c-1d2e3f4a5b6c", "other");
  other.Interfaces = std::vector<model::VMInterface>{{.ID = "net0", .Network = "user", .MAC = "02:00:00:aa:bb:cc"}};
  ASSERT_TRUE(engine_->VMStore().Save(other));
  struct Case {
    std::string_view action;
    InterfaceParams p;
    std::string want;
  };
  // The MAC of the other VM is given in upper case and still found, and the message shows the
  // normalized form. A MAC used within the same VM gets a different, shorter message than one used
  // by another VM.
  const std::vector<Case> cases = {
      {kAddInterface, {.network = "ghost"}, "network not found"},
      {kAddInterface, {.network = "ten"}, "connect to a bridge containing the VLAN"},
      {kAddInterface, {.mac = "03:00:00:00:00:01"}, "interface MAC must be a unicast Ethernet address"},
      {kAddInterface, {.mac = "not-a-mac"}, "interface MAC must be a unicast Ethernet address"},
      {kAddInterface, {.mac = (*before.Interfaces)[0].MAC}, "duplicate interface MAC"},
      {kAddInterface, {.mac = "02:00:00:AA:BB:CC"}, "interface MAC 02:00:00:aa:bb:cc is already used by another VM"},
      {kUpdateInterface, {.id = "net9", .network = "user"}, "interface not found"},
      {kRemoveInterface, {.id = "net9"}, "interface not found"},
      {"vm.interface.rename", {.id = "net0"}, "unknown interface action"},
  };
  for (const auto& tc : cases) {
    auto r = change(tc.action, tc.p);
    ASSERT_FALSE(r) << tc.want;
    EXPECT_EQ(r.error().message(), tc.want);
  }
  EXPECT_EQ(stored(), before);

  // 32 interfaces at most.
  for (int i = 2; i < 32; ++i) ASSERT_TRUE(change(kAddInterface, {}));
  // The VM had two interfaces and the loop added thirty, for i from 2 to 31, so this is the 33rd.
  auto full = change(kAddInterface, {});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "at most 32 interfaces are supported");
}

TEST_F(InterfaceTest, RunningVMsChangeLiveAndRefuseWhileAChangeIsUnfinished) {
  runtime_->setRunning(id_, 4242);
  ASSERT_TRUE(change(kAddInterface, {.network = "mesh"}));
  auto changes = runtime_->interfaceChanges();
  ASSERT_EQ(changes.size(), 1u);
  // An empty "before" marks an addition and an empty "after" a removal. The runtime receives the
  // network already resolved to mode and group, with the stored network's ID as its reference,
  // while the manifest keeps only the ID.
  EXPECT_FALSE(changes[0].before);
  ASSERT_TRUE(changes[0].after);
  EXPECT_EQ(changes[0].after->ID, "net1");
  EXPECT_EQ(changes[0].after->Network, "switch");
  EXPECT_EQ(changes[0].after->Group, "239.1.2.3:20001");
  EXPECT_EQ(changes[0].after->Reference, kMesh);
  EXPECT_THAT(ids(), ElementsAre("net0", "net1"));  // committed

  // Nothing to change on QEMU's side: only the manifest is written.
  ASSERT_TRUE(change(kUpdateInterface, {.id = "net1", .network = kMesh}));
  // The update names the network that net1 is already on, so the count of live changes stays at
  // one.
  EXPECT_EQ(runtime_->interfaceChanges().size(), 1u);

  ASSERT_TRUE(change(kRemoveInterface, {.id = "net1"}));
  changes = runtime_->interfaceChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[1].before);
  EXPECT_FALSE(changes[1].after);
  EXPECT_THAT(ids(), ElementsAre("net0"));

  // A bridge network that cannot be made on the host: refused before any
  // change, the manifest as it was.
  ASSERT_TRUE(engine_->NetStore().Save(model::NetworkManifest{.ID = "7d3b4e5f-6a7b-4c8d-8e9f-0a1b2c3d4e5f", .Name = "lab",
                                                              .Mode = "bridge"}));
  auto refused = change(kAddInterface, {.network = "lab"});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("bridge networks are not available yet"));
  EXPECT_THAT(ids(), ElementsAre("net0"));
  EXPECT_EQ(runtime_->interfaceChanges().size(), 2u);

  // A change QEMU never confirmed blocks the next one.
  runtime_->setPending(id_, {kMesh, "user"});
  auto r = change(kAddInterface, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "network change needs recovery; stop/start the VM to reconcile");
  EXPECT_TRUE(r.error().is(&vm::kNetworkStateUncertain));
  // The refusal comes before the manifest is written, so what is stored does not drift further
  // from what the running VM may have.
  EXPECT_THAT(ids(), ElementsAre("net0"));
}

TEST_F(InterfaceTest, SuggestionsAvoidUsedMACs) {
  const auto used = engine_->usedMACs();
  // This VM has no explicit interfaces, yet the MAC it will be given counts as used. Otherwise a
  // suggestion could clash with it at its next start.
  EXPECT_TRUE(used.contains(qemu::InterfaceMAC(engine_->MACPrefix(), id_, "net0")));
  // Nothing is saved between suggestions, so the set read once stays valid for the whole loop.
  // Several rounds make a clash with a used address more likely to show.
  for (int i = 0; i < 20; ++i) {
    auto s = engine_->SuggestMAC();
    EXPECT_EQ(s.oui, engine_->MACPrefix());
    EXPECT_TRUE(s.mac.starts_with(s.oui + ":")) << s.mac;
    // Six pairs of digits and five colons: 12 + 5 = 17 characters.
    EXPECT_EQ(s.mac.size(), 17u);
    EXPECT_FALSE(used.contains(s.mac));
    EXPECT_EQ(canonicalMAC(s.mac), s.mac);
  }
}

}  // namespace
}  // namespace kiln::engine
