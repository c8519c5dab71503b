// Field validation of manifests and the value checks behind its rules.
#include "model/validate.h"

#include <gtest/gtest.h>

#include <functional>

namespace kiln::model {
namespace {

// Pins down what the string predicates accept and the exact error text validate produces for VM
// and network manifests. The predicate tests run tables of text and verdict through expectAll. The
// manifest tests start from validVM or validNetwork, apply one case's change and compare the whole
// message with the expected one, so a surplus failure breaks a case just as a missing one does.
// Two further tests compare the Written and Stored readings and check the order of lines when many
// fields fail.
std::string line(const std::string& key, const std::string& field, const std::string& tag) {
  // The key is the full path and the field its last part, with the index kept for a list element:
  // VMManifest.Addresses[1] goes with Addresses[1], but VMManifest.Disks[1].ID goes with plain ID.
  return "Key: '" + key + "' Error:Field validation for '" + field + "' failed on the '" + tag + "' tag";
}

// --- value checks -----------------------------------------------------------

struct ValueCase {
  // Owns its characters and their count, so a row can carry an embedded NUL byte, as one of the IP
  // rows does.
  std::string text;
  bool want;
};

// Uses EXPECT rather than ASSERT so that one wrong row does not hide the rows after it. The quotes
// make an empty string or a trailing blank visible in the failure.
void expectAll(bool (*check)(std::string_view), const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.want) << '"' << c.text << '"';
}

// Hex digits pass in either case. The fifth row still has 36 characters but its first hyphen is
// one place too far right, so a check of length and alphabet alone would let it through.
TEST(ValueChecks, UUID) {
  expectAll(isUUID, {
                        {"123e4567-e89b-12d3-a456-426614174000", true},
                        {"123E4567-E89B-12D3-A456-42661417400a", true},
                        {"123e4567-e89b-12d3-a456-42661417400", false},
                        {"123e4567-e89b-12d3-a456-4266141740000", false},
                        {"123e4567e-89b-12d3-a456-426614174000", false},
                        {"123e4567-e89b-12d3-a456-42661417400g", false},
                        {"", false},
                    });
}

TEST(ValueChecks, HostnameRFC1123) {
  expectAll(isHostnameRFC1123, {
                                   {"a", true},
                                   {"web-1", true},
                                   {"Web1", true},
                                   {"1web", true},
                                   {"a-", false},
                                   {"a-.b", false},
                                   {"a.b-", false},
                                   {"a--b", true},
                                   {"web.example.com", true},
                                   {"1.2.3.4", true},
                                   {std::string(63, 'a'), true},
                                   {std::string(64, 'a'), false},
                                   {"a." + std::string(63, 'b'), true},
                                   {"-a", false},
                                   {"a_b", false},
                                   {"a..b", false},
                                   {"a.", false},
                                   {".a", false},
                                   {"a b", false},
                                   {"", false},
                               });
}

TEST(ValueChecks, IP) {
  expectAll(isIP, {
                      {"1.2.3.4", true},
                      {"::1", true},
                      {"fe80::1", true},
                      {"::ffff:10.0.0.1", true},
                      {"1.2.3", false},
                      {"256.1.1.1", false},
                      {"01.2.3.4", false},
                      {"fe80::1%eth0", false},
                      {"1.2.3.4 ", false},
                      {std::string("1.2.3.4\0x", 9), false},
                      {"", false},
                  });
}

TEST(ValueChecks, CIDR) {
  expectAll(isCIDR, {
                        {"10.0.0.1/24", true},
                        {"10.0.0.0/0", true},
                        {"10.0.0.1/32", true},
                        {"10.0.0.1/024", true},
                        {"10.0.0.1/33", false},
                        {"fd00::1/64", true},
                        {"fd00::1/128", true},
                        {"fd00::1/129", false},
                        {"::ffff:10.0.0.1/120", true},
                        {"10.0.0.1", false},
                        {"10.0.0.1/", false},
                        {"10.0.0.1/x", false},
                        {"10.0.0.1/+24", false},
                        {"10.0.0.1/24/1", false},
                        {"10.0.0.01/24", false},
                        {"/24", false},
                        {"", false},
                    });
}

TEST(ValueChecks, IPv4CIDR) {
  expectAll(isIPv4CIDR, {
                            {"10.0.0.1/24", true},
                            {"::ffff:10.0.0.1/120", true},
                            {"fd00::1/64", false},
                            {"::10.0.0.1/120", false},
                            {"10.0.0.1", false},
                        });
}

// Three lengths pass: 6, 8 and 20 bytes; seven well-formed pairs do not. One separator must be
// kept throughout. Two rows have the right total length but wrong groups: 020:00:00:00:00:1 has 17
// characters like a six-byte address, and 02000.000.0001 has 14 like the dotted form.
TEST(ValueChecks, MAC) {
  expectAll(isMAC, {
                       {"02:00:00:ab:CD:ef", true},
                       {"02-00-00-ab-cd-ef", true},
                       {"0200.00ab.cdef", true},
                       {"02:00:00:00:00:00:00:01", true},
                       {"0200.0000.0000.0001", true},
                       {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01", true},
                       {"02:00:00:00:00", false},
                       {"02:00:00:00:00:00:01", false},
                       {"02:00-00:00:00:01", false},
                       {"02:00:00:00:00:0g", false},
                       {"02:00:00:00:00:01:", false},
                       {"020:00:00:00:00:1", false},
                       {"0200.0000.000", false},
                       {"02000.000.0001", false},
                       {"", false},
                   });
}

// The lowest bit of the first byte marks a group address, so 01, 03, 0F and ff are refused while
// 00, 02 and fe pass. An address of zeros has that bit clear and needs a refusal of its own; a
// single non-zero byte, as in 00:00:00:00:00:01, is enough to pass.
TEST(ValueChecks, UnicastMAC) {
  expectAll(isUnicastMAC, {
                              {"02:00:00:ab:cd:ef", true},
                              {"00:00:00:00:00:01", true},
                              {"0200.0000.0001", true},
                              {"fe-00-00-00-00-01", true},
                              {"01:00:5e:00:00:01", false},  // multicast
                              {"ff:ff:ff:ff:ff:ff", false},  // broadcast
                              {"03:00:00:00:00:00", false},
                              {"0F00.0000.0001", false},
                              {"00:00:00:00:00:00", false},
                              {"0000.0000.0000", false},
                              {"00-00-00-00-00-00-00-00", false},
                              {"02:00:00:00:00", false},  // not a MAC at all
                          });
}

TEST(ValueChecks, IPv4HostCIDR) {
  expectAll(isIPv4HostCIDR, {
                                {"10.77.0.1/24", true},
                                {"10.77.0.254/24", true},
                                {"192.168.1.1/16", true},
                                {"169.254.3.4/16", true},
                                {"10.0.0.0/31", true},  // both addresses of a point-to-point pair
                                {"10.0.0.1/31", true},
                                {"10.0.0.7/32", true},
                                {"::ffff:10.0.0.1/120", true},
                                {"223.255.255.1/24", true},
                                {"10.77.0.0/24", false},    // the network's own address
                                {"10.77.0.255/24", false},  // its broadcast address
                                {"10.0.0.3/30", false},
                                {"127.0.0.1/8", false},
                                {"127.1.2.3/24", false},
                                {"0.0.0.0/0", false},
                                {"0.1.2.3/24", false},
                                {"224.0.0.1/24", false},
                                {"239.1.2.3/8", false},
                                {"240.0.0.1/8", false},
                                {"255.255.255.255/32", false},
                                {"::ffff:10.0.0.0/120", false},
                                {"::ffff:10.0.0.1/64", false},
                                {"fd00::1/64", false},
                                {"10.0.0.1", false},
                                {"", false},
                            });
}

// --- VM manifests -----------------------------------------------------------

VMManifest validVM() {
  // The baseline passes as it stands, so what a case reports comes from the case's own change.
  // CPUs and memory sit on their lower limits: 0 CPUs and 63 MiB are refused below.
  VMManifest m;
  m.ID = "vm-1";  // VM IDs need not be UUIDs
  m.Name = "web-1";
  m.CPUs = 1;
  m.MemoryMiB = 64;
  return m;
}

// The name becomes part of the test's name, so it must be unique in its table and hold letters,
// digits and underscores.
struct VMCase {
  const char* name;
  std::function<void(VMManifest&)> change;
  std::string want;  // empty: valid
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it the
// parameter would be shown as raw bytes, because the struct has no stream operator.
void PrintTo(const VMCase& c, std::ostream* os) { *os << c.name; }

class VMValidation : public testing::TestWithParam<VMCase> {};

TEST_P(VMValidation, Result) {
  auto m = validVM();
  GetParam().change(m);
  auto st = validate(m);
  if (GetParam().want.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().message();
  } else {
    // Ends the test when validation succeeded, as the next line reads an error that would not
    // exist.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), GetParam().want);
  }
}

const VMDisk kDisk{"123e4567-e89b-12d3-a456-426614174000", "data", 1};

// An empty required field is reported once: an empty name gives required and not hostname_rfc1123
// as well. The last argument names the tests after their case, as in
// Cases/VMValidation.Result/memory_32.
INSTANTIATE_TEST_SUITE_P(
    Cases, VMValidation,
    testing::Values(
        VMCase{"minimal", [](VMManifest&) {}, ""},
        VMCase{"memory_32", [](VMManifest& m) { m.MemoryMiB = 32; }, line("VMManifest.MemoryMiB", "MemoryMiB", "min")},
        VMCase{"cpus_0", [](VMManifest& m) { m.CPUs = 0; }, line("VMManifest.CPUs", "CPUs", "min")},
        VMCase{"negative_disk", [](VMManifest& m) { m.DiskSizeGiB = -1; },
               line("VMManifest.DiskSizeGiB", "DiskSizeGiB", "min")},
        VMCase{"name_underscore", [](VMManifest& m) { m.Name = "web_1"; },
               line("VMManifest.Name", "Name", "hostname_rfc1123")},
        VMCase{"name_letters_digits_hyphen", [](VMManifest& m) { m.Name = "Web-01"; }, ""},
        VMCase{"name_empty_fails_required_only", [](VMManifest& m) { m.Name = ""; },
               line("VMManifest.Name", "Name", "required")},
        VMCase{"id_empty", [](VMManifest& m) { m.ID = ""; }, line("VMManifest.ID", "ID", "required")},
        VMCase{"gateway_v6", [](VMManifest& m) { m.Gateway = "fe80::1"; }, ""},
        VMCase{"gateway_bad", [](VMManifest& m) { m.Gateway = "router"; }, line("VMManifest.Gateway", "Gateway", "ip")},
        VMCase{"address_without_prefix",
               [](VMManifest& m) {
                 // The good first address makes the expected index 1, which shows that indices
                 // count from zero over the whole list and not over the failures.
                 m.Addresses = {"10.0.0.5/24", "10.0.0.6"};
               },
               line("VMManifest.Addresses[1]", "Addresses[1]", "cidr")},
        VMCase{"nameserver_bad", [](VMManifest& m) { m.Nameservers = {"dns"}; },
               line("VMManifest.Nameservers[0]", "Nameservers[0]", "ip")},
        VMCase{"disk_valid", [](VMManifest& m) { m.Disks = {kDisk}; }, ""},
        VMCase{"disk_id_not_uuid",
               [](VMManifest& m) {
                 m.Disks = {kDisk, kDisk};
                 m.Disks[1].ID = "d1";
               },
               line("VMManifest.Disks[1].ID", "ID", "uuid")},
        VMCase{"disk_size_0",
               [](VMManifest& m) {
                 m.Disks = {kDisk};
                 m.Disks[0].SizeGiB = 0;
               },
               line("VMManifest.Disks[0].SizeGiB", "SizeGiB", "min")},
        VMCase{"usb_vendor_missing",
               [](VMManifest& m) {
                 // A vendor ID of zero counts as missing, so a numeric field can fail required.
                 m.USB = {VMUSBAssignment{0, 0x5678, "", ""}};
               },
               line("VMManifest.USB[0].VendorID", "VendorID", "required")},
        VMCase{"guest_hostname",
               [](VMManifest& m) {
                 m.GuestSetup = GuestSetup{"", "", "bad_host", "", {}};
               },
               line("VMManifest.GuestSetup.Hostname", "Hostname", "hostname_rfc1123")},
        VMCase{"guest_setup_present_empty", [](VMManifest& m) { m.GuestSetup = GuestSetup{}; }, ""},
        VMCase{"guest_file_unnamed",
               [](VMManifest& m) {
                 m.GuestSetup = GuestSetup{"", "", "", "", {GuestFile{"", "x"}}};
               },
               line("VMManifest.GuestSetup.Files[0].Name", "Name", "required")},
        VMCase{"interfaces_present_empty", [](VMManifest& m) { m.Interfaces = std::vector<VMInterface>{}; }, ""},
        VMCase{"interface_mac_bad",
               [](VMManifest& m) {
                 m.Interfaces = {{VMInterface{"net0", "user", "02:00", {}, "", {}}}};
               },
               line("VMManifest.Interfaces[0].MAC", "MAC", "mac")},
        VMCase{"interface_address_bad",
               [](VMManifest& m) {
                 // An empty network and an empty MAC are accepted here: the address without a
                 // prefix is the single failure.
                 m.Interfaces = {{VMInterface{"net0", "", "", {"1.2.3.4"}, "", {}}}};
               },
               line("VMManifest.Interfaces[0].Addresses[0]", "Addresses[0]", "cidr")},
        VMCase{"legacy_fields_checked_even_with_interfaces",
               [](VMManifest& m) {
                 m.Interfaces = std::vector<VMInterface>{};
                 m.Gateway = "x";
               },
               line("VMManifest.Gateway", "Gateway", "ip")}),
    [](const auto& info) { return std::string(info.param.name); });

// The rules tightened after records were stored hold for what is written;
// a record read from its file is held to what was asked when it was stored,
// so that it still loads.
TEST(Validation, TightenedRulesHoldForWrittenRecordsOnly) {
  struct Case {
    const char* what;
    std::function<void(VMManifest&)> change;
    std::string written;  // the failure when written
  } cases[] = {
      {"name ending in a hyphen", [](VMManifest& m) { m.Name = "web-"; },
       "Key: 'VMManifest.Name' Error:Field validation for 'Name' failed on the 'hostname_rfc1123' tag"},
      {"guest host name label ending in a hyphen",
       [](VMManifest& m) { m.GuestSetup = GuestSetup{"", "", "a-.example", "", {}}; },
       "Key: 'VMManifest.GuestSetup.Hostname' Error:Field validation for 'Hostname' failed on the "
       "'hostname_rfc1123' tag"},
      {"multicast MAC",
       [](VMManifest& m) { m.Interfaces = {{VMInterface{"net0", "user", "01:00:5e:00:00:01", {}, "", {}}}}; },
       "Key: 'VMManifest.Interfaces[0].MAC' Error:Field validation for 'MAC' failed on the 'mac' tag"},
      {"all-zero MAC",
       [](VMManifest& m) { m.Interfaces = {{VMInterface{"net0", "user", "00:00:00:00:00:00", {}, "", {}}}}; },
       "Key: 'VMManifest.Interfaces[0].MAC' Error:Field validation for 'MAC' failed on the 'mac' tag"},
  };
  // The same manifest goes through both readings, so the differing outcomes can come from the
  // Reading argument alone.
  for (const auto& c : cases) {
    auto m = validVM();
    c.change(m);
    auto written = validate(m, Reading::Written);
    ASSERT_FALSE(written.has_value()) << c.what;
    EXPECT_EQ(written.error().message(), c.written) << c.what;
    auto stored = validate(m, Reading::Stored);
    EXPECT_TRUE(stored.has_value()) << c.what << ": " << stored.error().message();
  }
  // What was refused before is refused when read as well.
  auto m = validVM();
  // A leading hyphen together with a two-byte MAC is refused even as a stored record, unlike the
  // trailing hyphen and the multicast or all-zero MAC above.
  m.Name = "-web";
  m.Interfaces = {{VMInterface{"net0", "user", "02:00", {}, "", {}}}};
  EXPECT_FALSE(validate(m, Reading::Stored).has_value());
}

// The expected text has 12 lines joined by newlines, with none at the end. The lines of an
// interface or disk appear where its list stands, before the manifest's own ID and name. Sound
// elements give no line but still count in the index, hence Addresses[1], Files[1] and
// Nameservers[1].
TEST(VMValidationText, ListsEveryFailingFieldInDeclarationOrder) {
  VMManifest m;
  m.Interfaces = {{VMInterface{"", "user", "nope", {"10.0.0.1/24", "bad"}, "", {}}}};
  // One disk fails in three fields and gets three lines, so checking goes on after the first
  // failure within an element.
  m.Disks = {VMDisk{"d1", "", 0}};
  m.GuestSetup = GuestSetup{"", "", "", "", {GuestFile{"ok", ""}, GuestFile{"", ""}}};
  m.ID = "";
  m.Name = "not_valid";
  m.CPUs = 0;
  m.MemoryMiB = 63;
  m.Nameservers = {"8.8.8.8", "x"};

  auto st = validate(m);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "Key: 'VMManifest.Interfaces[0].ID' Error:Field validation for 'ID' failed on the 'required' tag\n"
            "Key: 'VMManifest.Interfaces[0].MAC' Error:Field validation for 'MAC' failed on the 'mac' tag\n"
            "Key: 'VMManifest.Interfaces[0].Addresses[1]' Error:Field validation for 'Addresses[1]' failed on "
            "the 'cidr' tag\n"
            "Key: 'VMManifest.Disks[0].ID' Error:Field validation for 'ID' failed on the 'uuid' tag\n"
            "Key: 'VMManifest.Disks[0].Name' Error:Field validation for 'Name' failed on the 'required' tag\n"
            "Key: 'VMManifest.Disks[0].SizeGiB' Error:Field validation for 'SizeGiB' failed on the 'min' tag\n"
            "Key: 'VMManifest.GuestSetup.Files[1].Name' Error:Field validation for 'Name' failed on the "
            "'required' tag\n"
            "Key: 'VMManifest.ID' Error:Field validation for 'ID' failed on the 'required' tag\n"
            "Key: 'VMManifest.Name' Error:Field validation for 'Name' failed on the 'hostname_rfc1123' tag\n"
            "Key: 'VMManifest.CPUs' Error:Field validation for 'CPUs' failed on the 'min' tag\n"
            "Key: 'VMManifest.MemoryMiB' Error:Field validation for 'MemoryMiB' failed on the 'min' tag\n"
            "Key: 'VMManifest.Nameservers[1]' Error:Field validation for 'Nameservers[1]' failed on the 'ip' "
            "tag");
}

// --- network manifests -----------------------------------------------------

NetworkManifest validNetwork() {
  // Passes unchanged. Unlike a VM's ID, a network's must be a UUID; address and VLANs are left
  // out, which is accepted.
  NetworkManifest n;
  n.ID = "9b2f7c1e-3d4a-4f6b-8c9d-0e1f2a3b4c5d";
  n.Name = "lab";
  n.Mode = "bridge";
  return n;
}

struct NetCase {
  const char* name;
  std::function<void(NetworkManifest&)> change;
  std::string want;
};

void PrintTo(const NetCase& c, std::ostream* os) { *os << c.name; }

class NetworkValidation : public testing::TestWithParam<NetCase> {};

TEST_P(NetworkValidation, Result) {
  auto n = validNetwork();
  GetParam().change(n);
  auto st = validate(n);
  if (GetParam().want.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().message();
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), GetParam().want);
  }
}

