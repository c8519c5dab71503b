// YAML form of the manifests: key order, omitted keys, absent versus empty
// lists, text that needs quoting, and decoding errors.
#include "model/yaml.h"

#include <gtest/gtest.h>

namespace kiln::model {
namespace {

// WritesKeysInDeclarationOrder compares the text of this record with kFullVMText, so a change here
// needs the matching change there. The values are non-empty where possible, because toYAML leaves
// out optional keys without a value and such a key would go untested.
VMManifest fullVM() {
  VMManifest m;
  // net1 has no MAC, addresses, gateway or nameservers, which shows that empty keys are left out
  // inside list elements too.
  m.Interfaces = std::vector<VMInterface>{
      VMInterface{"net0", "user", "02:00:00:aa:bb:cc", {"10.0.0.5/24"}, "10.0.0.1", {"1.1.1.1"}},
      VMInterface{"net1", "9b2f7c1e-3d4a-4f6b-8c9d-0e1f2a3b4c5d", "", {}, "", {}}};
  m.ISOs = {"m1"};
  m.BootOrder = {"iso:m1", "disk"};
  m.Disks = {VMDisk{"123e4567-e89b-12d3-a456-426614174000", "data", 10}};
  // The IDs are written in decimal: 0x1234 appears as 4660 and 0x5678 as 22136.
  m.USB = {VMUSBAssignment{0x1234, 0x5678, "ABC", "Stick"}};
  // The two files cover both forms of multi-line text. "hello\n" becomes a literal block; the
  // other starts with spaces and lacks a final newline, and is written in double quotes with an
  // escaped \n.
  m.GuestSetup = GuestSetup{"cloud-init",
                            "raw",
                            "web",
                            "#cloud-config\npackages: [git]\n",
                            {GuestFile{"/etc/motd", "hello\n"}, GuestFile{"/x", "  indented\nno newline"}}};
  m.ID = "vm-1";
  m.Name = "web";
  m.Image = "debian-12";
  m.CPUs = 2;
  m.MemoryMiB = 2048;
  m.DiskSizeGiB = 20;
  m.Network = "legacy";
  m.Addresses = {"10.0.0.9/24"};
  m.Gateway = "10.0.0.1";
  m.Nameservers = {"9.9.9.9", "2001:db8::1"};
  m.SSHKeys = {"ssh-ed25519 AAAA user@host"};
  // "prod" can stay plain, while the other three would read as a boolean, a number and a null, and
  // so are expected in quotes.
  m.Tags = {"prod", "true", "123", ""};
  m.Autostart = true;
  return m;
}

// Compared as a whole, down to indentation and the final newline. The MAC address and the IPv6
// nameserver stay unquoted in spite of their colons, as neither reads as another type.
const char* const kFullVMText = R"(interfaces:
  - id: net0
    network: user
    mac: 02:00:00:aa:bb:cc
    addresses:
      - 10.0.0.5/24
    gateway: 10.0.0.1
    nameservers:
      - 1.1.1.1
  - id: net1
    network: 9b2f7c1e-3d4a-4f6b-8c9d-0e1f2a3b4c5d
isos:
  - m1
boot_order:
  - iso:m1
  - disk
disks:
  - id: 123e4567-e89b-12d3-a456-426614174000
    name: data
    size_gib: 10
usb:
  - vendor_id: 4660
    product_id: 22136
    serial: ABC
    product: Stick
guest_setup:
  provisioner: cloud-init
  mode: raw
  hostname: web
  raw: |
    #cloud-config
    packages: [git]
  files:
    - name: /etc/motd
      content: |
        hello
    - name: /x
      content: "  indented\nno newline"
id: vm-1
name: web
image: debian-12
cpus: 2
memory_mib: 2048
disk_size_gib: 20
network: legacy
addresses:
  - 10.0.0.9/24
gateway: 10.0.0.1
nameservers:
  - 9.9.9.9
  - 2001:db8::1
ssh_keys:
  - ssh-ed25519 AAAA user@host
tags:
  - prod
  - "true"
  - "123"
  - ""
autostart: true
)";

// Key order is part of the format checked here: moving, renaming or adding a written field makes
// this test fail, even where the round trip would still succeed.
TEST(VMYaml, WritesKeysInDeclarationOrder) { EXPECT_EQ(toYAML(fullVM()), kFullVMText); }

// Complements the text comparison: a field that is written correctly but not read back shows up
// here.
TEST(VMYaml, RoundTrips) {
  auto back = vmFromYAML(toYAML(fullVM()));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, fullVM());
}

