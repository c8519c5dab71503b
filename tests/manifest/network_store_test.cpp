// The network rules and the network store over real files.
#include "manifest/network_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "manifest/store.h"
#include "model/yaml.h"
#include "support/testsupport.h"

namespace kiln::vnet {
namespace {

namespace fs = std::filesystem;
using model::NetworkManifest;
using model::VLAN;

// The two IDs differ only in their first two characters, and kID2 sorts first because '0' comes
// before '9'. ResolveByNameOrID depends on that order.
constexpr const char* kID = "9b2f7c1e-3d4a-4f6b-8c9d-0e1f2a3b4c5d";
constexpr const char* kID2 = "0a2f7c1e-3d4a-4f6b-8c9d-0e1f2a3b4c5d";

// Builds a plain bridge network that passes check(), so a rule case fails only through what its
// change does to it. The first argument is the ID: network("lab") gives a bad ID and leaves the
// name at its default.
NetworkManifest network(const std::string& id = kID, const std::string& name = "lab",
                        const std::string& mode = "bridge") {
  NetworkManifest n;
  n.ID = id;
  n.Name = name;
  n.Mode = mode;
  return n;
}

// --- check ------------------------------------------------------------------

struct RuleCase {
  // Also becomes the generated test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  const char* name;
  std::function<void(NetworkManifest&)> change;  // applied to a plain bridge network
  // Compared with the entire message, not a part of it, so a case also pins which rule answers
  // when several are broken.
  std::string want;                              // empty: passes
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// RuleCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class NetworkRules : public testing::TestWithParam<RuleCase> {};

TEST_P(NetworkRules, Check) {
  auto n = network();
  GetParam().change(n);
  auto st = check(n);
  if (GetParam().want.empty()) {
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(st.has_value()) << st.error().message();
  } else {
    // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed result.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), GetParam().want);
  }
}

void mode(NetworkManifest& n, const char* m) { n.Mode = m; }

// Two letters plus 13 digits make 15 characters, the longest interface name accepted; kPadded16 is
// one longer and is refused.
const std::string kPadded15 = "en" + std::string(13, '1');
const std::string kPadded16 = "en" + std::string(14, '1');

// The numbers in the comments below group the cases by rule. check() reports one message, so where
// a network breaks two rules the expected text fixes which is tested first. Changing the order of
// the rules can therefore fail cases here even if each rule still works.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkRules,
    testing::Values(
        // 1: field validation
        RuleCase{"plain_bridge", [](NetworkManifest&) {}, ""},
        RuleCase{"mode_nat", [](NetworkManifest& n) { mode(n, "nat"); },
                 "Key: 'NetworkManifest.Mode' Error:Field validation for 'Mode' failed on the 'oneof' tag"},
        RuleCase{"vlan_member_tag_0",
                 [](NetworkManifest& n) {
                   // The braces give a flag, the parent interface, the tag and the device, in that
                   // order. Tag 0 is just under the lowest valid value, 1.
                   n.VLANs = {VLAN{false, "en0", 0, ""}};
                 },
                 "Key: 'NetworkManifest.VLANs[0].Tag' Error:Field validation for 'Tag' failed on the 'min' tag"},
        RuleCase{"vlan_member_tag_4095",
                 [](NetworkManifest& n) {
                   // 4095 is one past the highest valid tag, 4094.
                   n.VLANs = {VLAN{false, "en0", 4095, ""}};
                 },
                 "Key: 'NetworkManifest.VLANs[0].Tag' Error:Field validation for 'Tag' failed on the 'max' tag"},
        // 2: IPv4 bridge address, in every mode
        RuleCase{"bridge_ipv4_address", [](NetworkManifest& n) { n.Address = "10.0.0.1/24"; }, ""},
        RuleCase{"ipv4_mapped_address", [](NetworkManifest& n) { n.Address = "::ffff:10.0.0.1/120"; }, ""},
        RuleCase{"ipv6_address", [](NetworkManifest& n) { n.Address = "fd00::1/64"; },
                 "bridge address must be an IPv4 CIDR"},
        RuleCase{"ipv6_address_in_user_mode",
                 [](NetworkManifest& n) {
                   // An address outside bridge mode also breaks rule 8, but the expected message
                   // is the IPv4 one, so the address format is judged before the mode's allowed
                   // fields.
                   mode(n, "user");
                   n.Address = "fd00::1/64";
                 },
                 "bridge address must be an IPv4 CIDR"},
        RuleCase{"ipv6_applied_address", [](NetworkManifest& n) { n.AppliedAddress = "fd00::1/64"; },
                 "bridge address must be an IPv4 CIDR"},
        // 2, for what is written: an address a host may hold
        RuleCase{"loopback_address", [](NetworkManifest& n) { n.Address = "127.0.0.1/8"; },
                 "bridge address \"127.0.0.1/8\" must be a unicast host address (not loopback, 0.0.0.0/8, "
                 "multicast, broadcast or the network's own address)"},
        RuleCase{"unspecified_address", [](NetworkManifest& n) { n.Address = "0.0.0.0/8"; },
                 "bridge address \"0.0.0.0/8\" must be a unicast host address (not loopback, 0.0.0.0/8, "
                 "multicast, broadcast or the network's own address)"},
        RuleCase{"multicast_address", [](NetworkManifest& n) { n.Address = "239.1.2.3/24"; },
                 "bridge address \"239.1.2.3/24\" must be a unicast host address (not loopback, 0.0.0.0/8, "
                 "multicast, broadcast or the network's own address)"},
        RuleCase{"network_address", [](NetworkManifest& n) { n.Address = "10.77.0.0/24"; },
                 "bridge address \"10.77.0.0/24\" must be a unicast host address (not loopback, 0.0.0.0/8, "
                 "multicast, broadcast or the network's own address)"},
        RuleCase{"broadcast_address", [](NetworkManifest& n) { n.Address = "10.77.0.255/24"; },
                 "bridge address \"10.77.0.255/24\" must be a unicast host address (not loopback, 0.0.0.0/8, "
                 "multicast, broadcast or the network's own address)"},
        RuleCase{"applied_address_is_what_the_host_has", [](NetworkManifest& n) { n.AppliedAddress = "10.77.0.0/24"; },
                 ""},
        // 3: switch
        RuleCase{"switch_without_group", [](NetworkManifest& n) { mode(n, "switch"); },
                 "switch requires a multicast group"},
        RuleCase{"switch_with_any_group",
                 [](NetworkManifest& n) {
                   // Any non-empty group satisfies check(); its text is not examined as an address
                   // and port.
                   mode(n, "switch");
                   n.Group = "not parsed here";
                 },
                 ""},
        // 4, 5: uplink
        RuleCase{"bridged_with_uplink",
                 [](NetworkManifest& n) {
                   // Both "bridged" and "vmnet-bridged" need an uplink and may have one, although
                   // the message for other modes names only the latter.
                   mode(n, "bridged");
                   n.Uplink = "en0";
                 },
                 ""},
        RuleCase{"bridged_without_uplink", [](NetworkManifest& n) { mode(n, "bridged"); },
                 "bridged requires an uplink"},
        RuleCase{"vmnet_bridged_without_uplink", [](NetworkManifest& n) { mode(n, "vmnet-bridged"); },
                 "bridged requires an uplink"},
        RuleCase{"bridge_with_uplink", [](NetworkManifest& n) { n.Uplink = "en0"; },
                 "uplink requires vmnet-bridged mode"},
        RuleCase{"vlan_with_uplink",
                 [](NetworkManifest& n) {
                   // Parent and tag are valid here, which leaves the uplink as the reason for the
                   // refusal.
                   mode(n, "vlan");
                   n.Parent = "en0";
                   n.Tag = 5;
                   n.Uplink = "en1";
                 },
                 "uplink requires vmnet-bridged mode"},
        // 6: parent and tag
        RuleCase{"bridge_with_parent", [](NetworkManifest& n) { n.Parent = "en0"; },
                 "parent and tag require vlan mode; use vlans for bridge VLAN members"},
        RuleCase{"user_with_tag",
                 [](NetworkManifest& n) {
                   // A tag without a parent is enough to trip the rule; either field alone is
                   // refused outside vlan mode.
                   mode(n, "user");
                   n.Tag = 5;
                 },
                 "parent and tag require vlan mode; use vlans for bridge VLAN members"},
        // 7: vlan mode
        RuleCase{"vlan_without_parent",
                 [](NetworkManifest& n) {
                   // The tag is valid, so the missing parent is what gets reported.
                   mode(n, "vlan");
                   n.Tag = 5;
                 },
                 "vlan requires a parent interface"},
        RuleCase{"vlan_tag_0",
                 [](NetworkManifest& n) {
                   // Tag keeps its default here, which is outside 1 to 4094; a vlan network has to
                   // set it.
                   mode(n, "vlan");
                   n.Parent = "en0";
                 },
                 "vlan tag must be between 1 and 4094"},
        RuleCase{"vlan_tag_4095",
                 [](NetworkManifest& n) {
                   mode(n, "vlan");
                   n.Parent = "en0";
                   // The same limit as for an entry of VLANs, but the network's own tag is judged
                   // by the vlan rule and gets its plain message instead of the field validation
                   // one.
                   n.Tag = 4095;
                 },
                 "vlan tag must be between 1 and 4094"},
        RuleCase{"vlan_tag_4094_device_vlan7",
                 [](NetworkManifest& n) {
                   mode(n, "vlan");
                   n.Parent = "en0";
                   // The highest valid tag, paired with a device numbered 7: the number in the
                   // device name need not equal the tag.
                   n.Tag = 4094;
                   n.Device = "vlan7";
                 },
                 ""},
        RuleCase{"vlan_with_members",
                 [](NetworkManifest& n) {
                   mode(n, "vlan");
                   n.Parent = "en0";
                   // Tag 1 is the lowest valid value, so the members are the only thing wrong.
                   n.Tag = 1;
                   n.Members = {"en1"};
                 },
                 "vlan mode takes only a parent and tag"},
        RuleCase{"vlan_with_address",
                 [](NetworkManifest& n) {
                   mode(n, "vlan");
                   n.Parent = "en0";
                   n.Tag = 1;
                   // The address is a good one and passes rule 2; it is refused because vlan mode
                   // has no use for an address.
                   n.Address = "10.0.0.1/24";
                 },
                 "vlan mode takes only a parent and tag"},
        RuleCase{"vlan_device_bridge1",
                 [](NetworkManifest& n) {
                   mode(n, "vlan");
                   n.Parent = "en0";
                   n.Tag = 1;
                   // A name that bridge mode accepts. Which device names are valid depends on the
                   // mode: vlan mode wants the vlan form, bridge mode the bridge form.
                   n.Device = "bridge1";
                 },
                 "device must name a native VLAN"},
        RuleCase{"vlan_still_checks_applied_vlans",
                 [](NetworkManifest& n) {
                   mode(n, "vlan");
                   n.Parent = "en0";
                   n.Tag = 1;
                   // Passing the vlan mode rule does not end the checks. AppliedVLANs is not among
                   // the fields that rule refuses, so the bad device en5 is caught later, by rule
                   // 10.
                   n.AppliedVLANs = {VLAN{false, "en0", 1, "en5"}};
                 },
                 "applied VLAN device must name a native VLAN"},
        RuleCase{"vlan_parent_name_checked",
                 [](NetworkManifest& n) {
                   mode(n, "vlan");
                   // The name check of rule 14 covers Parent too, and a dot is not allowed in an
                   // interface name.
                   n.Parent = "en0.1";
                   n.Tag = 1;
                 },
                 "invalid interface \"en0.1\""},
        // 8: bridge-only fields
        RuleCase{"user_with_members",
                 [](NetworkManifest& n) {
                   mode(n, "user");
                   n.Members = {"en1"};
                 },
                 "device, address, members and vlans require bridge mode"},
        RuleCase{"switch_with_device",
                 [](NetworkManifest& n) {
                   mode(n, "switch");
                   // The group satisfies rule 3, so the check gets as far as the device.
                   n.Group = "239.0.0.1:5000";
                   n.Device = "bridge1";
                 },
                 "device, address, members and vlans require bridge mode"},
        RuleCase{"bridged_with_vlans",
                 [](NetworkManifest& n) {
                   mode(n, "vmnet-bridged");
                   // The uplink satisfies rule 5; without it the missing uplink would be reported
                   // instead of the VLANs.
                   n.Uplink = "en0";
                   n.VLANs = {VLAN{false, "en0", 3, ""}};
                 },
                 "device, address, members and vlans require bridge mode"},
        // 9: native bridge
        RuleCase{"bridge_device_en0", [](NetworkManifest& n) { n.Device = "en0"; }, "device must name a native bridge"},
        RuleCase{"bridge_device_without_number", [](NetworkManifest& n) { n.Device = "bridge"; },
                 "device must name a native bridge"},
        RuleCase{"bridge_device_bridge10", [](NetworkManifest& n) { n.Device = "bridge10"; }, ""},
        // 10: applied VLAN devices
        RuleCase{"applied_vlan_without_device",
                 [](NetworkManifest& n) {
                   // An applied entry must carry its device. In VLANs the device may be empty, as
                   // it is until apply has assigned one.
                   n.AppliedVLANs = {VLAN{false, "en0", 3, ""}};
                 },
                 "applied VLAN device must name a native VLAN"},
        RuleCase{"applied_vlan_device",
                 [](NetworkManifest& n) {
                   n.AppliedVLANs = {VLAN{false, "en0", 3, "vlan3"}};
                 },
                 ""},
        // 11: VLAN devices come from apply
        RuleCase{"vlan_device_not_applied",
                 [](NetworkManifest& n) {
                   // A device in VLANs is accepted only if AppliedVLANs holds the same entry; here
                   // that list is empty.
                   n.VLANs = {VLAN{false, "en0", 2, "vlan2"}};
                 },
                 "VLAN device is assigned by apply; use members to attach an existing VLAN"},
        RuleCase{"vlan_device_applied",
                 [](NetworkManifest& n) {
                   n.VLANs = {VLAN{true, "en0", 2, "vlan2"}};
                   // Copying the list makes the entries identical, which is what lets the device
                   // name through.
                   n.AppliedVLANs = n.VLANs;
                 },
                 ""},
        RuleCase{"vlan_device_applied_differs_in_borrowed",
                 [](NetworkManifest& n) {
                   n.VLANs = {VLAN{false, "en0", 2, "vlan2"}};
                   // Parent, tag and device agree and only the flag differs, yet the entry counts
                   // as not applied: the comparison takes in the whole entry.
                   n.AppliedVLANs = {VLAN{true, "en0", 2, "vlan2"}};
                 },
                 "VLAN device is assigned by apply; use members to attach an existing VLAN"},
        // 12: members
        RuleCase{"duplicate_member",
                 [](NetworkManifest& n) {
                   n.Members = {"en1", "en2", "en1"};
                 },
                 "duplicate or self-referencing bridge member en1"},
        RuleCase{"member_is_the_device",
                 [](NetworkManifest& n) {
                   // The network's own device counts as already taken, so a bridge cannot be
                   // listed as its own member.
                   n.Device = "bridge1";
                   n.Members = {"bridge1"};
                 },
                 "duplicate or self-referencing bridge member bridge1"},
        RuleCase{"duplicate_before_name_check",
                 [](NetworkManifest& n) {
                   // The name is both repeated and invalid; the duplicate is reported because that
                   // rule runs before the name check.
                   n.Members = {"en0.5", "en0.5"};
                 },
                 "duplicate or self-referencing bridge member en0.5"},
        // 13: VLAN entries
        RuleCase{"duplicate_vlan",
                 [](NetworkManifest& n) {
                   // Entries are duplicates when parent and tag match. The differing flag does not
                   // set them apart.
                   n.VLANs = {VLAN{false, "en0", 10, ""}, VLAN{true, "en0", 10, ""}};
                 },
                 "duplicate VLAN en0:10"},
        RuleCase{"same_tag_other_parent",
                 [](NetworkManifest& n) {
                   // The tag alone is not the key: en0:10 and en1:10 can stand side by side.
                   n.VLANs = {VLAN{false, "en0", 10, ""}, VLAN{false, "en1", 10, ""}};
                 },
                 ""},
        // 14: interface names
        RuleCase{"member_with_dot",
                 [](NetworkManifest& n) {
                   // The first member is valid, which shows that the check goes past the first
                   // entry.
                   n.Members = {"en1", "en0.5"};
                 },
                 "invalid interface \"en0.5\""},
        RuleCase{"member_of_16_characters", [](NetworkManifest& n) { n.Members = {kPadded16}; },
                 "invalid interface \"" + kPadded16 + "\""},
        RuleCase{"member_of_15_characters", [](NetworkManifest& n) { n.Members = {kPadded15}; }, ""},
        RuleCase{"member_starting_with_digit", [](NetworkManifest& n) { n.Members = {"0en"}; },
                 "invalid interface \"0en\""},
        RuleCase{"member_with_quote", [](NetworkManifest& n) { n.Members = {"a\"b"}; }, "invalid interface \"a\\\"b\""},
        RuleCase{"uplink_name",
                 [](NetworkManifest& n) {
                   mode(n, "bridged");
                   n.Uplink = "en-1";
                 },
                 "invalid interface \"en-1\""},
        RuleCase{"applied_member_name",
                 [](NetworkManifest& n) {
                   // An empty name is invalid as well, and applied members are held to the same
                   // name rule as configured ones.
                   n.AppliedMembers = {"en1", ""};
                 },
                 "invalid interface \"\""},
        RuleCase{"vlan_parent_name",
                 [](NetworkManifest& n) {
                   n.VLANs = {VLAN{false, "en_0", 4, ""}};
                 },
                 "invalid interface \"en_0\""},
        RuleCase{"members_checked_before_uplink_and_vlans",
                 [](NetworkManifest& n) {
                   // Each list has its own bad name, so the message tells which list was looked at
                   // first: Members, here m.1.
                   n.Members = {"m.1"};
                   n.AppliedMembers = {"a.1"};
                   n.VLANs = {VLAN{false, "v.1", 4, ""}};
                 },
                 "invalid interface \"m.1\""},
        RuleCase{"applied_members_before_vlan_parents",
                 [](NetworkManifest& n) {
                   // With Members empty, the applied members come next and a.1 is reported before
                   // the VLAN parent v.1.
                   n.AppliedMembers = {"a.1"};
                   n.VLANs = {VLAN{false, "v.1", 4, ""}};
                 },
                 "invalid interface \"a.1\""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- store ------------------------------------------------------------------

class NetworkStoreTest : public testing::Test {
 protected:
  // Declaration order matters: dir is built from tmp and store from dir, and tmp is destroyed
  // last, after the store that works inside it. The networks directory itself is not created here,
  // which lets a test see whether an operation created it.
  test::TempDir tmp;
  std::string dir = tmp.join("networks");
  Store store = NewStore(dir);

  // Writes a file directly, without Save and its rules, so a test can plant content that Save
  // would refuse.
  void put(const std::string& file, const std::string& text) {
    fs::create_directories(dir);
    test::writeText(dir + "/" + file, text);
  }
};

TEST_F(NetworkStoreTest, SaveAndLoad) {
  auto n = network();
  n.Address = "10.0.0.1/24";
  n.Members = {"en1"};
  ASSERT_TRUE(store.Save(n).has_value());
  // The file is named after the ID and holds exactly what toYAML gives, with nothing added by the
  // store.
  EXPECT_EQ(test::readText(dir + "/" + kID + ".yml"), model::toYAML(n));
  auto back = store.Load(kID);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, n);
}

TEST_F(NetworkStoreTest, RuleFailuresAreInvalidNetwork) {
  auto n = network();
  mode(n, "switch");
  auto st = store.Save(n);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "invalid network: switch requires a multicast group");
  // The rules run before the disk is touched: a refused Save does not even create the directory.
  EXPECT_FALSE(fs::exists(dir));

  auto parsed = store.Parse(model::toYAML(n));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), "invalid network: switch requires a multicast group");