// An empty mode fails oneof, where an empty ID fails required. The cidr tag takes both families,
// so an IPv6 network address passes here although isIPv4CIDR refuses it.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkValidation,
    testing::Values(
        NetCase{"bridge", [](NetworkManifest&) {}, ""},
        NetCase{"bridged", [](NetworkManifest& n) { n.Mode = "bridged"; }, ""},
        NetCase{"vmnet_bridged", [](NetworkManifest& n) { n.Mode = "vmnet-bridged"; }, ""},
        NetCase{"nat", [](NetworkManifest& n) { n.Mode = "nat"; }, line("NetworkManifest.Mode", "Mode", "oneof")},
        NetCase{"mode_empty", [](NetworkManifest& n) { n.Mode = ""; }, line("NetworkManifest.Mode", "Mode", "oneof")},
        NetCase{"id_not_uuid", [](NetworkManifest& n) { n.ID = "lab"; }, line("NetworkManifest.ID", "ID", "uuid")},
        NetCase{"id_empty", [](NetworkManifest& n) { n.ID = ""; }, line("NetworkManifest.ID", "ID", "required")},
        NetCase{"address_not_cidr", [](NetworkManifest& n) { n.Address = "10.0.0.1"; },
                line("NetworkManifest.Address", "Address", "cidr")},
        NetCase{"address_v6_is_a_cidr", [](NetworkManifest& n) { n.Address = "fd00::1/64"; }, ""},
        NetCase{"applied_address_bad", [](NetworkManifest& n) { n.AppliedAddress = "x"; },
                line("NetworkManifest.AppliedAddress", "AppliedAddress", "cidr")},
        NetCase{"vlan_tag_0",
                [](NetworkManifest& n) {
                  n.VLANs = {VLAN{false, "en0", 0, ""}};
                },
                line("NetworkManifest.VLANs[0].Tag", "Tag", "min")},
        NetCase{"vlan_tag_4095",
                [](NetworkManifest& n) {
                  // One past the highest accepted tag, as 0 above is one below the lowest; the
                  // next case holds both limits, 1 and 4094.
                  n.VLANs = {VLAN{false, "en0", 4095, ""}};
                },
                line("NetworkManifest.VLANs[0].Tag", "Tag", "max")},
        NetCase{"vlan_tags_1_and_4094",
                [](NetworkManifest& n) {
                  n.VLANs = {VLAN{false, "en0", 1, ""}, VLAN{false, "en0", 4094, ""}};
                },
                ""},
        NetCase{"vlan_parent_missing",
                [](NetworkManifest& n) {
                  n.VLANs = {VLAN{false, "", 5, ""}};
                },
                line("NetworkManifest.VLANs[0].Parent", "Parent", "required")},
        NetCase{"applied_vlan_checked_too",
                [](NetworkManifest& n) {
                  // The second entry lacks a parent and has tag 0, which gives two lines, parent
                  // before tag. Its first member is true where the other entries have false, and
                  // the checks apply all the same.
                  n.AppliedVLANs = {VLAN{false, "en0", 5, "vlan1"}, VLAN{true, "", 0, ""}};
                },
                line("NetworkManifest.AppliedVLANs[1].Parent", "Parent", "required") + "\n" +
                    line("NetworkManifest.AppliedVLANs[1].Tag", "Tag", "min")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiln::model