TEST(VMYaml, LeavesOutEmptyOptionalKeysButKeepsRequiredOnes) {
  VMManifest m;
  m.ID = "a";
  m.Name = "b";
  // Five keys are written even when empty or zero. The rest disappear, including `autostart`,
  // whose value here is false.
  EXPECT_EQ(toYAML(m), "id: a\nname: b\ncpus: 0\nmemory_mib: 0\ndisk_size_gib: 0\n");
}

TEST(VMYaml, AbsentAndEmptyInterfacesStayApart) {
  VMManifest absent;
  absent.ID = "a";
  absent.Name = "b";
  // Copied before Interfaces is set, so the two manifests differ in nothing but an absent and an
  // empty list.
  VMManifest empty = absent;
  empty.Interfaces = std::vector<VMInterface>{};

  std::string absentText = toYAML(absent);
  std::string emptyText = toYAML(empty);
  EXPECT_EQ(absentText.find("interfaces"), std::string::npos);
  // rfind with position 0 can match at the very start alone, so this checks for a prefix.
  EXPECT_EQ(emptyText.rfind("interfaces: []\n", 0), 0u) << emptyText;

  auto a = vmFromYAML(absentText);
  auto e = vmFromYAML(emptyText);
  // Both results have to hold a value before they are dereferenced below.
  ASSERT_TRUE(a && e);
  EXPECT_FALSE(a->Interfaces.has_value());
  ASSERT_TRUE(e->Interfaces.has_value());
  EXPECT_TRUE(e->Interfaces->empty());
  // This is why the difference must survive storage: an absent list stands for one default
  // interface, an empty one for none. If `interfaces: []` were dropped on writing, a VM without
  // interfaces would gain one when read back.
  EXPECT_EQ(a->EffectiveInterfaces().size(), 1u);
  EXPECT_TRUE(e->EffectiveInterfaces().empty());

  // A null value counts as absent.
  auto n = vmFromYAML("interfaces:\nid: a\n");
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->Interfaces.has_value());
}

TEST(VMYaml, PresentEmptyGuestSetupIsKept) {
  VMManifest m;
  // Present, but with nothing set. All its keys are left out, so the `{}` is what tells it from an
  // absent record on reading.
  m.GuestSetup = GuestSetup{};
  std::string text = toYAML(m);
  EXPECT_NE(text.find("guest_setup: {}\n"), std::string::npos) << text;
  auto back = vmFromYAML(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->GuestSetup.has_value());
}

TEST(VMYaml, TextThatReadsAsAnotherTypeIsQuoted) {
  // The list covers YAML 1.1 booleans such as y and off, null words, numbers in several bases,
  // dates, base-60 numbers such as 1:30, characters with a meaning at the start of a value, spaces
  // at either end, and several kinds of line ending.
  const std::vector<std::string> tricky = {
      "true",       "False",    "yes",   "off",
      "y",          "~",        "null",  "",
      "123",        "-7",       "0x1F",  "0o17",
      "1.5",        "1e3",      ".inf",  ".NaN",
      "2024-01-02", "1:30",     "- x",   "a: b",
      "#x",         "x #y",     " lead", "trail ",
      "tab\tin",    "é",        "\"q",   "'q",
      "[x",         "{x",       "*x",    "&x",
      "!x",         "%x",       "@x",    "`x",
      "|",          ">",        "?",     "a\r\nb\n",
      "two\nlines", "ends\n\n", "\n",    "line one\nline two\n",
  };
  VMManifest m;
  m.Tags = tricky;
  m.GuestSetup = GuestSetup{};
  // Each text is used as a tag and as file content, because content that spans lines may be
  // written as a literal block and so can take a different path through the writer.
  for (const auto& t : tricky) m.GuestSetup->Files.push_back(GuestFile{"f", t});
  std::string text = toYAML(m);
  // These four show the quoting itself; the comparison at the end shows that no text of the list
  // was altered.
  EXPECT_NE(text.find("  - \"true\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  - \"123\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  - \"2024-01-02\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  - \"\"\n"), std::string::npos) << text;
  auto back = vmFromYAML(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Tags, tricky);
  EXPECT_EQ(*back, m);
}