  // The argument is the ID, not the name. "lab" gets as far as the network rules and fails the
  // uuid one there.
  n = network("lab");
  st = store.Save(n);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "invalid network: Key: 'NetworkManifest.ID' Error:Field validation for 'ID' failed on the 'uuid' tag");

  // This ID would point outside the directory. It gets a message without the "invalid network"
  // prefix, so it is stopped ahead of the network rules that turned "lab" away.
  st = store.Save(network("../x"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "invalid resource ID");
}

// A network stored before its values were held to what they mean still
// loads, lists and takes apply's bookkeeping (Resave); a change of it is
// held to every rule.
TEST_F(NetworkStoreTest, StoredNetworksOutliveTighterRules) {
  // Each change breaks a rule that Save enforces but that reading a stored record does not.
  const std::function<void(NetworkManifest&)> legacy[] = {
      [](NetworkManifest& n) { n.Address = "10.77.0.0/24"; },
      [](NetworkManifest& n) { n.Address = "127.0.0.1/8"; },
      [](NetworkManifest& n) { n.Name = "lab-"; },
  };
  for (size_t i = 0; i < std::size(legacy); ++i) {
    SCOPED_TRACE(i);
    auto n = network();
    legacy[i](n);
    // Shows that Save refuses the record, which is why the next line has to plant the file by
    // hand. Each pass overwrites the same file.
    ASSERT_FALSE(store.Save(n).has_value());
    put(std::string(kID) + ".yml", model::toYAML(n));
    auto loaded = store.Load(kID);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    auto all = store.List();
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->records.size(), 1u);
    EXPECT_TRUE(all->broken.empty());
    // Only bookkeeping fields change; the value that breaks the rule stays in the record.
    loaded->Device = "bridge7";
    loaded->Owned = true;
    ASSERT_TRUE(store.Resave(*loaded).has_value());
    EXPECT_EQ(store.Load(kID)->Device, "bridge7");
    // That Resave has just stored this very record earns it nothing: Save applies the full rules
    // again.
    EXPECT_FALSE(store.Save(*loaded).has_value());
  }
  // Resave is still held to what stored records must be.
  auto n = network();
  // Resave relaxes only some rules. A switch without a group is refused there just as in Save.
  mode(n, "switch");
  EXPECT_EQ(store.Resave(n).error().message(), "invalid network: switch requires a multicast group");
}

