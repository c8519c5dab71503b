// Derived views of the records: boot order, guest setup, interfaces and
// backup retention.
#include <gtest/gtest.h>

#include "model/types.h"

namespace kiln::model {
namespace {

using Strings = std::vector<std::string>;

struct BootCase {
  const char* name;
  // A size of 0 means no primary disk: "disk" is then missing from the wanted order even when
  // bootOrder names it.
  int diskSizeGiB;
  Strings disks;  // data disk IDs
  Strings isos;
  // An entry has to match "disk", "disk:<id>" or "iso:<id>" of something the VM has; a bare data
  // disk ID such as "d1" matches nothing.
  Strings bootOrder;
  Strings want;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name; without it
// a failure would dump the bytes of the struct.
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class BootOrderTest : public testing::TestWithParam<BootCase> {};

TEST_P(BootOrderTest, Effective) {
  const auto& c = GetParam();
  VMManifest m;
  m.DiskSizeGiB = c.diskSizeGiB;
  for (const auto& id : c.disks) m.Disks.push_back(VMDisk{id, "data-" + id, 1});
  m.ISOs = c.isos;
  m.BootOrder = c.bootOrder;
  EXPECT_EQ(m.EffectiveBootOrder(), c.want);
}

// With an empty bootOrder the ISOs come first, then the primary disk, then the data disks. With a
// usable preference the remaining entries follow in another order: primary disk, data disks, ISOs.
// So for disks d1, d2 and ISOs a, b, preferring iso:b gives iso:b, disk, disk:d1, disk:d2, iso:a.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootOrderTest,
    testing::Values(
        BootCase{"default_iso_before_disk_then_data", 20, {"d1"}, {"m1"}, {}, {"iso:m1", "disk", "disk:d1"}},
        BootCase{"preferred_stale_and_duplicates_dropped",
                 20,
                 {"d1"},
                 {"m1"},
                 {"disk:d1", "iso:gone", "disk:d1"},
                 {"disk:d1", "disk", "iso:m1"}},
        BootCase{"no_primary_disk_one_iso", 0, {}, {"m1"}, {}, {"iso:m1"}},
        BootCase{"named_primary_disk_missing", 0, {}, {"m1"}, {"disk"}, {"iso:m1"}},
        BootCase{"nothing_bootable", 0, {}, {}, {"disk", "iso:x"}, {}}, BootCase{"disk_only", 10, {}, {}, {}, {"disk"}},
        BootCase{"several_isos_in_order", 5, {}, {"a", "b"}, {}, {"iso:a", "iso:b", "disk"}},
        BootCase{"unnamed_entries_follow_in_available_order",
                 5,
                 {"d1", "d2"},
                 {"a", "b"},
                 {"iso:b"},
                 {"iso:b", "disk", "disk:d1", "disk:d2", "iso:a"}},
        BootCase{"data_disk_entry_needs_the_prefix", 5, {"d1"}, {}, {"d1", "disk:d1"}, {"disk:d1", "disk"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GuestSetupView, DefaultsWhenAbsent) {
  VMManifest m;
  auto g = m.EffectiveGuestSetup();
  EXPECT_EQ(g.Provisioner, "cloud-init");
  EXPECT_EQ(g.Mode, "raw");
  EXPECT_TRUE(g.Hostname.empty());
  EXPECT_TRUE(g.Files.empty());
}

TEST(GuestSetupView, KeepsSetValuesAndFillsOnlyEmptyOnes) {
  VMManifest m;
  m.GuestSetup = GuestSetup{"ignition", "", "web1", "{}", {GuestFile{"a", "b"}}};
  auto g = m.EffectiveGuestSetup();
  EXPECT_EQ(g, (GuestSetup{"ignition", "raw", "web1", "{}", {GuestFile{"a", "b"}}}));

  // The mirror case: an empty provisioner takes its default while the mode that was set stays.
  m.GuestSetup = GuestSetup{"", "users", "", "", {}};
  g = m.EffectiveGuestSetup();
  EXPECT_EQ(g.Provisioner, "cloud-init");
  EXPECT_EQ(g.Mode, "users");
}

// Defaults go into the returned value. Were they written to the stored record, Provisioner would
// read "cloud-init" here.
TEST(GuestSetupView, IsACopy) {
  VMManifest m;
  m.GuestSetup = GuestSetup{};
  auto g = m.EffectiveGuestSetup();
  g.Hostname = "changed";
  EXPECT_EQ(m.GuestSetup->Provisioner, "");
  EXPECT_EQ(m.GuestSetup->Hostname, "");
}

// A present list wins over Network even when it is empty; the legacy fields count when the list is
// absent.
TEST(InterfacesView, PresentEmptyMeansNoInterfaces) {
  VMManifest m;
  m.Network = "ignored";
  m.Interfaces = std::vector<VMInterface>{};
  EXPECT_TRUE(m.EffectiveInterfaces().empty());
}

TEST(InterfacesView, AbsentWithoutNetworkIsOneUserNet0) {
  VMManifest m;
  auto ifs = m.EffectiveInterfaces();
  ASSERT_EQ(ifs.size(), 1u);
  // The fields are ID, network, MAC, addresses, gateway and nameservers. The network stays empty
  // and is not filled in as "user".
  EXPECT_EQ(ifs[0], (VMInterface{"net0", "", "", {}, "", {}}));
}

TEST(InterfacesView, AbsentTakesTheLegacyFields) {
  VMManifest m;
  m.Network = "n1";
  m.Addresses = {"10.0.0.5/24"};
  m.Gateway = "10.0.0.1";
  m.Nameservers = {"1.1.1.1"};
  auto ifs = m.EffectiveInterfaces();
  ASSERT_EQ(ifs.size(), 1u);
  EXPECT_EQ(ifs[0], (VMInterface{"net0", "n1", "", {"10.0.0.5/24"}, "10.0.0.1", {"1.1.1.1"}}));
}

TEST(InterfacesView, PresentListIsReturnedAsItIs) {
  VMManifest m;
  m.Network = "legacy";
  // net1 stands before net0, so sorting the list or filling its empty fields from the legacy ones
  // would show.
  std::vector<VMInterface> list = {VMInterface{"net1", "a", "02:00:00:00:00:01", {}, "", {}},
                                   VMInterface{"net0", "user", "", {}, "", {}}};
  m.Interfaces = list;
  EXPECT_EQ(m.EffectiveInterfaces(), list);
}

TEST(Retention, CopiesTheFiveCounts) {
  // The distinct counts 1 to 5, with 24 and 99 on either side, reveal a swapped field or a shift
  // by one.
  BackupSchedule s{"vm", true, 24, 1, 2, 3, 4, 5, 99};
  EXPECT_EQ(s.Retention(), (BackupRetention{1, 2, 3, 4, 5}));
}

TEST(Retention, EnabledWhenAnyCountIsPositive) {
  struct Case {
    BackupRetention r;
    bool want;
  };
  // One positive count in any of the tried positions is enough. The -1 case shows that a negative
  // count does not enable retention, so the check is "above zero", not "other than zero".
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, false}, {{0, 0, 0, 0, 1}, true},   {{1, 0, 0, 0, 0}, true},
      {{0, 0, 2, 0, 0}, true},  {{0, -1, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.Enabled(), c.want) << c.r.KeepLast << c.r.KeepDaily << c.r.KeepWeekly << c.r.KeepMonthly
                                     << c.r.KeepYearly;
  }
}

}  // namespace
}  // namespace kiln::model