TEST(VMYaml, AnyBytesSurviveARoundTrip) {
  // The first texts are not valid UTF-8 (stray bytes, a cut-off sequence, an encoded surrogate) or
  // start with a byte order mark. Those with a NUL pass their length, 6 or 7 bytes, since the
  // string would otherwise end at the NUL. Some literals are split so that a following letter is
  // not read as a hex digit.
  const std::vector<std::string> texts = {
      std::string("\xff\xfe"),
      std::string("caf\xc3"),
      std::string("\xef\xbb\xbf"
                  "bom"),
      std::string("\xed\xa0\x80"),
      std::string("a\x01z\n"),
      std::string("x\x7fy\n"),
      std::string("nul\0x\n", 6),
      std::string("\xe2\x80\xa8"
                  "sep\n"),
      std::string("caf\xc3\xa9\n"),
      // A carriage return at the end of plain text is dropped by readers
      // (found by the manifest fuzz target): such text is written quoted.
      std::string("123\r"),
      std::string("\r"),
      std::string("ssh-ed25519 AAAA user@host\r"),
      std::string("a\rb\r\n"),
      // yaml-cpp writes Unicode noncharacters in quoted text as U+FFFD
      // (found by the manifest fuzz target): such text goes as binary.
      std::string("x\xef\xbf\xbfy\n"),
      std::string("nul\0\xef\xbf\xbf", 7),
      std::string("\xef\xb7\x90\n"),
      std::string("\xf4\x8f\xbf\xbe\n"),
  };
  VMManifest m;
  m.Tags = texts;
  m.GuestSetup = GuestSetup{};
  for (const auto& t : texts) m.GuestSetup->Files.push_back(GuestFile{"f", t});
  std::string text = toYAML(m);
  // The two bytes FF FE are not UTF-8 and go out as base64, where they read //4=.
  EXPECT_NE(text.find("  - !!binary \"//4=\"\n"), std::string::npos) << text;
  // Valid UTF-8 outside ASCII stays readable in a literal block and is not turned into base64 or
  // escapes.
  EXPECT_NE(text.find("content: |\n        caf\xc3\xa9\n"), std::string::npos) << text;
  // The file holds a backslash and an r, not a raw carriage return, so the character is not lost
  // at the end of the line.
  EXPECT_NE(text.find("  - \"123\\r\"\n"), std::string::npos) << text;
  auto back = vmFromYAML(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);

  auto bad = vmFromYAML("name: !!binary \"***\"\n");
  ASSERT_FALSE(bad.has_value());
  // Text that is not base64 is an error that names the key; it does not become an empty value.
  EXPECT_EQ(bad.error().message(), "yaml: line 1: name: expected base64 text, got \"***\"");
}

TEST(VMYaml, QuotesExactlyTheTextsThatReadAsOtherTypes) {
  struct Case {
    const char* text;
    bool quoted;
  };
  // Many entries come as near misses. 12:30 is a base-60 number but 1:60 is not, as a part after
  // the colon ends at 59. 0x1G has a digit that is not hexadecimal, 1e lacks its exponent and
  // 20240-01-02 has a year of five digits. Such texts stay plain, which keeps UUIDs, MAC addresses
  // and IP addresses free of quotes.
  const Case cases[] = {
      {"web", false},
      {"123e4567-e89b-12d3-a456-426614174000", false},
      {"02:00:00:aa:bb:cc", false},
      {"10.0.0.1/24", false},
      {"1.2.3", false},
      {"0x1G", false},
      {"1e", false},
      {"e3", false},
      {"1:60", false},
      {"20240-01-02", false},
      {"Yes please", false},
      {"nullable", false},
      {"true", true},
      {"yes", true},
      {"NULL", true},
      {"12:30", true},
      {"12:30:45.5", true},
      {"0b101", true},
      {"1_000", true},
      {"-0.5", true},
      {".5", true},
      {".", true},
      {"1.5E-3", true},
      {"+.inf", true},
      {"2024-1-2", true},
      {"2024-01-02T10:00", true},
  };
  for (const auto& c : cases) {
    VMManifest m;
    m.Tags = {c.text};
    std::string want =
        c.quoted ? "tags:\n  - \"" + std::string(c.text) + "\"\n" : "tags:\n  - " + std::string(c.text) + "\n";
    std::string text = toYAML(m);
    // The written line is checked because the round trip would not notice a missing quote on a tag
    // such as true: vmFromYAML reads a plain true as text where text is expected.
    EXPECT_NE(text.find(want), std::string::npos) << c.text << "\n" << text;
    auto back = vmFromYAML(text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->Tags, m.Tags);
  }
}