TEST_F(NetworkStoreTest, LoadGivesParseFailuresWithoutThePath) {
  // An unclosed list is a syntax error. The rfind(..., 0) test below means "starts with", so a
  // file path placed in front of the parser's message would fail it.
  put(std::string(kID) + ".yml", "id: [\n");
  auto n = store.Load(kID);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message().rfind("yaml: line ", 0), 0u) << n.error().message();

  // Well-formed YAML that breaks rule 4, showing that Load applies the network rules after parsing
  // and reports them with the same prefix as Save.
  put(std::string(kID) + ".yml", "id: " + std::string(kID) + "\nname: lab\nmode: user\nuplink: en0\n");
  n = store.Load(kID);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "invalid network: uplink requires vmnet-bridged mode");
}

TEST_F(NetworkStoreTest, LoadChecksTheIDAgainstTheFileName) {
  // The content is valid in itself; only the file name disagrees with the ID inside.
  put(std::string(kID2) + ".yml", model::toYAML(network(kID)));
  auto n = store.Load(kID2);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "network ID does not match filename");
}

TEST_F(NetworkStoreTest, MissingNetworksAreNotFound) {
  // The identity is the one every store uses for a missing record; the text
  // says which kind of record it was.
  auto errorOf = [](const auto& result) { return result ? std::optional<Error>() : result.error(); };
  // The three calls run while the table is built, before anything was saved, so the networks
  // directory does not exist either. errorOf turns their different result types into one optional
  // error.
  const std::pair<const char*, std::optional<Error>> cases[] = {
      {"load", errorOf(store.Load(kID))},
      {"delete", errorOf(store.Delete(kID))},
      {"resolve", errorOf(store.Resolve("lab"))},
  };
  for (const auto& [name, error] : cases) {
    ASSERT_TRUE(error) << name;
    EXPECT_TRUE(error->is(&manifest::ErrNotFound)) << name;
    EXPECT_EQ(error->kind(), ErrorKind::NotFound) << name;
    EXPECT_EQ(error->message(), "network not found") << name;
  }
}