// Unknown keys are skipped at the top level and inside a list element, whether they hold a scalar
// or a nested collection, so a manifest with additional fields still loads.
TEST(VMYaml, IgnoresUnknownKeysAndAcceptsIntegerForms) {
  auto m = vmFromYAML(
      "id: a\n"
      "name: b\n"
      "future_key: {nested: [1, 2]}\n"
      "usb:\n"
      "  - vendor_id: 0x1d6b\n"
      "    product_id: 2\n"
      "    colour: red\n"
      "cpus: +4\n"
      "memory_mib: 0o4000\n"
      "autostart: yes\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->ID, "a");
  ASSERT_EQ(m->USB.size(), 1u);
  EXPECT_EQ(m->USB[0].VendorID, 0x1d6b);
  EXPECT_EQ(m->USB[0].ProductID, 2);
  EXPECT_EQ(m->CPUs, 4);
  // Octal 0o4000 is 4 * 512 = 2048.
  EXPECT_EQ(m->MemoryMiB, 2048);
  EXPECT_TRUE(m->Autostart);
}

// The type of the field decides, not the look of the value: 123, true and 1.5 are kept as they
// were written when text is wanted.
TEST(VMYaml, PlainScalarsReadAsText) {
  auto m = vmFromYAML("id: 123\nname: true\ntags: [1.5, null, x]\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->ID, "123");
  EXPECT_EQ(m->Name, "true");
  // A null in a list becomes an empty string and is not dropped, so the later elements keep their
  // positions.
  EXPECT_EQ(m->Tags, (std::vector<std::string>{"1.5", "", "x"}));
}

TEST(VMYaml, EmptyDocumentIsAnEmptyManifest) {
  for (const char* text : {"", "\n", "# only a comment\n", "---\n"}) {
    auto m = vmFromYAML(text);
    ASSERT_TRUE(m.has_value()) << text;
    // Compares the whole record, so no field may be filled with a default while decoding; defaults
    // belong to the Effective views.
    EXPECT_EQ(*m, VMManifest{});
  }
}

struct BadCase {
  const char* name;
  const char* text;
  const char* want;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class VMYamlErrors : public testing::TestWithParam<BadCase> {};

// The full message is compared: line, path of the key, what was expected and what was found.
TEST_P(VMYamlErrors, NameLineAndKey) {
  auto m = vmFromYAML(GetParam().text);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VMYamlErrors,
    testing::Values(
        BadCase{"word_for_integer", "id: a\ncpus: many\n", "yaml: line 2: cpus: expected an integer, got \"many\""},
        BadCase{"quoted_integer", "cpus: \"2\"\n", "yaml: line 1: cpus: expected an integer, got quoted text \"2\""},
        BadCase{"float_for_integer", "memory_mib: 1.5\n", "yaml: line 1: memory_mib: expected an integer, got \"1.5\""},
        BadCase{"integer_overflow", "cpus: 99999999999\n",
                "yaml: line 1: cpus: expected an integer, got \"99999999999\""},
        BadCase{"usb_id_out_of_range", "usb:\n  - vendor_id: 70000\n",
                "yaml: line 2: usb[0].vendor_id: expected an integer from 0 to 65535, got \"70000\""},
        BadCase{"negative_usb_id", "usb:\n  - vendor_id: -1\n",
                "yaml: line 2: usb[0].vendor_id: expected an integer from 0 to 65535, got \"-1\""},
        BadCase{"word_for_boolean", "autostart: maybe\n", "yaml: line 1: autostart: expected a boolean, got \"maybe\""},
        BadCase{"map_for_text", "name:\n  first: a\n", "yaml: line 2: name: expected text, got a mapping"},
        BadCase{"list_for_text", "gateway: [a]\n", "yaml: line 1: gateway: expected text, got a list"},
        BadCase{"text_for_list", "tags: prod\n", "yaml: line 1: tags: expected a list, got \"prod\""},
        BadCase{"map_for_list", "interfaces: {id: net0}\n", "yaml: line 1: interfaces: expected a list, got a mapping"},
        BadCase{"text_for_record", "guest_setup: yes\n", "yaml: line 1: guest_setup: expected a mapping, got \"yes\""},
        BadCase{"nested_list_element", "id: a\ninterfaces:\n  - id: net0\n    addresses: [[1]]\n",
                "yaml: line 4: interfaces[0].addresses[0]: expected text, got a list"},
        BadCase{"top_level_list", "- a\n- b\n", "yaml: line 1: expected a mapping, got a list"},
        BadCase{"top_level_scalar", "hello\n", "yaml: line 1: expected a mapping, got \"hello\""},
        BadCase{"duplicate_key", "id: a\nname: b\nid: c\n",
                "yaml: line 3: mapping key \"id\" already defined at line 1"},
        BadCase{"unclosed_flow", "tags: [a, b\nname: x\n", "yaml: line 2, column 5: end of sequence flow not found"},
        BadCase{"bad_indentation", "id: a\n  name: b\n", "yaml: line 2, column 7: illegal map value"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets wanted and applied values side by side to cover the keys, and is not meant as a typical
// network. The fields it leaves empty are covered by the other manifests in RoundTripsEveryMode.
NetworkManifest fullNetwork() {
  NetworkManifest n;
  n.ID = "9b2f7c1e-3d4a-4f6b-8c9d-0e1f2a3b4c5d";
  n.Name = "lab";
  n.Mode = "bridge";
  n.Address = "10.0.0.1/24";
  n.Device = "bridge1";
  n.Members = {"en1"};
  // Borrowed is false and the device is empty, so this entry is written with just parent and tag.
  // The applied entry below has both set and is written with four keys.
  n.VLANs = {VLAN{false, "en0", 10, ""}};
  n.Owned = true;
  n.AppliedVLANs = {VLAN{true, "en0", 10, "vlan10"}};
  n.AppliedAddress = "10.0.0.1/24";
  n.AppliedMembers = {"en1"};
  return n;
}

TEST(NetworkYaml, WritesKeysInDeclarationOrder) {
  // `owned` and `borrowed` appear because they are true; parent, group and uplink are unset at the
  // top level and have no line.
  EXPECT_EQ(toYAML(fullNetwork()),
            "id: 9b2f7c1e-3d4a-4f6b-8c9d-0e1f2a3b4c5d\n"
            "name: lab\n"
            "mode: bridge\n"
            "address: 10.0.0.1/24\n"
            "device: bridge1\n"
            "members:\n"
            "  - en1\n"
            "vlans:\n"
            "  - parent: en0\n"
            "    tag: 10\n"
            "owned: true\n"
            "applied_vlans:\n"
            "  - borrowed: true\n"
            "    parent: en0\n"
            "    tag: 10\n"
            "    device: vlan10\n"
            "applied_address: 10.0.0.1/24\n"
            "applied_members:\n"
            "  - en1\n");
}

TEST(NetworkYaml, RoundTripsEveryMode) {
  // The manifests fill different fields: parent and tag, group, or uplink. Comparing the whole
  // record after reading also shows that the unset ones come back empty.
  NetworkManifest vlan;
  vlan.ID = "x";
  vlan.Name = "v";
  vlan.Mode = "vlan";
  vlan.Parent = "en0";
  vlan.Tag = 7;
  NetworkManifest sw;
  sw.Mode = "switch";
  sw.Group = "239.1.2.3:5000";
  NetworkManifest bridged;
  bridged.Mode = "vmnet-bridged";
  bridged.Uplink = "en0";
  // The default manifest is included to show that one with no values at all can be written and
  // read.
  for (const auto& n : {fullNetwork(), vlan, sw, bridged, NetworkManifest{}}) {
    auto back = networkFromYAML(toYAML(n));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, n) << toYAML(n);
  }
  // Fields that belong to other modes leave no trace in the text, nor does the false `owned`.
  EXPECT_EQ(toYAML(vlan), "id: x\nname: v\nmode: vlan\nparent: en0\ntag: 7\n");
}

TEST(NetworkYaml, DecodeErrorsNameTheKey) {
  auto n = networkFromYAML("id: a\nvlans:\n  - parent: en0\n    tag: ten\n");
  ASSERT_FALSE(n.has_value());
  // The path leads through the list index to the key inside the element, and the line is that of
  // the value, the fourth.
  EXPECT_EQ(n.error().message(), "yaml: line 4: vlans[0].tag: expected an integer, got \"ten\"");
}

}  // namespace
}  // namespace kiln::model