TEST_F(NetworkStoreTest, ListLoadsOnlyYmlFiles) {
  ASSERT_TRUE(store.Save(network(kID, "lab")).has_value());
  put("notes.txt", "x");
  // The name contains .yml but does not end in it. Its content is broken YAML, so reading it would
  // show up in the broken list.
  put(std::string(kID2) + ".yml.bak", "broken: [");
  fs::create_directories(dir + "/sub");
  // A directory with the right suffix is passed over too, rather than reported as broken.
  fs::create_directories(dir + "/sub.yml");

  auto all = store.List();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->records.size(), 1u);
  EXPECT_EQ(all->records[0].ID, kID);
  EXPECT_TRUE(all->broken.empty());
}

TEST_F(NetworkStoreTest, ResolveByNameOrID) {
  ASSERT_TRUE(store.Save(network(kID, "lab")).has_value());
  ASSERT_TRUE(store.Save(network(kID2, "lab")).has_value());  // same name, smaller ID

  // The larger ID was saved first, so getting kID2 shows that a shared name resolves to the
  // smallest ID and not to the earliest save.
  auto byName = store.Resolve("lab");
  ASSERT_TRUE(byName.has_value());
  EXPECT_EQ(byName->ID, kID2);

  auto byID = store.Resolve(kID);
  ASSERT_TRUE(byID.has_value());
  EXPECT_EQ(byID->ID, kID);

  // With the smaller ID gone, the same name falls to the remaining network.
  ASSERT_TRUE(store.Delete(kID2).has_value());
  byName = store.Resolve("lab");
  ASSERT_TRUE(byName.has_value());
  EXPECT_EQ(byName->ID, kID);
}

TEST_F(NetworkStoreTest, HostLockExcludesASecondHolder) {
  // Nothing has been saved yet, so taking the lock also creates the directory and the lock file in
  // it.
  auto held = store.Lock();
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_TRUE(fs::is_regular_file(dir + "/.host.lock"));

  {
    // The first lock is still held, so this attempt can only wait. The 150 ms limit ends it, and
    // the error must be the context's deadline, not a general lock failure.
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::milliseconds(150));
    auto second = store.LockContext(ctx);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().is(&kDeadlineExceeded)) << second.error().message();
    cancel();
  }

  // Released by hand because held stays in scope to the end of the test. The five seconds below
  // are only a bound, so that a lock that was not let go fails the test instead of hanging it.
  held->release();
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(5));
  auto again = store.LockContext(ctx);
  EXPECT_TRUE(again.has_value());
  cancel();

  // The lock file is not a manifest.
  auto all = store.List();
  // The lock file remains in the directory after the release, and List must neither load it nor
  // count it as broken.
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->records.empty());
  EXPECT_TRUE(all->broken.empty());
}

}  // namespace
}  // namespace kiln::vnet
